#include "platform/pulse/followed_stream.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "log/log.hpp"

namespace kalmora::pulse {

namespace {

// An idle null sink's monitor hands over its first audio up to 2.6 s after a stream opens.
constexpr std::chrono::seconds kFirstAudioWait{3};
// A replaced stream hands on what it captured before the new one's start within a fragment or two.
constexpr auto kReplacedTailWait = 2 * kCaptureLatency;
// PipeWire takes a default device away a moment (14 ms measured) before it names the next one.
constexpr std::chrono::milliseconds kNextDefaultWait{200};
// A running server answers a query within milliseconds, a loaded one well within this; one that
// takes longer stood still (stopped, starved), and its streams go on when it does.
constexpr std::chrono::milliseconds kPromptAnswer{1'000};

}  // namespace

FollowedStream::FollowedStream(std::shared_ptr<Connection> connection, Resolve resolve,
                               audio::ChunkOutlet outlet, std::string_view kind,
                               std::string_view log_target, std::string_view drop_event)
    : connection_(std::move(connection)),
      resolve_(std::move(resolve)),
      device_lost_(std::move(outlet.device_lost)),
      kind_(kind),
      log_target_(log_target),
      reopen_(outlet.reopen),
      port_(std::move(outlet), log_target, drop_event) {}

Result<std::unique_ptr<FollowedStream>> FollowedStream::open(std::shared_ptr<Connection> connection,
                                                             Target first, Resolve resolve,
                                                             audio::ChunkOutlet outlet,
                                                             std::string_view kind,
                                                             std::string_view log_target,
                                                             std::string_view drop_event) {
    std::unique_ptr<FollowedStream> self(new FollowedStream(std::move(connection),
                                                            std::move(resolve), std::move(outlet),
                                                            kind, log_target, drop_event));
    auto opened = self->open_stream(first);
    if (!opened) return std::unexpected(opened.error());
    self->stream_ = std::move(*opened);
    self->current_ = std::move(first);
    self->watch();
    if (self->reopen_) {
        self->reopen_->answer_with([target = self.get()] {
            {
                std::lock_guard lock(target->mutex_);
                target->stuck_ = true;
            }
            target->wake_.notify_one();
        });
    }
    self->thread_ = std::thread([target = self.get()] {
        pthread_setname_np(pthread_self(), "kalmora-devices");
        target->follow();
    });
    return self;
}

FollowedStream::~FollowedStream() {
    if (reopen_) reopen_->answer_with(nullptr);
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    // The follower may replace the connection until it has ended; the callbacks only wake it.
    if (thread_.joinable()) thread_.join();
    {
        Connection::Lock lock(*connection_);
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        connection_->on_failure(nullptr);
    }
    // The stream's callback writes to the port.
    stream_.reset();
    // What the last stream delivered while a newer one started still belongs in the file.
    release_held(audio::Clock::time_point::max());
}

Result<std::unique_ptr<RecordStream>> FollowedStream::open_stream(const Target& target) {
    const std::uint64_t number = ++opened_;
    const bool after_another = static_cast<bool>(stream_);
    return RecordStream::open(
        connection_, target,
        [this, number, after_another](audio::Chunk&& chunk) {
            const std::uint64_t delivering = delivering_.load();
            if (number < delivering) {
                // A replaced stream still fills the time up to where the new one starts.
                offer_until(std::move(chunk), cut_);
                return;
            }
            if (number == delivering) {
                if (newer_runs_) {
                    held_.push_back(std::move(chunk));
                } else {
                    offer_taken_over(std::move(chunk));
                }
                return;
            }
            // A stream that replaces another takes over with its first audio, which it may have
            // captured before the old one's last: from its start on, its audio is the device's.
            if (after_another && chunk.samples.empty()) {
                newer_runs_ = true;
                return;
            }
            hand_over(number, std::move(chunk), after_another);
        },
        log_target_);
}

void FollowedStream::offer_until(audio::Chunk&& chunk, audio::Clock::time_point cut) {
    const bool reached = chunk.end() >= cut;
    if (chunk.start < cut) {
        const auto fits = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(cut - chunk.start).count() /
            audio::kNanosPerSample);
        if (chunk.samples.size() > fits) chunk.samples.resize(fits);
        port_.offer(std::move(chunk));
    }
    if (!reached || !replaced_behind_) return;
    release_taken_over();
    {
        std::lock_guard lock(mutex_);
        replaced_reached_cut_ = true;
    }
    wake_.notify_one();
}

void FollowedStream::offer_taken_over(audio::Chunk&& chunk) {
    if (replaced_behind_) {
        taken_over_.push_back(std::move(chunk));
    } else {
        port_.offer(std::move(chunk));
    }
}

void FollowedStream::release_taken_over() {
    replaced_behind_ = false;
    for (audio::Chunk& chunk : taken_over_) port_.offer(std::move(chunk));
    taken_over_.clear();
}

void FollowedStream::hand_over(std::uint64_t number, audio::Chunk&& first, bool after_another) {
    {
        std::lock_guard lock(mutex_);
        delivering_ = number;
        replaced_reached_cut_ = false;
    }
    wake_.notify_one();
    cut_ = first.start;
    replaced_behind_ = after_another && predecessor_closed_ != number;
    release_held(cut_);
    offer_taken_over(std::move(first));
}

void FollowedStream::release_held(audio::Clock::time_point cut) {
    for (audio::Chunk& chunk : held_) offer_until(std::move(chunk), cut);
    held_.clear();
    newer_runs_ = false;
}

void FollowedStream::watch() {
    Connection::Lock lock(*connection_);
    connection_->on_failure([this] {
        {
            std::lock_guard guard(mutex_);
            failed_ = true;
        }
        wake_.notify_one();
    });
    pa_context* context = connection_->context();
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        // It failed before it was watched.
        std::lock_guard guard(mutex_);
        failed_ = true;
    }
    pa_context_set_subscribe_callback(context, on_event, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
    if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
        pa_operation_unref(op);
    } else {
        log::warn(log_target_, "audio.device.follow_unavailable",
                  {{"stream", kind_}, {"error", connection_->last_error()}});
    }
}

void FollowedStream::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                              void* userdata) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A device's own changes (volume, suspension) move nothing; a default changes on the server.
    if (facility != PA_SUBSCRIPTION_EVENT_SERVER && what == PA_SUBSCRIPTION_EVENT_CHANGE) return;
    auto* self = static_cast<FollowedStream*>(userdata);
    {
        std::lock_guard lock(self->mutex_);
        self->changed_ = true;
    }
    self->wake_.notify_one();
}

void FollowedStream::follow() {
    for (;;) {
        bool failed = false;
        bool stuck = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return changed_ || failed_ || stuck_ || ending_; });
            if (ending_) return;
            changed_ = false;
            failed = std::exchange(failed_, false);
            stuck = std::exchange(stuck_, false);
        }
        bool reopen = false;
        if (stuck && current_ && !failed) {
            reopen = answers_at_once();
            log::info(log_target_,
                      reopen ? "audio.stream.reopening" : "audio.stream.server_stood_still",
                      {{"stream", kind_}, {"device", current_->label}});
        }
        if (failed || reopen) {
            if (current_) lose(current_->label);
            if (!reconnect()) return;
        }
        move_if_needed();
    }
}

bool FollowedStream::answers_at_once() {
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = resolve_(*connection_);
    return answer && std::chrono::steady_clock::now() - asked < kPromptAnswer;
}

bool FollowedStream::reconnect() {
    // A restart takes about half a second: the first try comes after a quarter, the pauses then
    // double up to 2 s.
    using namespace std::chrono_literals;
    std::chrono::milliseconds pause = 250ms;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, pause, [this] { return ending_; })) return false;
        }
        pause = std::min<std::chrono::milliseconds>(pause * 2, 2s);
        auto connection = Connection::open(connection_->limit());
        if (!connection) continue;
        {
            Connection::Lock lock(*connection_);
            pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
            connection_->on_failure(nullptr);
        }
        connection_ = std::move(*connection);
        {
            std::lock_guard lock(mutex_);
            failed_ = false;
        }
        watch();
        return true;
    }
}

void FollowedStream::lose(std::string from) {
    stream_.reset();
    current_.reset();
    log::warn(log_target_, "audio.device.lost; recording silence",
              {{"stream", kind_}, {"device", from}});
    if (device_lost_) device_lost_();
}

void FollowedStream::move_if_needed() {
    auto wanted = resolve_(*connection_);
    // A device is lost only when no other is named within a moment of its going.
    const auto deadline = std::chrono::steady_clock::now() + kNextDefaultWait;
    while (wanted && !*wanted && current_ && std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock lock(mutex_);
            (void)wake_.wait_until(lock, deadline,
                                   [this] { return changed_ || ending_ || failed_; });
            if (ending_ || failed_) return;
            changed_ = false;
        }
        wanted = resolve_(*connection_);
    }
    if (!wanted) {
        log::warn(log_target_, "audio.device.lookup_failed",
                  {{"stream", kind_}, {"error", wanted.error().display()}});
        return;
    }
    const std::string from = current_ ? current_->label : std::string();
    if (!*wanted) {
        if (current_) lose(from);
        return;
    }
    // A stream on the server's default is moved by the server itself: it reads the device named
    // now. Any other device that only took a new name (a module that describes its source once
    // it is loaded) is the one being read.
    const bool reads_there =
        current_ && current_->source == (*wanted)->source && stream_ && stream_->running();
    if (reads_there && (current_->label == (*wanted)->label || !current_->default_sink_monitor)) {
        current_ = std::move(*wanted);
        return;
    }
    if (!reads_there && !replace_stream(**wanted, from)) return;
    log::info(log_target_, "audio.device.moved",
              {{"stream", kind_}, {"from", from}, {"to", (*wanted)->label}});
    current_ = std::move(*wanted);
}

bool FollowedStream::replace_stream(const Target& target, const std::string& from) {
    const bool lane_lost = !stream_;
    auto opened = open_stream(target);
    if (!opened) {
        stream_.reset();
        current_.reset();
        log::warn(log_target_, "audio.device.move_failed",
                  {{"stream", kind_},
                   {"from", from},
                   {"to", target.label},
                   {"error", opened.error().display()}});
        if (device_lost_) device_lost_();
        return false;
    }
    // Make before break: the old stream closes once the new one's audio is handed on and its own
    // audio reached where the new one starts, or when the new one has not delivered within the
    // time an idle source may take for its first audio.
    if (stream_) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kFirstAudioWait,
                       [this] { return delivering_.load() == opened_ || ending_ || failed_; });
        if (delivering_.load() == opened_) {
            wake_.wait_for(lock, kReplacedTailWait,
                           [this] { return replaced_reached_cut_ || ending_ || failed_; });
        }
    }
    // Closing the old stream hands on the last it read.
    stream_ = std::move(*opened);
    Connection::Lock lock(*connection_);
    predecessor_closed_ = opened_;
    release_taken_over();
    if (delivering_.load() != opened_) {
        // The new stream has no audio yet: what the old one held back for it goes on now.
        release_held(audio::Clock::time_point::max());
        // A lost lane is waited for again from the stream's start, as any live lane is: its first
        // audio lands whole, and one that never comes (a server that opened the stream but does
        // not feed it) has the stream opened again.
        if (lane_lost) port_.offer(audio::Chunk{.start = audio::Clock::now(), .samples = {}});
    }
    return true;
}

}  // namespace kalmora::pulse
