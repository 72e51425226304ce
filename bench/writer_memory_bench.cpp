// The recording writer's memory over a simulated two-hour stereo recording with stalls: every
// ten minutes the system stream lags the microphone by 8 s for a minute and then catches up, and
// from the 30th to the 90th minute nothing arrives at all (a hang the file fills with zeros).
// The chunks' instants run ahead of the clock as fast as the writer takes them. Prints the
// resident memory every ten simulated minutes and its peak. Run by hand from a release build:
//   writer_memory_bench [folder for the 460 MB file]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "audio/writer.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace kalmora;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in kB.
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

constexpr long kTicksPerMinute = 60 * 50;  // 20 ms chunks
constexpr long kMinutes = 120;
constexpr long kLagTicks = 8 * 50;

bool hung(long tick) {
    return tick >= 30 * kTicksPerMinute && tick < 90 * kTicksPerMinute;
}

bool lagging(long tick) {
    return tick % (10 * kTicksPerMinute) < kTicksPerMinute;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    const auto path = folder / "kalmora-writer-memory-bench.wav";
    rt::Runtime runtime({.workers = 2});
    audio::WriterChannel writer{audio::kWriterChannelCapacity};
    const auto origin = Clock::now();
    audio::VadCell no_detector;
    audio::RecordingWriter input{.path = path,
                                 .started = origin,
                                 .writer_rx = writer,
                                 .samples_written = std::make_shared<std::atomic<std::uint64_t>>(0),
                                 .last_voice_ms = std::make_shared<std::atomic<std::uint64_t>>(0),
                                 .layout = audio::ChannelLayout::MicrophoneAndSystem,
                                 .ended_early = {},
                                 .vad_cell = &no_detector,
                                 .max_data_bytes = audio::kWavMaxDataBytes};
    std::thread run([&] { (void)runtime.block_on(audio::run_recording_writer(std::move(input))); });

    const auto send = [&](audio::Lane lane, long tick) {
        const audio::Chunk chunk{origin + std::chrono::milliseconds(20 * tick),
                                 audio::Samples(320, static_cast<std::int16_t>(tick % 2'000))};
        while (writer.try_send(audio::WriterInput(lane, chunk)) == rt::TrySend::Full) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const long ticks = kMinutes * kTicksPerMinute;
    long system_next = 0;
    long peak_sampled = 0;
    std::printf("minute  resident kB\n");
    for (long tick = 0; tick < ticks; ++tick) {
        if (tick % (10 * kTicksPerMinute) == 0) {
            const long rss = status_kb("VmRSS");
            peak_sampled = std::max(peak_sampled, rss);
            std::printf("%6ld  %11ld\n", tick / kTicksPerMinute, rss);
        }
        if (hung(tick)) {
            system_next = tick + 1;
            continue;
        }
        send(audio::Lane::Microphone, tick);
        const long system_until = lagging(tick) ? tick - kLagTicks : tick;
        for (; system_next <= system_until; ++system_next) {
            if (!hung(system_next)) send(audio::Lane::System, system_next);
        }
    }
    for (; system_next < ticks; ++system_next) send(audio::Lane::System, system_next);
    (void)writer.try_send(audio::WriterInput(
        audio::WriterInput::Finish{origin + std::chrono::milliseconds(20 * ticks)}));
    run.join();
    std::printf("file %.0f MB; resident peak (VmHWM) %ld kB, largest sampled %ld kB\n",
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, status_kb("VmHWM"),
                peak_sampled);
    std::filesystem::remove(path);
}
