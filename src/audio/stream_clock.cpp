#include "audio/stream_clock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kalmora::audio {

namespace {

using Seconds = std::chrono::duration<double>;

// The first seconds place the stream and tell its rate.
constexpr double kStarting = 2.0;  // seconds
// Within this of the nominal rate the first seconds cannot tell a device's drift from the
// unevenness of its captures: such a stream starts at the nominal rate.
constexpr double kNominalBand = 0.005;
// Only the earliest capture of each bucket counts: a capture is never early, only late.
constexpr double kStartingBucket = 0.25;  // seconds
// Fewer buckets give no rate: one capture held up would tilt it.
constexpr std::size_t kLeastForSlope = 5;
constexpr double kBucket = 2.0;    // seconds
constexpr double kWindow = 600.0;  // seconds of trend kept
// Captures compared across less than this would take a monitor's slow shifts for drift.
constexpr double kShortestLag = 20.0;  // seconds
constexpr double kLongestLag = 120.0;  // seconds
constexpr std::size_t kLeastPairs = 20;
// What the stream gathered off its line before the trend showed its rate is worked off this
// slowly, at most this fast (seconds per second).
constexpr double kSettle = 50.0;  // seconds
constexpr double kMostPhaseRate = 0.0002;
// A device more than 5 % off its nominal rate is no clock drift.
constexpr double kMaxCorrection = 0.05;

Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// The correction of the rate that the first seconds' drift calls for.
double starting_correction(double slope) {
    return std::abs(slope) > kNominalBand ? -slope : 0.0;
}

// The middle of `values` (the upper one of an even count); reorders them.
double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

StreamClock::StreamClock(std::uint32_t device_rate)
    : nominal_(static_cast<double>(std::max<std::uint32_t>(device_rate, 1)) / kRecordingRate),
      resampler_(nominal_) {}

double StreamClock::error_after(std::size_t frames, Clock::time_point captured) const {
    const double behind = resampler_.prev ? resampler_.pos / resampler_.step : 0.0;
    const double newest = static_cast<double>(produced_) - behind +
                          static_cast<double>(held_.size() + frames) / resampler_.step;
    return Seconds(origin_ - captured).count() + newest / kRecordingRate;
}

StreamClock::Capture StreamClock::output_of(const Capture& capture,
                                            Clock::time_point captured) const {
    const double error = error_after(0, captured);
    return {capture.at + error, capture.late + error};
}

void StreamClock::place_anew(double error) {
    origin_ -= to_duration(error);
    behind_since_.reset();
    starting_.clear();
    trend_.clear();
    anchor_.reset();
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

void StreamClock::set_rate(double correction) {
    resampler_.step = nominal_ * (1.0 + std::clamp(correction, -kMaxCorrection, kMaxCorrection));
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
    const bool was_holding = holding_;
    // While it holds the audio back, the chunk only tells where the stream stands.
    if (was_holding) held_.insert(held_.end(), input.begin(), input.end());
    produce(was_holding ? std::span<const std::int16_t>() : input, out);
    frames_ += input.size();
    if (measured && !input.empty()) {
        const Clock::time_point when = captured.value_or(first_);
        const double at = Seconds(when - first_).count();
        const Capture capture{at, at - static_cast<double>(frames_) / (nominal_ * kRecordingRate)};
        if (placed_) {
            follow(capture, when);
        } else {
            start(capture, when);
        }
    }
    // Never longer than the first seconds, whatever the captures say.
    if (was_holding &&
        (!holding_ || static_cast<double>(frames_) >= kStarting * nominal_ * kRecordingRate)) {
        release(out);
    }
}

void StreamClock::release(Chunk& out) {
    holding_ = false;
    produce(held_, out);
    held_.clear();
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

// Theil and Sen's estimate: the median of the slopes between pairs of the trend's captures that
// lie `kShortestLag` to `kLongestLag` apart; none from fewer than `kLeastPairs`, as one bucket
// whose captures all came late would tilt it.
std::optional<double> StreamClock::trend_slope() {
    slopes_.clear();
    for (std::size_t i = 0; i < trend_.size(); ++i) {
        for (std::size_t j = i + 1; j < trend_.size(); ++j) {
            const double lag = trend_[j].at - trend_[i].at;
            if (lag > kLongestLag) break;
            if (lag >= kShortestLag) slopes_.push_back((trend_[j].late - trend_[i].late) / lag);
        }
    }
    if (slopes_.size() < kLeastPairs) return std::nullopt;
    return median(slopes_);
}

bool StreamClock::keep_earliest(std::vector<Capture>& captures, const Capture& capture,
                                double bucket) {
    if (!captures.empty() &&
        std::floor(captures.back().at / bucket) == std::floor(capture.at / bucket)) {
        if (capture.late < captures.back().late) captures.back() = capture;
        return false;
    }
    captures.push_back(capture);
    return true;
}

// Siegel's repeated median: for each capture the median slope to the others, and the median of
// those. Unlike the median of all pairs, it holds while a third of the captures jumped together.
double StreamClock::starting_slope() {
    if (starting_.size() < kLeastForSlope) return 0.0;
    std::vector<double> per_capture;
    per_capture.reserve(starting_.size());
    for (std::size_t i = 0; i < starting_.size(); ++i) {
        slopes_.clear();
        for (std::size_t j = 0; j < starting_.size(); ++j) {
            if (j != i && starting_[j].at != starting_[i].at)
                slopes_.push_back((starting_[j].late - starting_[i].late) /
                                  (starting_[j].at - starting_[i].at));
        }
        if (!slopes_.empty()) per_capture.push_back(median(slopes_));
    }
    return per_capture.empty() ? 0.0 : median(per_capture);
}

void StreamClock::start(const Capture& capture, Clock::time_point captured) {
    const bool over = capture.at >= kStarting;
    if (!over) keep_earliest(starting_, capture, kStartingBucket);
    const double slope = starting_slope();
    const double correction = starting_correction(slope);
    set_rate(correction);
    if (correction == 0.0) {
        // An idle source delivers its first frames late: the earliest capture places the start.
        if (const double error = error_after(0, captured); !over && error > 0.0)
            origin_ -= to_duration(error);
    } else {
        // A device far off its nominal rate follows the line its earliest captures lie on.
        double lowest = capture.late - slope * capture.at;
        for (const Capture& each : starting_)
            lowest = std::min(lowest, each.late - slope * each.at);
        origin_ -=
            to_duration(error_after(0, captured) + capture.late - (lowest + slope * capture.at));
    }
    // The rate the first captures show is the one their audio is converted at.
    if (starting_.size() >= kLeastForSlope || over) holding_ = false;
    if (!over) return;
    starting_.clear();
    placed_ = true;
    anchor_ = output_of(capture, captured);
}

void StreamClock::follow(const Capture& capture, Clock::time_point captured) {
    const Capture output = output_of(capture, captured);
    if (!anchor_) anchor_ = output;
    if (!keep_earliest(trend_, capture, kBucket)) return;
    std::erase_if(trend_, [&](const Capture& each) { return capture.at - each.at > kWindow; });
    // The stream stays on the line from where it was placed at the trend's rate: its captures
    // tell the rate, but where they lie tells nothing more.
    const auto trend = trend_slope();
    if (!trend) return;
    const double slope = *trend;
    const double off_the_line = output.late - (anchor_->late + slope * (output.at - anchor_->at));
    set_rate(-slope + std::clamp(off_the_line / kSettle, -kMostPhaseRate, kMostPhaseRate));
}

}  // namespace kalmora::audio
