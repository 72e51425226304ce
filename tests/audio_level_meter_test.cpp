#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/level_meter.hpp"

namespace kalmora::audio {
namespace {

using std::chrono::milliseconds;

struct Reading {
    const char* name;
    std::vector<std::pair<milliseconds, std::int16_t>> chunks;  // arrival after the base, peak
    milliseconds read_at;
    double expected;
};

TEST(LevelMeter, ReadsTheLoudestSampleOfTheLastWindows) {
    const std::vector<Reading> cases = {
        {"nothing arrived", {}, milliseconds(0), 0.0},
        {"silence", {{milliseconds(10), 0}}, milliseconds(20), 0.0},
        {"half scale", {{milliseconds(10), 16384}}, milliseconds(20), 0.5},
        {"full scale, negative", {{milliseconds(10), -32768}}, milliseconds(20), 1.0},
        {"the louder of one window",
         {{milliseconds(10), 8192}, {milliseconds(30), 16384}},
         milliseconds(40),
         0.5},
        {"the window before still counts",
         {{milliseconds(10), 16384}, {milliseconds(110), 8192}},
         milliseconds(150),
         0.5},
        {"an older window does not",
         {{milliseconds(10), 16384}, {milliseconds(210), 8192}},
         milliseconds(220),
         0.25},
        {"a stream that went quiet reads 0", {{milliseconds(10), 16384}}, milliseconds(400), 0.0},
    };
    // On a window's edge, so the offsets above fall where they say.
    const auto base = Clock::time_point(kLevelWindow * 1'000'000);
    for (const auto& reading : cases) {
        LevelMeter meter;
        for (const auto& [after, peak] : reading.chunks) {
            const std::vector<std::int16_t> samples = {0, peak, 0};
            meter.take(0, samples, base + after);
        }
        EXPECT_DOUBLE_EQ(meter.level(0, base + reading.read_at), reading.expected) << reading.name;
        EXPECT_DOUBLE_EQ(meter.level(1, base + reading.read_at), 0.0) << reading.name;
    }
}

TEST(LevelMeter, StreamsOnTheirOwnThreadsAreReadWhileTheyWrite) {
    LevelMeter meter;
    std::atomic<bool> done = false;
    std::vector<std::thread> writers;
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
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!(heard[0] && heard[1]) && Clock::now() < deadline) {
        for (std::size_t stream = 0; stream < LevelMeter::kStreams; ++stream) {
            const double level = meter.level(stream, Clock::now());
            const double expected = peak_of(stream) / 32768.0;
            EXPECT_TRUE(level == 0.0 || level == expected) << stream << ": " << level;
            heard.at(stream) = heard.at(stream) || level == expected;
        }
    }
    done = true;
    for (auto& writer : writers) writer.join();
    EXPECT_TRUE(heard[0] && heard[1]);
}

}  // namespace
}  // namespace kalmora::audio
