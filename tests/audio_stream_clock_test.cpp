#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/stream_clock.hpp"

namespace kalmora::audio {
namespace {

using Seconds = std::chrono::duration<double>;

// The input is a ramp, so each output sample tells which input position it was taken from.
constexpr int kRampPeriod = 30'000;
std::int16_t ramp(std::uint64_t frame) {
    return static_cast<std::int16_t>(static_cast<int>(frame % kRampPeriod) - kRampPeriod / 2);
}

struct Device {
    std::uint32_t nominal_rate;
    double speed;  // of its clock against the system's
    double fragment_seconds;
    double late_every;  // one read in this many comes late by `late_seconds`
    double late_seconds;
    double one_late_seconds = 0;  // read `one_late_read` comes this much late
    // The reader stalls this long once, at `stall_at`, then works off the backlog a fragment a
    // read, a millisecond apart, as a process woken after a stop does; as a stream that asks for
    // the capture once a second, it knows only the first of them.
    double stall_at = 0;
    double stall_seconds = 0;
    // From `later_at` on every read comes `later_seconds` later, as a monitor's do once its sink
    // went idle, without a frame lost.
    double later_at = 0;
    double later_seconds = 0;
    std::size_t one_late_read = 0;
    CaptureKind kind = CaptureKind::Device;
    // A backlog the server keeps from its reports: every read comes later by this share of the
    // time since the stream opened or the backlog last emptied, which it does every
    // `backlog_period`, as a PulseAudio monitor's does.
    double backlog_growth = 0;
    double backlog_period = 1e9;
};

struct Placement {
    std::size_t first_samples = 0;  // of the first buffer
    double worst_ms = 0;            // over the whole run
    double worst_settled_ms = 0;    // after the first minute
    double worst_seam_us = 0;       // between one chunk's end and the next one's start
    std::uint64_t samples = 0;
    double seconds = 0;
};

// Delivers `seconds` of the device's frames in reads as a sound server would: each fragment when
// it is complete, a little later, now and then much later (the reader then takes everything that
// is complete). Compares where each output sample lands with the instant its input was captured.
Placement run(const Device& device, double seconds) {
    StreamClock clock(device.nominal_rate, device.kind);
    const double rate = device.nominal_rate * device.speed;
    const auto fragment = static_cast<std::uint64_t>(device.fragment_seconds * rate);
    const Clock::time_point t0{std::chrono::hours(1)};
    const auto at = [&](double s) {
        return t0 + std::chrono::duration_cast<Clock::duration>(Seconds(s));
    };
    std::mt19937 random(7);
    std::exponential_distribution<double> jitter(1.0 / 0.002);
    std::uniform_real_distribution<double> chance(0.0, 1.0);

    Placement result;
    std::uint64_t frames = 0;
    std::size_t reads = 0;
    double last_position = 0.0;
    std::optional<Clock::time_point> expected_start;
    std::optional<Clock::time_point> counted_from;
    std::vector<std::int16_t> input;
    Chunk chunk;
    bool stalled = false;
    std::optional<double> draining;
    double stalled_until = 0;
    while (static_cast<double>(frames) / rate < seconds) {
        double read_at = static_cast<double>(frames + fragment) / rate + jitter(random);
        if (chance(random) * device.late_every < 1.0) read_at += device.late_seconds;
        if (reads++ == device.one_late_read) read_at += device.one_late_seconds;
        if (device.later_seconds > 0 && read_at >= device.later_at) read_at += device.later_seconds;
        read_at += device.backlog_growth * std::fmod(read_at, device.backlog_period);
        if (device.stall_seconds > 0 && !stalled && read_at >= device.stall_at) {
            stalled = true;
            draining = read_at + device.stall_seconds;
            stalled_until = *draining;
        }
        std::size_t most = SIZE_MAX;
        bool known = true;
        if (draining) {
            known = *draining == stalled_until;
            read_at = *draining;
            *draining += 0.001;
            most = fragment;
            if (static_cast<double>(frames + 2 * fragment) / rate > read_at) draining.reset();
        }
        input.clear();
        while (static_cast<double>(frames + fragment) / rate <= read_at && input.size() < most) {
            for (std::uint64_t i = 0; i < fragment; ++i) input.push_back(ramp(frames + i));
            frames += fragment;
        }
        chunk.samples.clear();
        clock.convert(input, known ? std::optional(at(read_at)) : std::nullopt, chunk);
        if (!expected_start) result.first_samples = chunk.samples.size();
        if (expected_start) {
            result.worst_seam_us = std::max(
                result.worst_seam_us,
                std::abs(std::chrono::duration<double, std::micro>(chunk.start - *expected_start)
                             .count()));
        }
        expected_start = chunk.end();
        for (std::size_t j = 0; j < chunk.samples.size(); ++j) {
            // The ramp's turn nearest to the position judged before; a sample interpolated
            // across the ramp's step back lies far from it and tells nothing.
            const double base = chunk.samples[j] + kRampPeriod / 2.0;
            const double turns = std::round((last_position - base) / kRampPeriod);
            const double position = base + turns * kRampPeriod;
            if (std::abs(position - last_position) > 10.0) continue;
            last_position = position;
            const double placed =
                Seconds(chunk.start - t0).count() + static_cast<double>(j) / kRecordingRate;
            const double error_ms = (placed - position / rate) * 1000.0;
            result.worst_ms = std::max(result.worst_ms, std::abs(error_ms));
            if (placed > 60.0)
                result.worst_settled_ms = std::max(result.worst_settled_ms, std::abs(error_ms));
        }
        if (Seconds(chunk.start - t0).count() > 3.0) {
            if (!counted_from) counted_from = chunk.start;
            result.samples += chunk.samples.size();
        }
    }
    result.seconds = Seconds(*expected_start - *counted_from).count();
    return result;
}

TEST(StreamClock, FollowsTheDeviceClockWithoutSeamsAndWithABoundedError) {
    struct Case {
        Device device;
        double worst_ms;          // bound over the whole run
        double worst_settled_ms;  // bound after the first minute
    };
    // Every device is caught before its drift puts it 10 ms off, and holds within a
    // millisecond from the first minute on, even while reads now and then come late.
    const std::vector<Case> cases{
        {{48'000, 1.0, 0.1, 50, 0.08}, 5, 1},
        {{48'000, 0.98, 0.1, 50, 0.08}, 20, 1},
        {{48'000, 1.02, 0.1, 50, 0.08}, 20, 1},
        {{48'000, 0.96, 0.2, 20, 0.005}, 30, 1},
        {{48'000, 1.04, 0.02, 20, 0.006}, 30, 1},
        {{48'000, 0.99, 0.2, 20, 0.15}, 20, 1},
        {{44'100, 1.01, 0.01, 10, 0.05}, 20, 1},
        {{48'000, 0.995, 0.2, 20, 0.15}, 10, 1},
        {{48'000, 1.005, 0.02, 30, 0.1}, 10, 1},
        {{48'000, 0.997, 0.2, 20, 0.15}, 10, 1},
        {{16'000, 1.003, 0.02, 30, 0.1}, 10, 1},
        {{48'000, 1.0003, 0.2, 20, 0.15}, 10, 1},
        {{44'100, 0.9997, 0.01, 10, 0.05}, 10, 1},
        {{48'000, 0.99985, 0.2, 20, 0.15}, 10, 1},
        {{48'000, 1.00015, 0.2, 20, 0.15}, 10, 1},
        {{48'000, 0.9999, 0.2, 20, 0.15}, 10, 1},
        // Just within and just beyond what a device's timing (0.02 %) and a monitor's (0.15 %)
        // may wander by: within it, a drift tells only once the captures span 30 s (a monitor's
        // 70 s).
        {{48'000, 0.99981, 0.2, 20, 0.15}, 10, 1},
        {{48'000, 1.00021, 0.02, 30, 0.1}, 10, 1},
        {{48'000, 0.9986, 0.2, 20, 0.15}, 10, 1},
        {{48'000, 1.0016, 0.02, 30, 0.1}, 10, 1},
        {{48'000, 0.9986, 0.2, 20, 0.15, 0, 0, 0, 0, 0, 0, CaptureKind::Monitor}, 100, 100},
        {{48'000, 1.0014, 0.02, 30, 0.1, 0, 0, 0, 0, 0, 0, CaptureKind::Monitor}, 100, 100},
        {{48'000, 0.9984, 0.2, 20, 0.15, 0, 0, 0, 0, 0, 0, CaptureKind::Monitor}, 10, 1},
        {{48'000, 1.0016, 0.02, 30, 0.1, 0, 0, 0, 0, 0, 0, CaptureKind::Monitor}, 10, 1},
        // An idle source delivers its first frames late: worked off, not jumped over.
        {{48'000, 1.0, 0.2, 1e9, 0, 0.1}, 110, 1},
        // One of a young stream's first four captures late: half their pairs tilt, the stream
        // does not.
        {{48'000, 1.0, 0.2, 1e9, 0, 0.08, 0, 0, 0, 0, 2}, 5, 1},
        // Our process stopped for 3 s: the backlog lands where it was captured.
        {{48'000, 1.0, 0.02, 1e9, 0, 0, 30, 3}, 5, 1},
        {{48'000, 0.99, 0.2, 1e9, 0, 0, 90, 3}, 20, 1},
        // A monitor whose sink went idle: its captures, later by far more than a drift puts them,
        // say nothing of its drift and little new about the place.
        {{48'000, 1.0, 0.2, 1e9, 0, 0, 0, 0, 30, 0.085, 0, CaptureKind::Monitor}, 5, 2},
        {{48'000, 0.997, 0.2, 1e9, 0, 0, 0, 0, 30, 0.085, 0, CaptureKind::Monitor}, 10, 1},
        // Steps just within and just beyond the 15 ms a pair may lie off the known slope: pairs
        // across so small a step still count and tilt the slope a little.
        {{48'000, 0.997, 0.2, 1e9, 0, 0, 0, 0, 30, 0.014, 0, CaptureKind::Monitor}, 10, 10},
        {{48'000, 0.997, 0.2, 1e9, 0, 0, 0, 0, 30, 0.016, 0, CaptureKind::Monitor}, 10, 10},
        // A monitor's hidden backlog grows by 0.07-0.09 % for 20-35 s, then empties: a slope of
        // its captures that is no drift. Beside a drift within the wander, that drift shows only
        // after 70 s; beside one that puts the captures beyond it, the backlog adds to it until
        // then.
        {{48'000, 1.0, 0.2, 1e9, 0, 0, 0, 0, 0, 0, 0, CaptureKind::Monitor, 0.0009, 26}, 5, 2},
        {{48'000, 1.0, 0.2, 20, 0.15, 0, 0, 0, 0, 0, 0, CaptureKind::Monitor, 0.0007, 34}, 5, 2},
        {{48'000, 1.0005, 0.2, 1e9, 0, 0, 0, 0, 0, 0, 0, CaptureKind::Monitor, 0.0007, 20}, 15, 15},
        {{48'000, 0.999, 0.2, 20, 0.15, 0, 0, 0, 0, 0, 0, CaptureKind::Monitor, 0.0007, 35},
         30,
         25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.device.nominal_rate << " Hz at " << c.device.speed
                                        << ", fragments of " << c.device.fragment_seconds << " s");
        const Placement placement = run(c.device, 120.0);
        std::printf("%u Hz at %.4f: worst %.2f ms, after a minute %.2f ms\n", c.device.nominal_rate,
                    c.device.speed, placement.worst_ms, placement.worst_settled_ms);
        // The first buffer's audio goes on at once.
        EXPECT_GT(placement.first_samples, 0u);
        EXPECT_LE(placement.worst_ms, c.worst_ms);
        EXPECT_LE(placement.worst_settled_ms, c.worst_settled_ms);
        // Each chunk starts where the one before it ended.
        EXPECT_LE(placement.worst_seam_us, 1.0);
        // 16 000 samples per second of the clock, once started.
        EXPECT_NEAR(static_cast<double>(placement.samples) / placement.seconds, 16'000.0, 1.0);
    }
}

}  // namespace
}  // namespace kalmora::audio
