/*
 * Tests LevelMeter, which keeps each stream's loudest sample by time window and reports it as a
 * share of full scale. One test places single peaks at fractions of kLevelWindow and reads them
 * back at set times; the other has one writer thread per stream feeding constant samples while the
 * main thread reads. The threaded test checks that no reading is ever a value the stream never
 * produced.
 */
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/level_meter.hpp"

namespace kalmora::audio {
namespace {

using std::chrono::milliseconds;

// A time counted in tenths of the meter's window.
milliseconds tenths(int count) {
    // For example, tenths(15) is one and a half windows.
    return kLevelWindow * count / 10;
}

struct Reading {
    const char* name;
    std::vector<std::pair<milliseconds, std::int16_t>> chunks;  // arrival after the base, peak
    milliseconds read_at;
    double expected;
};

TEST(LevelMeter, ReadsTheLoudestSampleOfTheLastWindows) {
    // A level is |peak| / 32768, so 16384 reads 0.5 and -32768 reads 1.0. A reading covers the
    // current window and the one before it: at 1.5 windows the first window's 16384 still counts,
    // at 2.2 windows only 8192 is left (0.25), and at 4 windows nothing is.
    const std::vector<Reading> cases = {
        {"nothing arrived", {}, tenths(0), 0.0},
        {"silence", {{tenths(1), 0}}, tenths(2), 0.0},
        {"half scale", {{tenths(1), 16384}}, tenths(2), 0.5},
        {"full scale, negative", {{tenths(1), -32768}}, tenths(2), 1.0},
        {"the louder of one window", {{tenths(1), 8192}, {tenths(3), 16384}}, tenths(4), 0.5},
        {"the window before still counts",
         {{tenths(1), 16384}, {tenths(11), 8192}},
         tenths(15),
         0.5},
        {"an older window does not", {{tenths(1), 16384}, {tenths(21), 8192}}, tenths(22), 0.25},
        {"a stream that went quiet reads 0", {{tenths(1), 16384}}, tenths(40), 0.0},
    };
    // On a window's edge, so the offsets above fall where they say.
    const auto base = Clock::time_point(kLevelWindow * 1'000'000);
    for (const auto& reading : cases) {
        LevelMeter meter;
        for (const auto& [after, peak] : reading.chunks) {
            // The peak sits among zeros, so only the loudest sample can give the expected level.
            const std::vector<std::int16_t> samples = {0, peak, 0};
            meter.take(0, samples, base + after);
        }
        EXPECT_DOUBLE_EQ(meter.level(0, base + reading.read_at), reading.expected) << reading.name;
        // Stream 1 is never fed and must read 0.
        EXPECT_DOUBLE_EQ(meter.level(1, base + reading.read_at), 0.0) << reading.name;
    }
}

TEST(LevelMeter, StreamsOnTheirOwnThreadsAreReadWhileTheyWrite) {
    LevelMeter meter;
    std::atomic<bool> done = false;
    std::vector<std::thread> writers;
    // Each stream gets a distinct peak: 1000, 2000 and so on.
    const auto peak_of = [](std::size_t stream) { return 1000 * static_cast<int>(stream + 1); };
    for (std::size_t stream = 0; stream < LevelMeter::kStreams; ++stream) {
        writers.emplace_back([&, stream] {
            const std::vector<std::int16_t> samples(160,
                                                    static_cast<std::int16_t>(peak_of(stream)));
            while (!done) meter.take(stream, samples, Clock::now());
        });
    }
    // Each stream reads as nothing yet or as its own level, never anything between.
    std::array<bool, LevelMeter::kStreams> heard{};
    // The deadline keeps the loop from spinning forever if a writer is never heard.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!(heard[0] && heard[1]) && Clock::now() < deadline) {
        for (std::size_t stream = 0; stream < LevelMeter::kStreams; ++stream) {
            const double level = meter.level(stream, Clock::now());
            const double expected = peak_of(stream) / 32768.0;
            // Any value other than 0 or the stream's own level would mean a torn read or a mix of
            // streams.
            EXPECT_TRUE(level == 0.0 || level == expected) << stream << ": " << level;
            heard.at(stream) = heard.at(stream) || level == expected;
        }
    }
    // The writers loop until told to stop and must be joined before the meter goes out of scope.
    done = true;
    for (auto& writer : writers) writer.join();
    EXPECT_TRUE(heard[0] && heard[1]);
}

}  // namespace
}  // namespace kalmora::audio
