#include "audio/stream_clock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kalmora::audio {

namespace {

using Seconds = std::chrono::duration<double>;

// The controller settles a change of rate within a few seconds, critically damped. The error
// rises at once to a read that came earlier than expected, falls slowly towards a later one and
// hardly at all towards one that came much later: that one was held up on its way.
constexpr double kProportional = 1.4;
constexpr double kIntegral = 0.49;
constexpr double kRise = 0.05;  // seconds
constexpr double kFall = 0.5;
constexpr double kHeldUp = 0.02;
constexpr double kFallHeldUp = 10.0;
// A device more than 5 % off its nominal rate is no clock drift.
constexpr double kMaxCorrection = 0.05;
// While a stream starts, a source that was idle delivers late or drops its first frames: the
// stream starts where the earliest read of its first seconds places it.
constexpr double kStarting = 2.0;  // seconds
// Reads further apart than this were held up on our side.
constexpr double kStalled = 0.25;  // seconds
constexpr std::int64_t kNanosPerOutput = 1'000'000'000 / kRecordingRate;

}  // namespace

StreamClock::StreamClock(std::uint32_t device_rate)
    : nominal_(static_cast<double>(std::max<std::uint32_t>(device_rate, 1)) / kRecordingRate),
      resampler_(nominal_) {}

double StreamClock::error_after(std::size_t frames, Clock::time_point arrival) const {
    const double behind = resampler_.prev ? resampler_.pos / resampler_.step : 0.0;
    const double newest =
        static_cast<double>(produced_) - behind + static_cast<double>(frames) / resampler_.step;
    return Seconds(origin_ - arrival).count() + newest / kRecordingRate;
}

void StreamClock::place_anew(double error) {
    origin_ -= std::chrono::duration_cast<Clock::duration>(Seconds(error));
    level_ = 0.0;
    behind_since_.reset();
}

void StreamClock::convert(std::span<const std::int16_t> input, Clock::time_point arrival,
                          Chunk& out) {
    if (!started_) {
        started_ = true;
        first_ = arrival;
        last_ = arrival;
        origin_ = arrival - std::chrono::duration_cast<Clock::duration>(Seconds(
                                static_cast<double>(input.size()) / (nominal_ * kRecordingRate)));
    } else if (const double jump = error_after(input.size(), arrival); jump > kJump) {
        place_anew(jump);
    } else if (jump < -kJump) {
        if (!behind_since_) {
            behind_since_ = arrival;
            behind_least_ = jump;
        }
        behind_least_ = std::max(behind_least_, jump);
        if (Seconds(arrival - *behind_since_).count() >= kBehindConfirm) place_anew(behind_least_);
    } else {
        behind_since_.reset();
    }
    out.start =
        origin_ + std::chrono::nanoseconds(static_cast<std::int64_t>(produced_) * kNanosPerOutput);
    const std::size_t before = out.samples.size();
    resampler_.process(input, out.samples);
    produced_ += out.samples.size() - before;
    if (input.empty()) return;

    double error = error_after(0, arrival);
    if (error > 0.0 && Seconds(arrival - first_).count() < kStarting) {
        origin_ -= std::chrono::duration_cast<Clock::duration>(Seconds(error));
        error = 0.0;
    }
    const double dt = std::max(0.0, Seconds(arrival - last_).count());
    last_ = arrival;
    // A read after a stall of ours, and the backlog behind it, tell nothing of the device's rate.
    if (dt > kStalled || error < -kJump) return;
    const double constant = error > level_ ? kRise : error > level_ - kHeldUp ? kFall : kFallHeldUp;
    level_ += (error - level_) * std::min(1.0, dt / constant);
    integral_ = std::clamp(integral_ + level_ * dt, -kMaxCorrection / kIntegral,
                           kMaxCorrection / kIntegral);
    const double correction =
        std::clamp(kProportional * level_ + kIntegral * integral_, -kMaxCorrection, kMaxCorrection);
    resampler_.step = nominal_ * (1.0 + correction);
}

}  // namespace kalmora::audio
