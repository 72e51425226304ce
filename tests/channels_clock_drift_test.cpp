#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include "platform/pulse/backends.hpp"
#include "recording/recorder.hpp"
#include "rt/runtime.hpp"
#include "support/audio_server.hpp"
#include "support/channel_onset.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48'000;
constexpr double kBurstEvery = 4.0;       // seconds; a burst of 100 ms two seconds into each period
constexpr std::size_t kFramesPerMs = 16;  // in the recording

// What both feeds play at `seconds` of the monotonic clock: a quiet hum (so that a gap in the
// recording shows as exact zeros) and, at the same instants in both, a loud burst.
float sound_at(double seconds) {
    const double in_period = std::fmod(seconds, kBurstEvery);
    const bool burst = in_period >= 2.0 && in_period < 2.1;
    return static_cast<float>(0.02 * std::sin(2 * M_PI * 200 * seconds) +
                              (burst ? 0.6 * std::sin(2 * M_PI * 1000 * seconds) : 0.0));
}

// The frames of the sound from `first` on: the device's frame n is due at n / (`kRate` × `speed`)
// seconds of the monotonic clock after the origin.
void frames_of(double speed, std::uint64_t first, std::uint64_t end, std::vector<float>& out) {
    out.clear();
    for (std::uint64_t n = first; n < end; ++n)
        out.push_back(sound_at(static_cast<double>(n) / (kRate * speed)));
}

// Plays into the speaker sink through a stream of its own, kept well ahead of the clock so that it
// never runs dry: once started, the sink plays frame n at the start plus n / `kRate` of the
// system's clock. An idle null sink renders up to seconds ahead, so a listener on its monitor
// keeps it rendering in steps of a few milliseconds; another keeps `microphone` reading its pipe,
// which would otherwise fill with audio that is stale by the time the recording starts. The
// origin is the instant the server reports that the playback started.
class SpeakerFeed {
  public:
    explicit SpeakerFeed(const std::string& microphone) : loop_(pa_threaded_mainloop_new()) {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "drift test speakers");
        pa_context_set_state_callback(context_, &SpeakerFeed::signal<pa_context>, loop_);
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
               pa_context_get_state(context_) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop_);
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
            const std::string sink = test::env("KALMORA_TEST_SPEAKER_SINK");
            const auto bytes = [](double seconds) {
                return static_cast<std::uint32_t>(
                    pa_usec_to_bytes(static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC), &kSpec));
            };
            constexpr auto kAny = static_cast<std::uint32_t>(-1);
            const pa_buffer_attr listening{kAny, kAny, kAny, kAny, bytes(0.01)};
            for (const auto& [listener, source] : {std::pair{&listener_, sink + ".monitor"},
                                                   std::pair{&mic_listener_, microphone}}) {
                *listener = new_stream();
                pa_stream_set_read_callback(*listener, &SpeakerFeed::drop,
                                            listener == &listener_ ? this : nullptr);
                pa_stream_connect_record(*listener, source.c_str(), &listening,
                                         PA_STREAM_ADJUST_LATENCY);
            }
            stream_ = new_stream();
            pa_stream_set_started_callback(stream_, &SpeakerFeed::on_started, this);
            pa_stream_set_underflow_callback(stream_, &SpeakerFeed::on_underflow, this);
            // Room for twice the lead; the first fragment starts it.
            const pa_buffer_attr playing{kAny, bytes(2 * kAhead), bytes(0.02), kAny, kAny};
            pa_stream_connect_playback(stream_, sink.c_str(), &playing, PA_STREAM_NOFLAGS, nullptr,
                                       nullptr);
            for (pa_stream* stream : {listener_, mic_listener_, stream_}) {
                while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) &&
                       pa_stream_get_state(stream) != PA_STREAM_READY)
                    pa_threaded_mainloop_wait(loop_);
            }
        }
        pa_threaded_mainloop_unlock(loop_);
    }
    ~SpeakerFeed() {
        pa_threaded_mainloop_stop(loop_);
        for (pa_stream* stream : {listener_, mic_listener_, stream_}) {
            if (stream == nullptr) continue;
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    SpeakerFeed(const SpeakerFeed&) = delete;
    SpeakerFeed& operator=(const SpeakerFeed&) = delete;

    bool ready() const {
        return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY &&
               pa_stream_get_state(listener_) == PA_STREAM_READY &&
               pa_stream_get_state(mic_listener_) == PA_STREAM_READY;
    }
    // Writes the first frames and waits up to 5 s until the sink plays them: that instant is the
    // origin.
    std::optional<Clock::time_point> start() {
        const auto deadline = Clock::now() + 5s;
        pa_threaded_mainloop_lock(loop_);
        write_until(static_cast<std::uint64_t>(kAhead * kRate));
        while (!started_ && Clock::now() < deadline) {
            pa_threaded_mainloop_unlock(loop_);
            std::this_thread::sleep_for(1ms);
            pa_threaded_mainloop_lock(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
        return started_ ? std::optional(origin_) : std::nullopt;
    }

    // Keeps the stream `kAhead` ahead of the clock until `stop`.
    void run(const std::atomic<bool>& stop) {
        while (!stop) {
            pa_threaded_mainloop_lock(loop_);
            const double elapsed = std::chrono::duration<double>(Clock::now() - origin_).count();
            write_until(static_cast<std::uint64_t>((elapsed + kAhead) * kRate));
            pa_threaded_mainloop_unlock(loop_);
            std::this_thread::sleep_for(5ms);
        }
    }

    // Times the stream ran dry after it started.
    int underflows() const { return underflows_; }

    // How much faster than the system's clock the sink played, from the earliest arrivals at its
    // monitor in the first and the last ten seconds after `settled` seconds. A null sink keeps
    // time by whole microseconds per block, which runs a hundred millionths or so fast.
    double sink_speed(double settled) const {
        pa_threaded_mainloop_lock(loop_);
        const double end = pace_.empty() ? 0.0 : pace_.back().at;
        const auto earliest = [&](double from, double to) {
            const Pace* best = nullptr;
            for (const Pace& each : pace_) {
                if (each.at >= from && each.at < to && (!best || each.late < best->late))
                    best = &each;
            }
            return best;
        };
        const Pace* first = earliest(settled, settled + 10);
        const Pace* last = earliest(end - 10, end);
        pa_threaded_mainloop_unlock(loop_);
        if (first == nullptr || last == nullptr || last->at - first->at < 30) return 1.0;
        return 1.0 - (last->late - first->late) / (last->at - first->at);
    }

  private:
    static constexpr double kAhead = 0.3;  // seconds
    static constexpr pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kRate),
                                          1};

    void write_until(std::uint64_t due) {
        const std::size_t room = pa_stream_writable_size(stream_) / sizeof(float);
        frames_of(1.0, written_, std::min<std::uint64_t>(due, written_ + room), frames_);
        if (frames_.empty()) return;
        pa_stream_write(stream_, frames_.data(), frames_.size() * sizeof(float), nullptr, 0,
                        PA_SEEK_RELATIVE);
        written_ += frames_.size();
    }
    pa_stream* new_stream() {
        pa_stream* stream = pa_stream_new(context_, "drift test speakers", &kSpec, nullptr);
        pa_stream_set_state_callback(stream, &SpeakerFeed::signal<pa_stream>, loop_);
        return stream;
    }
    static void drop(pa_stream* stream, std::size_t, void* self) {
        const void* data = nullptr;
        std::size_t length = 0;
        std::size_t frames = 0;
        while (pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
            frames += length / sizeof(float);
            pa_stream_drop(stream);
        }
        if (self == nullptr) return;
        auto* feed = static_cast<SpeakerFeed*>(self);
        feed->heard_ += frames;
        if (feed->started_) {
            const double at = std::chrono::duration<double>(Clock::now() - feed->origin_).count();
            feed->pace_.push_back({at, at - static_cast<double>(feed->heard_) / kRate});
        }
    }
    // Wakes the waiting thread at each change of state.
    template <typename Object>
    static void signal(Object*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void on_started(pa_stream*, void* self) {
        auto* feed = static_cast<SpeakerFeed*>(self);
        feed->origin_ = Clock::now();
        feed->started_ = true;
        pa_threaded_mainloop_signal(feed->loop_, 0);
    }
    static void on_underflow(pa_stream*, void* self) {
        ++static_cast<SpeakerFeed*>(self)->underflows_;
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    pa_stream* listener_ = nullptr;
    pa_stream* mic_listener_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::vector<float> frames_;
    std::uint64_t written_ = 0;
    std::atomic<bool> started_{false};
    Clock::time_point origin_{};
    std::atomic<int> underflows_{0};
    // What the monitor's listener heard: when, and how much later than the frames' count puts it.
    struct Pace {
        double at;
        double late;
    };
    std::vector<Pace> pace_;
    std::uint64_t heard_ = 0;
};

// Writes float frames into `fd` as they fall due: a device whose clock runs `speed` times as fast
// as the system's.
void feed(int fd, double speed, Clock::time_point origin, const std::atomic<bool>& stop) {
    std::uint64_t written = 0;
    std::vector<float> frames;
    while (!stop) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - origin).count();
        const auto due = static_cast<std::uint64_t>(elapsed * kRate * speed);
        frames_of(speed, written, due, frames);
        written = std::max(written, due);
        const auto* bytes = reinterpret_cast<const char*>(frames.data());
        std::size_t left = frames.size() * sizeof(float);
        // A server that stopped reading (its source suspended) holds nothing up after the stop.
        while (left > 0 && !stop) {
            const ssize_t n = ::write(fd, bytes, left);
            if (n < 0 && errno == EAGAIN) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (n <= 0) return;
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Samples of `channel` in runs of exact zeros longer than a zero crossing of the hum.
std::size_t zeros_in_runs(const std::vector<std::int16_t>& interleaved, std::size_t channel) {
    constexpr std::size_t kRun = 10;
    std::size_t total = 0, run = 0;
    for (std::size_t i = channel; i < interleaved.size(); i += 2) {
        if (interleaved[i] == 0) {
            ++run;
            continue;
        }
        if (run >= kRun) total += run;
        run = 0;
    }
    return total + (run >= kRun ? run : 0);
}

class Ignored : public Events {
  public:
    void emit(std::string_view, nlohmann::ordered_json) override {}
};

// A microphone whose clock runs `speed` times as fast as the system's, recorded `seconds`.
struct Drift {
    double speed;
    double seconds;
};

// How far apart a burst may land in the two channels, once what the speaker sink's own clock
// gained is taken off: a clock off its nominal rate is caught before its drift tells, so the
// bounds are the same for every speed.
constexpr double kFirstMinuteMs = 20.0;
constexpr double kAfterMs = 10.0;

// A microphone with a clock of its own (a pipe source fed at a pace that is not the system's) and
// the speakers play the same bursts at the same instants of the system's clock: every burst lands
// in both channels within its bounds, and the microphone channel has at most 100 ms of zeros.
// Real-time timing: built outside the recording tests, so it does not run under ThreadSanitizer.
class ClockDrift : public ::testing::TestWithParam<Drift> {};

TEST_P(ClockDrift, BothChannelsStayTogetherAndWhole) {
    const double speed = GetParam().speed;
    const test::AudioServerLock lock;
    ASSERT_TRUE(lock.held());
    test::TempDir dir;
    // A run killed before its end left its source loaded, where other tests would list it.
    [[maybe_unused]] const int unloaded = std::system(
        "pactl list short modules | awk '/source_name=kalmora_drifting / { print $1 }' | "
        "xargs -r -n1 pactl unload-module");
    // The module makes the pipe.
    const auto fifo = dir.path() / "microphone.fifo";
    test::Module microphone(
        "module-pipe-source source_name=kalmora_drifting file=" + fifo.string() +
        " format=float32le rate=48000 channels=1 "
        "source_properties=device.description=Drifting-mic");
    ASSERT_TRUE(microphone.loaded());
    const int mic_fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(mic_fd, 0);
    SpeakerFeed speakers("kalmora_drifting");
    ASSERT_TRUE(speakers.ready());

    rt::Runtime runtime;
    auto pool = db::open_database(dir.path() / "kalmora.db");
    ASSERT_TRUE(pool) << pool.error().display();
    RecorderContext context{.data_dir = dir.path(),
                            .db = *pool,
                            .settings = *pool,
                            .events = std::make_shared<Ignored>()};
    context.audio = pulse::audio_backends();

    std::atomic<bool> stop{false};
    const auto origin = speakers.start();
    ASSERT_TRUE(origin) << "the speakers did not start playing";
    std::thread mic_feed(feed, mic_fd, speed, *origin, std::cref(stop));
    std::thread speaker_feed([&] { speakers.run(stop); });
    std::this_thread::sleep_for(1s);  // both feeds run steadily
    const double recording_from_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - *origin).count();
    auto id = runtime.block_on(start_recording(
        context, {.input_device_id = "Drifting-mic", .capture_system_audio = true}));
    std::optional<Result<std::string>> stopped;
    if (id) {
        std::this_thread::sleep_for(std::chrono::duration<double>(GetParam().seconds));
        stopped = runtime.block_on(stop_recording(context));
    }
    const int dry = speakers.underflows();
    stop = true;
    mic_feed.join();
    speaker_feed.join();
    ::close(mic_fd);
    // The speakers played every burst at its instant.
    ASSERT_EQ(dry, 0);
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(*stopped) << stopped->error().display();

    const auto samples = test::sox_stereo_samples(dir.path() / "recordings" / (*id + ".wav"));
    const std::size_t mic_zeros = zeros_in_runs(samples, 0);
    std::printf("speed %.3f: zeros %.1f ms in the microphone channel, %.1f ms in the system's\n",
                speed, static_cast<double>(mic_zeros) / kFramesPerMs,
                static_cast<double>(zeros_in_runs(samples, 1)) / kFramesPerMs);
    EXPECT_LE(mic_zeros, 100 * kFramesPerMs);
    const auto mic = test::loud_onsets(samples, 0);
    const auto system = test::loud_onsets(samples, 1);
    ASSERT_GE(mic.size(), static_cast<std::size_t>(GetParam().seconds / kBurstEvery) - 1);
    ASSERT_EQ(mic.size(), system.size());
    // The sink played each burst earlier by what its own clock gained since it started.
    const double sink_speed = speakers.sink_speed(5.0);
    std::printf("speed %.3f: the sink played %+.0f millionths fast\n", speed,
                (sink_speed - 1.0) * 1e6);
    double worst_first_minute = 0, worst_after = 0;
    for (std::size_t i = 0; i < mic.size(); ++i) {
        const double at_ms = static_cast<double>(system[i]) / kFramesPerMs;
        const double gained_ms = (at_ms + recording_from_ms) * (1.0 - 1.0 / sink_speed);
        const double apart_ms =
            (static_cast<double>(mic[i]) - static_cast<double>(system[i])) / kFramesPerMs -
            gained_ms;
        std::printf(
            "speed %.3f, burst at %8.1f ms: microphone %+.1f ms from the system audio "
            "(less %.1f ms that the sink gained)\n",
            speed, at_ms, apart_ms, gained_ms);
        double& worst = at_ms < 60'000 ? worst_first_minute : worst_after;
        worst = std::max(worst, std::abs(apart_ms));
    }
    std::printf("speed %.3f: at most %.1f ms apart in the first minute, %.1f ms after it\n", speed,
                worst_first_minute, worst_after);
    EXPECT_LE(worst_first_minute, kFirstMinuteMs);
    EXPECT_LE(worst_after, kAfterMs);
}

// The microphone's speed in thousandths and the length, as a test's name.
std::string name_of(const ::testing::TestParamInfo<Drift>& info) {
    return "Speed" + std::to_string(std::lround(info.param.speed * 1000)) + "For" +
           std::to_string(std::lround(info.param.seconds)) + "s";
}

// Far off for 40 s; near the nominal rate, inside and outside of 0.5 %, for minutes (a suite of
// their own, as they hold the sound server that long).
INSTANTIATE_TEST_SUITE_P(SlowAndFast, ClockDrift,
                         ::testing::Values(Drift{0.98, 40}, Drift{1.02, 40}), name_of);
INSTANTIATE_TEST_SUITE_P(ForMinutes, ClockDrift,
                         ::testing::Values(Drift{0.997, 180}, Drift{1.003, 180}, Drift{0.99, 180},
                                           Drift{1.01, 180}),
                         name_of);

}  // namespace
}  // namespace kalmora::recording
