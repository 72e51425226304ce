#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/stream_clock.hpp"
#include "audio/wav.hpp"
#include "core/maintenance.hpp"
#include "db/recordings.hpp"
#include "platform/pulse/record_stream.hpp"
#include "support/audio_server.hpp"
#include "support/log_capture.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::env;
using test::run_output;

// A child process; stdout is kept when asked.
struct Child {
    pid_t pid = -1;
    int out = -1;

    static Child spawn(const std::vector<std::string>& args, bool read_output) {
        Child child;
        int pipe_fds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (read_output) {
            EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        }
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0)
            << args[0];
        posix_spawn_file_actions_destroy(&actions);
        if (read_output) {
            ::close(pipe_fds[1]);
            child.out = pipe_fds[0];
        }
        return child;
    }

    std::string read_line() const {
        std::string line;
        char c = 0;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Ends it with `signal` and collects it; answers how it ended.
    int end(int signal) {
        if (pid <= 0) return -1;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        if (out >= 0) ::close(out);
        out = -1;
        return status;
    }
};

std::uint32_t header_data_bytes(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::array<unsigned char, 44> header{};
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
    return header[40] | (header[41] << 8) | (header[42] << 16) |
           (static_cast<std::uint32_t>(header[43]) << 24);
}

std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The interrupted recorder, recording the test microphone and speakers while a tone plays into
// each: 440 Hz into the microphone, 1000 Hz into the speakers.
class TonePlayingRecorder {
  public:
    // `heard`, when given, tells that the tones reach a listener: the recorder starts once it
    // does (up to 10 s). The players run `player_latency_ms` ahead, or seconds ahead as a
    // player does by default when 0.
    explicit TonePlayingRecorder(const fs::path& folder,
                                 const std::function<bool()>& heard = nullptr,
                                 int player_latency_ms = 100)
        : folder_(folder) {
        const auto tone = [&](int hertz) {
            const auto path = folder / ("tone" + std::to_string(hertz) + ".wav");
            made_ = std::system(("sox -n -r 48000 -c 1 -b 16 " + path.string() + " synth 60 sine " +
                                 std::to_string(hertz) + " vol 0.5")
                                    .c_str()) == 0 &&
                    made_;
            return path.string();
        };
        const auto mic_tone = tone(440);
        const auto speaker_tone = tone(1000);
        // The tones play from the recording's first fragment on, at a short latency: PulseAudio
        // hands a new monitor of a sink that plays at its default latency its first audio only
        // after more than a second. Not shorter: a player 20 ms ahead runs dry on a busy machine,
        // and its sink plays silence that every recorder hears.
        const auto play = [&](const char* sink, const std::string& file) {
            std::vector<std::string> args{"paplay", "-d", env(sink), file};
            if (player_latency_ms > 0)
                args.push_back("--latency-msec=" + std::to_string(player_latency_ms));
            return Child::spawn(args, false);
        };
        players_[0] = play("KALMORA_TEST_MIC_SINK", mic_tone);
        players_[1] = play("KALMORA_TEST_SPEAKER_SINK", speaker_tone);
        for (const char* sink : {"KALMORA_TEST_MIC_SINK", "KALMORA_TEST_SPEAKER_SINK"}) {
            made_ = test::wait_until_playing(env(sink)) && made_;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (heard && !heard() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        made_ = (!heard || heard()) && made_;
        recorder_ = Child::spawn({KALMORA_INTERRUPTED_RECORDER, folder.string()}, true);
        id_ = recorder_.read_line();
        running_since_ = std::chrono::steady_clock::now();
    }
    ~TonePlayingRecorder() {
        recorder_.end(SIGKILL);
        for (auto& player : players_) player.end(SIGTERM);
    }

    ::testing::AssertionResult started() const {
        if (made_ && id_.size() == 36) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the recorder did not start";
    }
    const std::string& id() const { return id_; }
    fs::path wav() const { return folder_ / "recordings" / (id_ + ".wav"); }
    pid_t pid() const { return recorder_.pid; }
    // When the recording was known to run: its row and file exist from before.
    std::chrono::steady_clock::time_point running_since() const { return running_since_; }

    // Waits up to 90 s until the file holds more than `bytes` of samples; false when it never did.
    bool wait_for(std::uint64_t bytes) const {
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (header_data_bytes(wav()) > 0 && size_of(wav()) > 44 + bytes) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Kills the recorder; answers how it ended and when it was killed.
    std::pair<int, std::chrono::system_clock::time_point> kill() {
        const auto at = std::chrono::system_clock::now();
        const int status = recorder_.end(SIGKILL);
        for (auto& player : players_) player.end(SIGTERM);
        return {status, at};
    }

  private:
    fs::path folder_;
    bool made_ = true;
    std::chrono::steady_clock::time_point running_since_;
    Child recorder_;
    std::array<Child, 2> players_;
    std::string id_;
};

// Recovers the recording `recorder` left when killed at `killed_at`: the row is `recorded` with
// all the audio that reached the file, which lacks at most `loss_limit_ms` of the time from the
// row's start to the kill, and sox reads every frame of it, both tones up to its last
// `tail_seconds`.
void expect_recovered_with_all_its_audio(const fs::path& folder,
                                         const TonePlayingRecorder& recorder,
                                         std::chrono::system_clock::time_point killed_at,
                                         double loss_limit_ms, double tail_seconds) {
    const auto wav = recorder.wav();
    const std::uint64_t on_disk = size_of(wav);
    auto pool = db::open_database(folder / "kalmora.db");
    ASSERT_TRUE(pool) << pool.error().display();
    test::LogRecorder log;
    maintenance::recover_interrupted_recordings(*pool);

    const std::uint64_t data_bytes = on_disk > 44 ? (on_disk - 44) / 4 * 4 : 0;  // stereo frames
    const auto row = db::get_recording(*pool, recorder.id());
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, db::RecordingState::Recorded);
    EXPECT_EQ((*row)->audio_size_bytes, static_cast<std::int64_t>(data_bytes));
    EXPECT_EQ((*row)->duration_seconds, static_cast<std::int64_t>(data_bytes / 4 / 16'000));
    EXPECT_FALSE((*row)->ended_at);
    EXPECT_EQ(log.count("recording.recovered"), 1u);
    // What the kill cost: the time from the row's start to the kill that is not in the file.
    const double recorded_ms = static_cast<double>(data_bytes) / 64.0;
    const double lost_ms =
        std::chrono::duration<double, std::milli>(killed_at - (*row)->started_at).count() -
        recorded_ms;
    std::printf("audio lost to SIGKILL: %.1f ms\n", lost_ms);
    EXPECT_LE(lost_ms, loss_limit_ms);
    EXPECT_EQ(std::stoul(run_output("soxi -s " + wav.string())), data_bytes / 4);
    EXPECT_EQ(std::stoul(run_output("soxi -r " + wav.string())), 16'000u);
    for (const char* channel : {"1", "2"}) {
        const auto last =
            run_output("sox " + wav.string() + " -n remix " + channel + " trim -" +
                       std::to_string(tail_seconds) + " stat 2>&1 | grep 'RMS     amplitude'");
        ASSERT_NE(last.find(':'), std::string::npos) << last;
        EXPECT_GT(std::stod(last.substr(last.find(':') + 1)), 0.1) << channel;
    }
}

// A kill costs at most 0.3 s of audio wherever it falls between two writes, which follow the
// sound server's fragments; the recording is recovered with all the audio that reached the file.
TEST(InterruptedRecording, KilledMidRecordingIsRecoveredWithAllItsAudio) {
    constexpr double kLossLimitMs = 300;
    // Held for all five kills: taken for each, it waited behind every other sound test in turn,
    // long stalls among them, beyond the test's time limit.
    const test::AudioServerLock lock;
    ASSERT_TRUE(lock.held());
    // Instants spread over a capture fragment, counted from a write seen in the file.
    for (const int fifth : {0, 1, 2, 3, 4}) {
        const auto after_write = pulse::kCaptureLatency * fifth / 5;
        SCOPED_TRACE(after_write.count());
        test::TempDir dir;
        TonePlayingRecorder recorder(dir.path());
        ASSERT_TRUE(recorder.started());
        const auto wav = recorder.wav();
        ASSERT_TRUE(recorder.wait_for(128'000)) << "no header refresh before the deadline";

        const auto seen = size_of(wav);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (size_of(wav) == seen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200us);
        }
        std::this_thread::sleep_for(after_write);
        const auto [status, killed_at] = recorder.kill();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ASSERT_GT(size_of(wav), 44 + 128'000u);
        expect_recovered_with_all_its_audio(dir.path(), recorder, killed_at, kLossLimitMs, 0.5);
    }
}

// 16 kHz mono samples of a raw file.
std::vector<std::int16_t> raw_samples(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::int16_t> samples(size_of(path) / sizeof(std::int16_t));
    in.read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    return samples;
}

// A `parec` of `device` beside the recorder, the measure of what the server delivered: 16 kHz mono
// samples into `file`, at the recorder's latency.
Child parec_into(const std::string& device, const fs::path& file) {
    return Child::spawn({"sh", "-c",
                         "exec parec --raw --format=s16le --rate=16000 --channels=1 "
                         "--latency-msec=200 -d " +
                             device + " > " + file.string()},
                        false);
}

// A kill half a second after the start costs no more: a stream's first audio goes to the file at
// once. The recorder starts once a `parec` of the same microphone hears the tone; what that
// `parec` received in the same half second is the measure of what the server delivered by then:
// on a machine so busy that it delivered little, the bound grows by what `parec` lacked too.
TEST(InterruptedRecording, KilledHalfASecondAfterTheStartIsRecoveredWithItsAudio) {
    constexpr auto kKillAfter = 500ms;
    constexpr double kLossLimitMs = 300;
    std::optional<test::AudioServerLock> lock(std::in_place);
    ASSERT_TRUE(lock->held());
    test::TempDir dir;
    const auto heard = dir.path() / "reference.raw";
    Child reference = parec_into(env("KALMORA_TEST_MIC_SOURCE"), heard);
    // The tone, not the silence a source hands a new listener before its sink plays.
    const auto hears_the_tone = [&] {
        const auto samples = raw_samples(heard);
        return std::any_of(samples.begin(), samples.end(),
                           [](std::int16_t sample) { return std::abs(sample) > 4'000; });
    };
    TonePlayingRecorder recorder(dir.path(), hears_the_tone);
    ASSERT_TRUE(recorder.started());
    const std::uint64_t heard_before = size_of(heard);
    std::this_thread::sleep_until(recorder.running_since() + kKillAfter);
    const double reference_ms = static_cast<double>(size_of(heard) - heard_before) / 32.0;
    const auto [status, killed_at] = recorder.kill();
    reference.end(SIGKILL);
    lock.reset();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const double reference_lost_ms =
        std::chrono::duration<double, std::milli>(kKillAfter).count() - reference_ms;
    std::printf("parec received %.1f ms in the half second before the kill\n", reference_ms);
    expect_recovered_with_all_its_audio(dir.path(), recorder, killed_at,
                                        std::max(kLossLimitMs, reference_lost_ms + 100), 0.1);
}

// The quiet runs (below 100 of full scale, longer than the 1 ms of a zero crossing) of one channel
// of a file that holds a tone, from the tone's first sample on: where each begins and how long it
// is, in samples.
// A quantum PipeWire may miss of a client that has not read for many seconds: 2048 frames,
// 42.7 ms at 48 kHz, with the zero crossings beside it, in samples of the recording.
constexpr std::size_t kMissedQuantum = 2'048u / 3 + 16;

struct QuietRun {
    std::size_t at;
    std::size_t length;
};
std::vector<QuietRun> quiet_runs(const std::vector<std::int16_t>& samples, std::size_t channels,
                                 std::size_t channel) {
    const std::size_t frames = samples.size() / channels;
    const auto at = [&](std::size_t i) { return std::abs(samples[channels * i + channel]); };
    std::size_t frame = 0;
    while (frame < frames && at(frame) < 4'000) ++frame;
    std::vector<QuietRun> runs;
    std::size_t quiet = 0;
    for (; frame <= frames; ++frame) {
        if (frame < frames && at(frame) < 100) {
            ++quiet;
            continue;
        }
        if (quiet > 16) runs.push_back({frame - quiet, quiet});
        quiet = 0;
    }
    return runs;
}

// How long the server keeps the test's streams (one channel of float at 48 kHz) for a client that
// does not read.
constexpr std::chrono::milliseconds kServerHolds{std::uint64_t{pulse::kServerHoldsBytes} * 1'000 /
                                                 (48'000 * sizeof(float))};

// A process stopped (swapping, a debugger, a frozen desktop) gets its audio late from the sound
// server, which keeps `kServerHolds` of each stream for it: a stall within that loses nothing. A
// longer one loses at most what the server dropped (PulseAudio what did not fit, PipeWire all but
// its newest fragment), as one span of zeros in each channel within the stall, and both channels
// go on where the clock puts them.
class StoppedRecorder : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(StoppedRecorder, LosesAtMostWhatTheServerCouldNotKeep) {
    const auto stall = GetParam();
    // What a fragment on its way and the placement of a stream's first audio after a loss leave
    // uncertain: a stream whose server dropped the newest of its audio is placed anew once its
    // captures have shown that for a while. The server goes on dropping the newest after the
    // resume until the process has read what it held, which a slower build takes longer for.
    constexpr double kSlackMs = 300;
    constexpr double kReplacedWithinMs =
        audio::StreamClock::kBehindConfirm * 1'000 + kSlackMs * test::kSlowdown;
    const bool pipewire = test::run_output("pactl info").find("PipeWire") != std::string::npos;
    const double lost_by_server_ms =
        stall <= kServerHolds
            ? 0.0
            : std::chrono::duration<double, std::milli>(pipewire ? stall : stall - kServerHolds)
                  .count();
    const test::AudioServerLock lock;
    ASSERT_TRUE(lock.held());
    test::TempDir dir;
    TonePlayingRecorder recorder(dir.path());
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(recorder.wait_for(64'000));
    auto pool = db::open_database(dir.path() / "kalmora.db");
    ASSERT_TRUE(pool) << pool.error().display();
    const auto row = db::get_recording(*pool, recorder.id());
    ASSERT_TRUE(row && *row);
    const auto started = (*row)->started_at;
    const auto ms_to = [&](std::chrono::system_clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - started).count();
    };

    const auto stopped_at = std::chrono::system_clock::now();
    ASSERT_EQ(::kill(recorder.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(stall);
    ASSERT_EQ(::kill(recorder.pid(), SIGCONT), 0);
    const auto resumed_at = std::chrono::system_clock::now();
    // Until the file holds two seconds past the resume, however long the machine takes for it.
    ASSERT_TRUE(recorder.wait_for(static_cast<std::uint64_t>((ms_to(resumed_at) + 2'000) * 64)));
    const auto [status, killed_at] = recorder.kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto wav = audio::read_wav(recorder.wav());
    ASSERT_TRUE(wav) << wav.error().display();
    ASSERT_EQ(wav->spec.channels, 2);
    // The file follows the clock: what lies after the stall is where it belongs, once a stream
    // the server cut short is placed anew.
    const double lost_ms = ms_to(killed_at) - static_cast<double>(wav->frames()) / 16.0;
    std::printf("stall %ld ms: the file ends %.1f ms before the kill\n",
                static_cast<long>(stall.count()), lost_ms);
    EXPECT_GE(lost_ms, -kSlackMs);
    EXPECT_LE(lost_ms, static_cast<double>(pulse::kCaptureLatency.count()) + kReplacedWithinMs);
    for (const std::size_t channel : {0, 1}) {
        SCOPED_TRACE(channel);
        const auto runs = quiet_runs(wav->samples, 2, channel);
        for (const auto& run : runs) {
            std::printf(
                "stall %ld ms, channel %zu: %.1f ms quiet from %.1f ms (stall %.1f-%.1f ms)\n",
                static_cast<long>(stall.count()), channel, static_cast<double>(run.length) / 16.0,
                static_cast<double>(run.at) / 16.0, ms_to(stopped_at), ms_to(resumed_at));
        }
        if (lost_by_server_ms == 0.0) {
            // PipeWire misses a quantum or two of a client that has not read for many seconds.
            std::size_t quiet = 0;
            for (const auto& run : runs) quiet += run.length;
            EXPECT_LE(quiet, pipewire ? 4 * kMissedQuantum : 0u);
            continue;
        }
        // Beside the span it dropped, PipeWire may miss a quantum as the client reads again.
        std::vector<QuietRun> dropped;
        std::size_t missed = 0;
        for (const auto& run : runs) {
            if (pipewire && run.length <= kMissedQuantum) {
                missed += run.length;
            } else {
                dropped.push_back(run);
            }
        }
        EXPECT_LE(missed, pipewire ? 2 * kMissedQuantum : 0u);
        ASSERT_LE(dropped.size(), 1u);
        if (dropped.empty()) continue;  // the server kept more than it promised
        const double from_ms = static_cast<double>(dropped[0].at) / 16.0;
        const double quiet_ms = static_cast<double>(dropped[0].length) / 16.0;
        EXPECT_LE(quiet_ms, lost_by_server_ms + kSlackMs);
        EXPECT_GE(from_ms, ms_to(stopped_at) - kSlackMs);
        EXPECT_LE(from_ms + quiet_ms, ms_to(resumed_at) + kReplacedWithinMs);
    }
}

// The processes of the sound server the tests talk to (PulseAudio's daemon, or PipeWire, its
// session manager and its PulseAudio server), from the process ids its service keeps beside the
// lock of its devices.
std::vector<pid_t> sound_server_pids() {
    std::vector<pid_t> pids;
    const auto folder = fs::path(env("KALMORA_TEST_PULSE_LOCK")).parent_path();
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".pid" || entry.path().stem() == "dbus") continue;
        std::ifstream in(entry.path());
        pid_t pid = 0;
        if (in >> pid && pid > 0 && ::kill(pid, 0) == 0) pids.push_back(pid);
    }
    return pids;
}

// The whole sound server stopped for 3 s (a frozen session): each channel loses no more than a
// `parec` of the same device beside the recorder, whose loss is the time it received nothing for
// plus the silence the server gave it. The players run seconds ahead, so a server that catches up
// on its sinks after the stop has their audio to deliver late.
TEST(InterruptedRecording, AServerStoppedForThreeSecondsCostsNoMoreThanAParecBeside) {
    constexpr auto kStop = 3s;
    constexpr double kSlackMs = 300;
    const test::AudioServerLock lock;
    ASSERT_TRUE(lock.held());
    const auto server = sound_server_pids();
    ASSERT_FALSE(server.empty());
    test::TempDir dir;
    TonePlayingRecorder recorder(dir.path(), nullptr, 0);
    ASSERT_TRUE(recorder.started());
    const std::array<std::string, 2> devices{env("KALMORA_TEST_MIC_SOURCE"),
                                             env("KALMORA_TEST_SPEAKER_SINK") + ".monitor"};
    std::array<Child, 2> references;
    std::array<fs::path, 2> heard;
    for (std::size_t channel = 0; channel < 2; ++channel) {
        heard[channel] = dir.path() / ("reference" + std::to_string(channel) + ".raw");
        references[channel] = parec_into(devices[channel], heard[channel]);
    }
    ASSERT_TRUE(recorder.wait_for(128'000));
    const auto references_from = std::chrono::steady_clock::now();
    const std::array<std::uint64_t, 2> heard_before{size_of(heard[0]), size_of(heard[1])};

    for (const pid_t pid : server) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(kStop);
    for (const pid_t pid : server) ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const auto file_at_resume = size_of(recorder.wav());
    ASSERT_TRUE(recorder.wait_for(file_at_resume + 192'000));
    const auto references_to = std::chrono::steady_clock::now();
    const std::array<std::uint64_t, 2> heard_after{size_of(heard[0]), size_of(heard[1])};
    const auto [status, killed_at] = recorder.kill();
    for (auto& reference : references) reference.end(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto wav = audio::read_wav(recorder.wav());
    ASSERT_TRUE(wav) << wav.error().display();
    ASSERT_EQ(wav->spec.channels, 2);
    const double span_ms =
        std::chrono::duration<double, std::milli>(references_to - references_from).count();
    const auto quiet_ms = [](const std::vector<QuietRun>& runs) {
        double total = 0;
        for (const auto& run : runs) total += static_cast<double>(run.length) / 16.0;
        return total;
    };
    for (const std::size_t channel : {0, 1}) {
        SCOPED_TRACE(channel);
        const double unreceived_ms =
            span_ms - static_cast<double>(heard_after[channel] - heard_before[channel]) / 32.0;
        const double reference_lost_ms =
            std::max(unreceived_ms, 0.0) + quiet_ms(quiet_runs(raw_samples(heard[channel]), 1, 0));
        const double lost_ms = quiet_ms(quiet_runs(wav->samples, 2, channel));
        std::printf(
            "server stopped %ld ms, channel %zu: the recording lost %.1f ms, parec %.1f ms\n",
            static_cast<long>(std::chrono::milliseconds(kStop).count()), channel, lost_ms,
            reference_lost_ms);
        EXPECT_LE(lost_ms, reference_lost_ms + kSlackMs);
    }
}

// Within what the server keeps, past the writer's wait, just within and just past what it keeps.
INSTANTIATE_TEST_SUITE_P(InterruptedRecording, StoppedRecorder,
                         ::testing::Values(3s, 15s, kServerHolds - 1s, kServerHolds + 3s),
                         [](const auto& stall) {
                             return std::to_string((stall.param.count() + 500) / 1000) + "s";
                         });

}  // namespace
}  // namespace kalmora
