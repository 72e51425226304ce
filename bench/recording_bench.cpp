// The recorder library alone, without the application's window, page or web engine (for the
// whole application see bench/app_cost.mjs): a real recording on the test daemon's null sinks
// (source scripts/services/20-pulseaudio.sh first, or for PipeWire 25-pipewire.sh too with
// PULSE_SERVER="$KALMORA_TEST_PIPEWIRE_SERVER"; for the channel offset under load, run
// `stress-ng --cpu "$(nproc)"` beside it): the CPU share of 60 s of two-channel recording in total,
// our process plus what the server spends beyond its share while nothing records, against two
// `parec` on the same sources at their default latency and at 200 ms, in the same run; the start
// latency (call to "recording:started") and the stop latency; and the offset between the channels
// of each of a series of bursts played into the speakers, which a microphone remapped from their
// monitor hears too, in our file and in the two `parec` captures (these counted from each capture's
// first sample, so their start-up difference is in it). Then resident memory over a simulated
// two-hour recording: synthetic chunks through the writer as fast as it takes them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/writer.hpp"
#include "db/database.hpp"
#include "platform/pulse/backends.hpp"
#include "platform/pulse/record_stream.hpp"
#include "recording/recorder.hpp"
#include "rt/runtime.hpp"
#include "support/channel_onset.hpp"

extern char** environ;

namespace {

// The latency of the second pair of `parec`: what a reader that wakes seldom costs.
constexpr int kParecLatencyMs = 200;

using namespace kalmora;
using Clock = std::chrono::steady_clock;

class TimedEvents : public Events {
  public:
    void emit(std::string_view name, nlohmann::ordered_json) override {
        std::lock_guard lock(mutex_);
        if (name == "recording:started") started = Clock::now();
    }
    Clock::time_point started_at() {
        std::lock_guard lock(mutex_);
        return started;
    }

  private:
    std::mutex mutex_;
    Clock::time_point started;
};

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds a child process has used so far.
double cpu_seconds_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto fields = text.rfind(')');
    if (fields == std::string::npos) return 0;
    std::istringstream rest(text.substr(fields + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) rest >> skip;  // state … cmajflt
    long user = 0, system = 0;
    rest >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t spawn(std::vector<std::string> args, const char* output = nullptr) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (output) ::posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The reference: `parec` on `source`, 16 kHz mono into `output`, at `latency_ms` (0: its
// default).
pid_t start_parec(const std::string& source, int latency_ms, const std::string& output) {
    std::vector<std::string> args{"parec",        "-d",           source,
                                  "--rate=16000", "--channels=1", "--format=s16le"};
    if (latency_ms > 0) args.push_back("--latency-msec=" + std::to_string(latency_ms));
    return spawn(args, output.c_str());
}

// The sound server's processes: PulseAudio writes its identifier beside its socket; the test
// PipeWire stack writes one file per program in the folder above its PulseAudio socket.
std::vector<pid_t> server_pids() {
    const std::string server = test::env("PULSE_SERVER");
    const auto socket = std::filesystem::path(server.substr(server.find(':') + 1));
    std::vector<std::filesystem::path> files{socket.parent_path() / "pulse" / "pid"};
    if (!std::filesystem::exists(files.front())) {
        const auto stack = socket.parent_path().parent_path();
        files = {stack / "pipewire.pid", stack / "pipewire-pulse.pid", stack / "wireplumber.pid"};
    }
    std::vector<pid_t> pids;
    for (const auto& path : files) {
        std::ifstream file(path);
        pid_t pid = -1;
        if (file >> pid) pids.push_back(pid);
    }
    return pids;
}

double cpu_seconds_of(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (const pid_t pid : pids) sum += cpu_seconds_of(pid);
    return sum;
}

// CPU shares of one core over a stretch of wall time: of `ours` (this process or the given
// children) and of the audio server.
class CpuShare {
  public:
    explicit CpuShare(std::vector<pid_t> children = {})
        : children_(std::move(children)), ours_(ours()), server_(cpu_seconds_of(servers_)) {}
    // {ours, server's}
    std::pair<double, double> shares() const {
        const double wall = std::chrono::duration<double>(Clock::now() - began_).count();
        return {(ours() - ours_) / wall, (cpu_seconds_of(servers_) - server_) / wall};
    }

  private:
    double ours() const { return children_.empty() ? cpu_seconds() : cpu_seconds_of(children_); }
    std::vector<pid_t> children_;
    std::vector<pid_t> servers_ = server_pids();
    Clock::time_point began_ = Clock::now();
    double ours_;
    double server_;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int bench_real_recording(const std::filesystem::path& dir, double seconds) {
    // Quiet sound throughout, and a loud burst after a second and then every 2.37 s (an uneven
    // distance, so the bursts fall at every phase of the capture fragments).
    const auto sound = dir / "sound.wav";
    std::string make = "sox -n -r 48000 -c 1 -b 16 " + (dir / "bed.wav").string() + " synth " +
                       std::to_string(seconds) + " pinknoise vol 0.05";
    std::string mix = " && sox -m -v 1 " + (dir / "bed.wav").string();
    int bursts = 0;
    for (double at = 1; at + 1 < seconds; at += 2.37, ++bursts) {
        const auto name = (dir / ("burst" + std::to_string(bursts) + ".wav")).string();
        make += " && sox -n -r 48000 -c 1 -b 16 " + name + " synth 0.2 sine 1000 vol 0.6 pad " +
                std::to_string(at) + " " + std::to_string(seconds - at - 0.2);
        mix += " -v 1 " + name;
    }
    if (std::system((make + mix + " " + sound.string()).c_str()) != 0) return 1;

    auto pool = db::open_database(dir / "kalmora.db");
    if (!pool) return 1;
    rt::Runtime runtime;
    auto events = std::make_shared<TimedEvents>();
    recording::RecorderContext context{
        .data_dir = dir, .db = *pool, .settings = *pool, .events = events};
    context.audio = pulse::audio_backends();
    const test::LoopbackMicrophone microphone;
    if (!microphone.loaded()) {
        std::fprintf(stderr, "no test daemon: source scripts/services/20-pulseaudio.sh\n");
        return 1;
    }

    const auto asked = Clock::now();
    auto id = runtime.block_on(recording::start_recording(
        context,
        {.input_device_id = test::LoopbackMicrophone::kDescription, .capture_system_audio = true}));
    if (!id) {
        std::fprintf(stderr, "start: %s\n", id.error().display().c_str());
        return 1;
    }
    const double start_ms = ms_between(asked, events->started_at());

    const CpuShare recording;
    const pid_t player =
        spawn({"paplay", "-d", test::env("KALMORA_TEST_SPEAKER_SINK"), sound.string()});
    ::waitpid(player, nullptr, 0);
    const auto [ours, ours_server] = recording.shares();

    const auto stop_asked = Clock::now();
    auto stopped = runtime.block_on(recording::stop_recording(context));
    const double stop_ms = ms_between(stop_asked, Clock::now());
    if (!stopped) {
        std::fprintf(stderr, "stop: %s\n", stopped.error().display().c_str());
        return 1;
    }
    // The same sound without any capture, then beside two `parec` at their default latency and
    // at `kParecLatencyMs`: the server's share while nothing records is what the others add to.
    const auto reference = [&](std::optional<int> latency_ms) {
        std::vector<pid_t> readers;
        const auto raw = [&](const char* name) {
            return (dir / (name + std::to_string(latency_ms.value_or(-1)) + ".raw")).string();
        };
        if (latency_ms) {
            std::ofstream{raw("mic")};  // spawn opens its output without creating it
            std::ofstream{raw("system")};
            readers = {start_parec(test::LoopbackMicrophone::kName, *latency_ms, raw("mic")),
                       start_parec(test::env("KALMORA_TEST_SPEAKER_SINK") + ".monitor", *latency_ms,
                                   raw("system"))};
            std::this_thread::sleep_for(std::chrono::seconds(1));  // past their start-up
        }
        const CpuShare share(readers);
        const pid_t playing =
            spawn({"paplay", "-d", test::env("KALMORA_TEST_SPEAKER_SINK"), sound.string()});
        ::waitpid(playing, nullptr, 0);
        const auto shares = share.shares();
        for (const pid_t pid : readers) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        // Where the bursts land in the two captures, each counted from its own first sample.
        std::optional<std::vector<double>> offsets;
        if (latency_ms) {
            const auto captures = dir / ("parec" + std::to_string(*latency_ms) + ".wav");
            const auto as_wav = " -t raw -r 16000 -e signed -b 16 -c 1 ";
            if (std::system(("sox -M" + std::string(as_wav) + raw("mic") + as_wav + raw("system") +
                             " " + captures.string())
                                .c_str()) == 0) {
                offsets = test::channel_offsets_ms(captures);
            }
        }
        return std::tuple{shares.first, shares.second, offsets};
    };
    const double idle_server = std::get<1>(reference(std::nullopt));
    const auto [parec_default, parec_default_server, parec_default_offsets] = reference(0);
    const auto [parec_long, parec_long_server, parec_long_offsets] = reference(kParecLatencyMs);
    const auto total = [&](double own, double server) {
        return (own + server - idle_server) * 100;
    };

    const auto wav = dir / "recordings" / (*id + ".wav");
    // Each burst's offset between the channels (positive: the microphone's is later).
    const auto text = [bursts](const std::optional<std::vector<double>>& offsets) {
        if (!offsets) return fmt::format("(not {} bursts in both channels)", bursts);
        double worst = 0;
        for (const double ms : *offsets) worst = std::max(worst, std::abs(ms));
        return fmt::format("{:.2f} ms at most ({:.2f} ms)", worst, fmt::join(*offsets, ", "));
    };
    std::printf(
        "the recorder library alone, real recording %.0f s, two channels at %lld ms fragments: CPU "
        "in total %.2f%% of one core (our process %.2f%%, the server's increase %.2f%%); two parec "
        "at their default latency %.2f%% in total, at %d ms %.2f%% (the server alone %.2f%%); "
        "start %.1f ms, stop %.1f ms\nburst offsets between the channels: ours %s; two parec at "
        "their default latency %s; at %d ms %s\n",
        seconds, static_cast<long long>(pulse::kCaptureLatency.count()), total(ours, ours_server),
        ours * 100, (ours_server - idle_server) * 100, total(parec_default, parec_default_server),
        kParecLatencyMs, total(parec_long, parec_long_server), idle_server * 100, start_ms, stop_ms,
        text(test::channel_offsets_ms(wav)).c_str(), text(parec_default_offsets).c_str(),
        kParecLatencyMs, text(parec_long_offsets).c_str());
    return 0;
}

// Two hours of 48 kHz microphone and 16 kHz system chunks of 20 ms through the writer, with the
// detector, as fast as it takes them.
void bench_long_recording_memory(const std::filesystem::path& dir) {
    constexpr double kSeconds = 2 * 3600;
    rt::Runtime runtime({.workers = 2});
    audio::WriterChannel writer{audio::kWriterChannelCapacity};
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto origin = Clock::now();
    audio::RecordingWriter input{.path = dir / "long.wav",
                                 .started = origin,
                                 .writer_rx = writer,
                                 .samples_written = written,
                                 .last_voice_ms = std::make_shared<std::atomic<std::uint64_t>>(0),
                                 .layout = audio::ChannelLayout::MicrophoneAndSystem,
                                 .ended_early = {}};
    std::thread run([&] { (void)runtime.block_on(audio::run_recording_writer(std::move(input))); });

    std::mt19937 random(3);
    std::uniform_int_distribution<int> d(-3000, 3000);
    const auto chunks = static_cast<std::size_t>(kSeconds * 50);
    std::vector<long> samples_kib;
    const auto began = Clock::now();
    const auto send = [&](audio::Lane lane, audio::Chunk chunk) {
        while (writer.try_send(audio::WriterInput(lane, chunk)) == rt::TrySend::Full)
            std::this_thread::yield();
    };
    for (std::size_t i = 0; i < chunks; ++i) {
        audio::Samples mic(320), sys(320);
        for (auto& s : mic) s = static_cast<std::int16_t>(d(random));
        for (auto& s : sys) s = static_cast<std::int16_t>(d(random));
        // Simulated time, ahead of the clock.
        const auto at = origin + std::chrono::milliseconds(20 * i);
        send(audio::Lane::System, {at, std::move(sys)});
        send(audio::Lane::Microphone, {at, std::move(mic)});
        if (i % (50 * 60) == 0) samples_kib.push_back(rss_kib());  // each simulated minute
    }
    const auto end = origin + std::chrono::milliseconds(20 * chunks);
    while (writer.try_send(audio::WriterInput(audio::WriterInput::Finish{end})) ==
           rt::TrySend::Full) {
        std::this_thread::yield();
    }
    run.join();
    const double spent = std::chrono::duration<double>(Clock::now() - began).count();
    const auto after_warm_up = std::vector<long>(samples_kib.begin() + 5, samples_kib.end());
    const auto [low, high] = std::minmax_element(after_warm_up.begin(), after_warm_up.end());
    std::printf(
        "simulated 2 h recording in %.0f s: RSS at 5 min %ld KiB, from then on %ld..%ld "
        "KiB, at the end %ld KiB; file %.0f MiB\n",
        spent, samples_kib[5], *low, *high, samples_kib.back(),
        static_cast<double>(std::filesystem::file_size(dir / "long.wav")) / (1 << 20));
}

}  // namespace

// The first argument is the real recording's length in seconds (60 unless given). Run it under
// load by hand, for example beside `stress-ng --cpu 0`.
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char pattern[] = "/tmp/kalmora-recording-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    audio::warm_up_vad();  // the real detector, as in the application
    const int real = bench_real_recording(dir, argc > 1 ? std::atof(argv[1]) : 60.0);
    bench_long_recording_memory(dir);
    std::filesystem::remove_all(dir);
    return real;
}
