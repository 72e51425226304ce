// The log file is a pipe that nobody reads: once it is full, the writer thread waits in write()
// for good. Callers on other threads must go on regardless, and a full buffer drops lines.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kalmora;

namespace {

constexpr std::size_t kBufferedLines = 128'000;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The writer thread, found by its name.
std::string writer_task() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (read_text(task.path() / "comm") == "kalmora-log\n") return task.path().filename();
    }
    return {};
}

// Whether the writer thread sits in write() on `pipe` (what the kernel reports for a thread that
// is blocked in a system call: its number and arguments).
bool writer_waits_on(const fs::path& pipe) {
    const auto task = writer_task();
    if (task.empty()) return false;
    std::istringstream call(read_text(fs::path("/proc/self/task") / task / "syscall"));
    long number = -1;
    std::string fd;
    call >> number >> fd;
    if (number != SYS_write) return false;
    std::error_code ec;
    const auto target =
        fs::read_symlink("/proc/self/fd/" + std::to_string(std::stol(fd, nullptr, 16)), ec);
    return !ec && target == pipe;
}

int bytes_in(int pipe_reader) {
    int bytes = 0;
    return ::ioctl(pipe_reader, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// Runs `work` on a thread of its own with standard error sent nowhere (it is not the file).
void on_other_thread(const std::function<void()>& work) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    std::thread(work).join();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(null);
}

std::string marker(std::size_t n) {
    return "\"n\":" + std::to_string(n) + "}";
}

}  // namespace

TEST(LogWriter, CallsGoOnWhileTheFileStallsAndAFullBufferDrops) {
    test::TempDir dir;
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const auto pipe = dir / log::file_name_for(today);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(log::start_file_output(dir.path()));

    // Fill the pipe until the writer is stuck in it.
    const std::string padding(500, 'x');
    std::size_t fillers = 0;
    for (; !writer_waits_on(pipe); ++fillers) {
        ASSERT_LT(fillers, 100'000u) << "the writer never blocked on the pipe";
        log::info("log_test", "filler", {{"padding", padding}});
    }
    const int stalled = bytes_in(reader);

    // A flood from another thread: every call returns although nothing more can be written,
    // and what does not fit the buffer is dropped.
    const std::size_t flood = kBufferedLines + 100;
    on_other_thread([&] {
        for (std::size_t n = 0; n < flood; ++n) log::info("log_test", "flood", {{"n", n}});
    });
    EXPECT_TRUE(writer_waits_on(pipe));
    EXPECT_EQ(bytes_in(reader), stalled) << "the writer moved on during the calls";

    // Reading the pipe lets the writer go on; everything accepted arrives.
    std::string text;
    std::thread drain([&] {
        ::fcntl(reader, F_SETFL, 0);
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n <= 0) break;
            const auto seen = text.size();
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.find("test.end", seen > 16 ? seen - 16 : 0) != std::string::npos) break;
        }
    });
    log::flush();
    log::info("log_test", "test.end");
    drain.join();
    ::close(reader);

    EXPECT_NE(text.find(marker(0)), std::string::npos) << "the first line after the stall is kept";
    EXPECT_EQ(text.find(marker(flood - 1)), std::string::npos)
        << "the buffer's overflow is dropped";
    // The kept lines are the flood's first ones: the buffer's worth, less the filler lines still
    // queued behind the stalled one.
    std::size_t kept = 0;
    for (std::size_t at = 0; kept < flood; ++kept) {
        at = text.find(marker(kept), at);
        if (at == std::string::npos) break;
    }
    for (std::size_t n = kept; n < flood; n += 997)
        EXPECT_EQ(text.find(marker(n)), std::string::npos) << n;
    EXPECT_LE(kept, kBufferedLines);
    EXPECT_GE(kept, kBufferedLines - fillers);
}
