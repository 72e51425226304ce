#include "audio/stream_clock.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>

namespace kalmora::audio {

namespace {

using Seconds = std::chrono::duration<double>;

// The loop's bandwidth (radians per second, critically damped): at its widest while the first
// seconds show the rate, then narrower by the second, down to the narrowest from about the 75th
// second on.
constexpr double kWidest = 1.0;
constexpr double kNarrowing = 4.0;  // seconds
constexpr double kNarrowest = 0.05;
// How far a drift puts a stream before the loop locks.
constexpr double kLockRange = 0.02;  // seconds
// Captures are asked for at each buffer while the loop is this young.
constexpr double kStarting = 5.0;  // seconds
// A turn that follows a long silence of the captures moves the output at most half the way.
constexpr double kMostTurn = 0.5;
// A device more than 5 % off its nominal rate is no clock drift.
constexpr double kMaxCorrection = 0.05;

Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

}  // namespace

StreamClock::StreamClock(std::uint32_t device_rate)
    : nominal_(static_cast<double>(std::max<std::uint32_t>(device_rate, 1)) / kRecordingRate),
      resampler_(nominal_) {}

double StreamClock::error_after(std::size_t frames, Clock::time_point captured) const {
    const double newest = newest_output() + static_cast<double>(frames) / resampler_.step;
    return Seconds(origin_ - captured).count() + newest / kRecordingRate;
}

void StreamClock::place_anew(double error) {
    origin_ -= to_duration(error);
    recent_.clear();
    behind_since_.reset();
}

bool StreamClock::off_the_clock(Clock::time_point captured, double error) {
    if (error > kJump) {
        place_anew(error);
        return true;
    }
    if (error >= -kJump) {
        behind_since_.reset();
        return false;
    }
    if (!behind_since_) {
        behind_since_ = captured;
        behind_least_ = error;
    }
    behind_least_ = std::max(behind_least_, error);
    if (Seconds(captured - *behind_since_).count() >= kBehindConfirm) place_anew(behind_least_);
    return true;
}

void StreamClock::convert(std::span<const std::int16_t> input,
                          std::optional<Clock::time_point> captured, Chunk& out) {
    // The first buffer may hold what the source gathered before the stream ran: it only places.
    bool measured = false;
    if (!started_) {
        started_ = true;
        first_ = captured.value_or(Clock::now());
        origin_ =
            first_ - to_duration(static_cast<double>(input.size()) / (nominal_ * kRecordingRate));
    } else if (captured) {
        measured = !off_the_clock(*captured, error_after(input.size(), *captured));
    }
    produce(input, out);
    frames_ += input.size();
    // The place is a capture too: a late one right after it moves nothing.
    if (recent_.empty() && !input.empty()) recent_.push_back({frames_, first_});
    if (measured && !input.empty()) steer(*captured);
}

void StreamClock::steer(Clock::time_point captured) {
    const double at = Seconds(captured - first_).count();
    const double since = std::max(at - steered_at_, 0.0);
    steered_at_ = std::max(at, steered_at_);
    placed_ = at >= kStarting;
    const double newest = newest_output();
    if (recent_.size() == kRecent) recent_.erase(recent_.begin());
    recent_.push_back({frames_, captured});
    double width = std::max(kWidest / (1.0 + at / kNarrowing), kNarrowest);
    if (since > 0.0) width = std::min(width, kMostTurn / since);
    // Each recent capture tells where the newest frame was captured, at the rate the loop knows
    // by now, the less surely the older it is while the rate is still unknown. A capture is late
    // more often than not, so the least late of them is the loop's measure; but now and then one
    // is early (a source that claims a latency it lacks, a backlog read at once), and one more
    // than `kLockRange` ahead of all others counts only once another confirms it.
    const double frame_seconds = 1.0 / (nominal_ * kRecordingRate * (1.0 + drift_));
    const double unsure = placed_ ? 0.0 : kMaxCorrection * width / kWidest;
    std::array<double, kRecent> errors{};
    for (std::size_t i = 0; i < recent_.size(); ++i) {
        const Measure& each = recent_[i];
        const auto newest_captured =
            each.captured + to_duration(static_cast<double>(frames_ - each.frames) * frame_seconds);
        errors[i] = Seconds(origin_ - newest_captured).count() + newest / kRecordingRate -
                    unsure * Seconds(captured - each.captured).count();
    }
    const auto end = errors.begin() + static_cast<std::ptrdiff_t>(recent_.size());
    std::sort(errors.begin(), end, std::greater<>());
    const double phase =
        recent_.size() > 1 && errors[0] - errors[1] > kLockRange ? errors[1] : errors[0];
    // Once the rate is known, captures all later by more than a drift would put them are a
    // monitor whose sink went idle, which then hands on its audio later without a frame lost.
    if (placed_ && phase < -kLockRange) return;
    // What lies further off than a drift puts a stream before the loop locks is a place, not a
    // rate (a first buffer that held audio gathered earlier): it is worked off without tilting
    // the rate.
    if (std::abs(phase) <= kLockRange) {
        drift_ =
            std::clamp(drift_ + width * width * phase * since, -kMaxCorrection, kMaxCorrection);
    }
    resampler_.step = nominal_ * (1.0 + std::clamp(drift_ + 2.0 * width * phase, -kMaxCorrection,
                                                   kMaxCorrection));
}

double StreamClock::newest_output() const {
    const double behind = resampler_.prev ? resampler_.pos / resampler_.step : 0.0;
    return static_cast<double>(produced_) - behind;
}

void StreamClock::produce(std::span<const std::int16_t> input, Chunk& out) {
    if (out.samples.empty()) {
        out.start = origin_ + std::chrono::nanoseconds(static_cast<std::int64_t>(produced_) *
                                                       kNanosPerSample);
    }
    const std::size_t before = out.samples.size();
    resampler_.process(input, out.samples);
    produced_ += out.samples.size() - before;
}

}  // namespace kalmora::audio
