// The resampler, and the recording writer path on synthetic input: placing, mixing, voice
// detection and the WAV file, fed one 20 ms chunk at a time by a producer thread that waits for
// each chunk to be written. Prints the speed against real time and the per-chunk latency.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "audio/resampler.hpp"
#include "audio/writer.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace kalmora;
using Clock = std::chrono::steady_clock;

// Runs the recording writer on its own thread and feeds it 50 chunks per simulated second. Each
// chunk's latency is timed from sending its microphone part until the shared written-sample
// counter moves. The speed printed is the simulated seconds divided by the wall seconds spent.
void bench_writer(audio::ChannelLayout layout, double seconds) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "kalmora-writer-bench.wav";
    rt::Runtime runtime({.workers = 2});
    audio::WriterChannel writer{audio::kWriterChannelCapacity};
    // The writer updates this counter, and the producer loop below spins on it changing, so the
    // producer and the writer stay in lockstep.
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto origin = Clock::now();
    audio::RecordingWriter input{.path = path,
                                 .started = origin,
                                 .writer_rx = writer,
                                 .samples_written = written,
                                 .last_voice_ms = std::make_shared<std::atomic<std::uint64_t>>(0),
                                 .layout = layout,
                                 .ended_early = {},
                                 .vad_cell = &audio::vad_bridge_cell(),
                                 .max_data_bytes = audio::kWavMaxDataBytes};
    // block_on blocks the calling thread until the writer finishes, so it runs here while the main
    // thread produces; run.join only returns after Finish is sent.
    std::thread run([&] { (void)runtime.block_on(audio::run_recording_writer(std::move(input))); });

    std::mt19937 random(1);
    std::uniform_int_distribution<int> d(-3000, 3000);
    // 320 samples make 20 ms at 16 kHz.
    constexpr std::size_t kChunk = 320;  // 20 ms
    // 50 chunks per second: the 60 s that main asks for gives 3000 chunks.
    const auto chunks = static_cast<std::size_t>(seconds * 50);
    std::vector<double> latencies;
    const auto began = Clock::now();
    for (std::size_t i = 0; i < chunks; ++i) {
        audio::Samples mic(kChunk), sys(kChunk);
        for (auto& s : mic) s = static_cast<std::int16_t>(d(random));
        for (auto& s : sys) s = static_cast<std::int16_t>(d(random));
        // Simulated time: the chunks' instants run ahead of the clock as fast as they are taken.
        const auto at = origin + std::chrono::milliseconds(20 * i);
        // In stereo, the system chunk carries the same instant and goes in first, untimed; only
        // the microphone send below starts the timer.
        if (layout == audio::ChannelLayout::MicrophoneAndSystem)
            (void)writer.try_send(audio::WriterInput(audio::Lane::System, {at, sys}));
        const std::uint64_t before = written->load();
        const auto t0 = Clock::now();
        (void)writer.try_send(audio::WriterInput(audio::Lane::Microphone, {at, std::move(mic)}));
        while (written->load() == before) std::this_thread::yield();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double spent = std::chrono::duration<double>(Clock::now() - began).count();
    // The end instant follows the last chunk: 3000 chunks put it 60 000 ms after origin.
    const auto end = origin + std::chrono::milliseconds(20 * chunks);
    (void)writer.try_send(audio::WriterInput(audio::WriterInput::Finish{end}));
    run.join();
    std::sort(latencies.begin(), latencies.end());
    // The indices are taken from the sorted latencies: with 3000 of them, p50 is element 1500 and
    // p99 is element 2970.
    std::printf("writer %s: %6.0fx real time, per chunk p50 %6.1f us, p99 %6.1f us, max %7.1f us\n",
                layout == audio::ChannelLayout::MicrophoneAndSystem ? "stereo" : "mono  ",
                seconds / spent, latencies[latencies.size() / 2],
                latencies[latencies.size() * 99 / 100], latencies.back());
    std::filesystem::remove(path);
}

// Resamples 600 s of random samples at the ratio rate / 16 000 (2.75625 at 44.1 kHz) in 20 ms
// blocks. The speed is 600 s divided by the wall time.
void bench_resampler(std::uint32_t rate) {
    std::vector<std::int16_t> input(static_cast<std::size_t>(rate) * 600);
    std::mt19937 random(2);
    std::uniform_int_distribution<int> d(-32768, 32767);
    for (auto& s : input) s = static_cast<std::int16_t>(d(random));
    audio::LinearResampler resampler(rate / 16'000.0);
    std::vector<std::int16_t> out;
    const auto began = Clock::now();
    // A step of rate / 50 is 882 samples at 44.1 kHz and 960 at 48 kHz. Both divide rate × 600
    // exactly, so the last subspan ends at the input's end.
    for (std::size_t at = 0; at < input.size(); at += rate / 50) {
        // Clearing keeps out to one block's output rather than letting it grow over 600 s.
        out.clear();
        resampler.process(std::span(input).subspan(at, rate / 50), out);
    }
    const double spent = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("resampler %5u Hz: %8.0fx real time\n", rate, 600.0 / spent);
}

}  // namespace

int main() {
    bench_resampler(44'100);
    bench_resampler(48'000);
    audio::warm_up_vad();  // the real detector, as in the application
    for (const auto layout :
         {audio::ChannelLayout::Microphone, audio::ChannelLayout::MicrophoneAndSystem}) {
        bench_writer(layout, 60.0);
    }
    return 0;
}
