/*
 * Structured logging: each warn or info call formats an event on the caller's thread, writes a
 * text line to stderr, hands the JSON object to any registered Capture observers, then queues the
 * JSON line for a detached writer thread. The writer appends lines to one file per UTC day in the
 * folder given to start_file_output, and switches files when a line's day changes. The queue, the
 * pending folder and the accepted and written counters share one mutex, and flush waits on those
 * counters. Until start_file_output succeeds, push drops lines, so they reach stderr and observers
 * only.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/timestamp.hpp"

namespace kalmora::log {
namespace {

// The bound counts lines, not bytes; once this many are queued, push drops new ones rather than
// wait for the writer.
constexpr std::size_t kBufferedLines = 128'000;

// The day is fixed when the event is emitted, so a line emitted just before UTC midnight lands in
// that day's file even if it is written after midnight.
struct Line {
    std::chrono::sys_days day;
    std::string text;
};

// Owns the log file and the thread that writes it. Lives until the process ends and is never
// torn down: lines still queued at exit are lost, as designed. The mutex only guards the queue:
// the writer takes the queued lines out under it and writes them without it, so a file that
// stalls (a full pipe, a hung disk) stalls the writer alone and never a caller.
class FileWriter {
  public:
    static FileWriter& instance() {
        // Allocated and never deleted, so the detached thread's `this` stays valid through static
        // destruction.
        static auto* writer = new FileWriter();
        return *writer;
    }

    std::expected<void, std::string> start(const std::filesystem::path& dir) {
        const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
        const auto path = dir / file_name_for(today);
        // The file is opened before the lock is taken; on failure nothing changes, and a previous
        // output, if any, keeps running.
        const int fd = open_log_file(path);
        if (fd < 0)
            return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
        {
            std::lock_guard lock(mutex_);
            // A folder given before the writer took up the previous one replaces it unused.
            if (next_output_) ::close(next_output_->fd);
            next_output_ = Output{dir, fd, today};
            if (!thread_started_) {
                // Only the first successful start spawns the thread; later calls only hand it a
                // new Output.
                std::thread([this] { run(); }).detach();
                thread_started_ = true;
            }
        }
        wake_.notify_one();
        return {};
    }

    void push(std::chrono::sys_days day, std::string text) {
        {
            std::lock_guard lock(mutex_);
            // accepted_ counts only queued lines, so flush never waits for a dropped one.
            if (!thread_started_ || queue_.size() >= kBufferedLines) return;
            queue_.push_back({day, std::move(text)});
            ++accepted_;
        }
        wake_.notify_one();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        // The count is taken once, so lines pushed during the wait do not extend it; with nothing
        // ever accepted it returns at once.
        const auto target = accepted_;
        written_cv_.wait(lock, [&] { return written_ >= target; });
    }

  private:
    struct Output {
        std::filesystem::path dir;
        int fd = -1;
        std::chrono::sys_days day{};
    };

    static int open_log_file(const std::filesystem::path& path) {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "kalmora-log");
        for (;;) {
            std::deque<Line> batch;
            std::optional<Output> next_output;
            {
                std::unique_lock lock(mutex_);
                // A new Output is installed before the batch is written, so lines queued before a
                // folder change go into the new folder.
                wake_.wait(lock, [&] { return !queue_.empty() || next_output_; });
                batch.swap(queue_);
                next_output.swap(next_output_);
            }
            if (next_output) {
                close_current();
                output_ = *next_output;
            }
            for (const auto& line : batch) write(line);
            {
                std::lock_guard lock(mutex_);
                // Counted whether or not each write succeeded, so a failing file cannot leave
                // flush waiting.
                written_ += batch.size();
            }
            written_cv_.notify_all();
        }
    }

    // Only the writer thread touches `output_`.
    void write(const Line& line) {
        // Reopens on a day change or after a close; the new file opens before the old one closes,
        // so a failed open keeps the old descriptor and drops only this line.
        if (line.day != output_.day || output_.fd < 0) {
            const int fd = open_log_file(output_.dir / file_name_for(line.day));
            if (fd < 0) return;
            close_current();
            output_.fd = fd;
            output_.day = line.day;
        }
        const char* data = line.text.data();
        std::size_t left = line.text.size();
        while (left > 0) {
            const ssize_t n = ::write(output_.fd, data, left);
            // Partial writes continue where they stopped and EINTR retries; any other error or a
            // zero-byte write drops the rest of the line.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    void close_current() {
        if (output_.fd >= 0) ::close(output_.fd);
        output_.fd = -1;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_cv_;
    std::deque<Line> queue_;
    std::optional<Output> next_output_;
    bool thread_started_ = false;
    std::uint64_t accepted_ = 0;
    std::uint64_t written_ = 0;
    Output output_;
};

struct Observers {
    std::mutex mutex;
    // Pointers to each live Capture's own function member; they are called under the mutex, so a
    // Capture's destructor waits for a callback in progress.
    std::vector<std::function<void(const nlohmann::ordered_json&)>*> list;

    static Observers& instance() {
        static auto* observers = new Observers();
        return *observers;
    }
};

std::string_view level_name(Level level) {
    return level == Level::Warn ? "WARN" : "INFO";
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
    const auto now = std::chrono::system_clock::now();
    const auto stamp =
        format_rfc3339(std::chrono::floor<std::chrono::microseconds>(now), UtcSuffix::Z);

    nlohmann::ordered_json event_fields;
    event_fields["message"] = message;
    // The level is right-aligned in five columns, so both four-letter names come out as " INFO"
    // and " WARN".
    std::string text = fmt::format("{} {:>5} {}: {}", stamp, level_name(level), target, message);
    for (const auto& field : fields) {
        // A repeated field name overwrites the JSON value in place but appears twice in the text
        // line.
        event_fields[std::string(field.name)] = field.value.to_json();
        text += fmt::format(" {}={}", field.name, field.value.to_text());
    }
    nlohmann::ordered_json event;
    event["timestamp"] = stamp;
    event["level"] = level_name(level);
    event["fields"] = std::move(event_fields);
    event["target"] = target;

    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);

    {
        auto& observers = Observers::instance();
        std::lock_guard lock(observers.mutex);
        for (auto* observer : observers.list) (*observer)(event);
    }
    FileWriter::instance().push(
        std::chrono::floor<std::chrono::days>(now),
        event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

nlohmann::ordered_json Value::to_json() const {
    return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value_);
}

std::string Value::to_text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            // Strings go out raw and unquoted; numbers and booleans go through fmt, so true
            // becomes "true".
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                return v;
            } else {
                return fmt::format("{}", v);
            }
        },
        value_);
}

void warn(std::string_view target, std::string_view message, Fields fields) {
    emit(Level::Warn, target, message, fields);
}

void info(std::string_view target, std::string_view message, Fields fields) {
    emit(Level::Info, target, message, fields);
}

std::expected<void, std::string> start_file_output(const std::filesystem::path& logs_dir) {
    return FileWriter::instance().start(logs_dir);
}

std::string file_name_for(std::chrono::sys_days day) {
    const std::chrono::year_month_day date{day};
    return fmt::format("kalmora.log.{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

void flush() {
    FileWriter::instance().flush();
}

Capture::Capture(std::function<void(const nlohmann::ordered_json&)> observer)
    : observer_(std::move(observer)) {
    auto& observers = Observers::instance();
    std::lock_guard lock(observers.mutex);
    // The member's address stays fixed because copying is deleted, which also leaves Capture
    // without a move.
    observers.list.push_back(&observer_);
}

Capture::~Capture() {
    auto& observers = Observers::instance();
    std::lock_guard lock(observers.mutex);
    std::erase(observers.list, &observer_);
}

}  // namespace kalmora::log
