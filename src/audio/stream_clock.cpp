#include "audio/stream_clock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kalmora::audio {

namespace {

using Seconds = std::chrono::duration<double>;

// Captures are asked for at each buffer while the stream is this young.
constexpr double kStarting = 5.0;  // seconds
// Only the earliest capture of each span counts: a capture is seldom early, often late. Shorter
// spans while the stream is young show a device far off its rate sooner.
constexpr double kSpan = 0.5;          // seconds
constexpr double kStartingSpan = 0.1;  // seconds
// The captures the line is fitted to: long enough that a late stretch of a few seconds, or a
// monitor whose timing shifts for a while, is outweighed by the captures around it.
constexpr double kWindow = 120.0;  // seconds
// Captures closer than this tell too little of a slope; further apart, a step of a monitor's
// timing would weigh as much as drift.
constexpr double kShortestLag = 0.2;  // seconds
constexpr double kYoungLag = 1.0;     // seconds
constexpr double kLongestLag = 40.0;  // seconds
// How far the captures of a young stream lie off its line, at most, as a busy machine delivers.
constexpr double kUneven = 0.01;  // seconds
// Over some seconds a device's captures wander by up to this slope without any drift, a
// monitor's by far more: its server builds a backlog it keeps from its reports for up to 35 s,
// then empties it. A slope within the wander counts once the captures span long enough to show
// it, a monitor's twice its longest backlog, so the lowest of them lie on both sides of the middle.
constexpr double kDeviceWander = 0.0002;
constexpr double kMonitorWander = 0.0015;
constexpr double kDeviceShowsDrift = 30.0;   // seconds
constexpr double kMonitorShowsDrift = 70.0;  // seconds
constexpr double kAgree = 0.001;
// Two captures further apart than this off the line they should share lie across a step of the
// server's timing (a monitor whose sink went idle), not on a drift.
constexpr double kStep = 0.015;  // seconds
// A backlog that grows leaves a line bit by bit: some capture this soon after lies this close to
// it; a step up of the server's timing leaves it at once.
constexpr double kLeaving = 1.0;  // seconds
constexpr double kTouch = 0.005;  // seconds
// How far a fitted slope may be off a device's true drift: an old capture places the stream no
// surer than that allows.
constexpr double kDoubt = 0.0001;
// Fewer pairs give no slope: the last known one, or the nominal rate, holds until then.
constexpr std::size_t kLeastPairs = 4;
// How fast the output is steered onto the line: it works off a distance in about this time, at
// most at this pace, a pitch change nobody hears.
constexpr double kSteer = 2.0;       // seconds
constexpr double kMostSteer = 0.01;  // seconds per second
// A device more than 5 % off its nominal rate is no clock drift.
constexpr double kMaxCorrection = 0.05;

Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// The middle of `values` (the upper one of an even count); reorders them.
double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

StreamClock::StreamClock(std::uint32_t device_rate, CaptureKind kind)
    : nominal_(static_cast<double>(std::max<std::uint32_t>(device_rate, 1)) / kRecordingRate),
      wander_(kind == CaptureKind::Monitor ? kMonitorWander : kDeviceWander),
      shows_drift_(kind == CaptureKind::Monitor ? kMonitorShowsDrift : kDeviceShowsDrift),
      resampler_(nominal_) {}

double StreamClock::error_after(std::size_t frames, Clock::time_point captured) const {
    const double newest = newest_output() + static_cast<double>(frames) / resampler_.step;
    return Seconds(origin_ - captured).count() + newest / kRecordingRate;
}

void StreamClock::place_anew(double error) {
    origin_ -= to_duration(error);
    earliest_.clear();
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
    bool measured = false;
    if (!started_) {
        started_ = true;
        first_ = captured.value_or(Clock::now());
        origin_ =
            first_ - to_duration(static_cast<double>(input.size()) / (nominal_ * kRecordingRate));
        measured = true;
    } else if (captured) {
        measured = !off_the_clock(*captured, error_after(input.size(), *captured));
    }
    produce(input, out);
    frames_ += input.size();
    if (measured && !input.empty()) {
        const double at = Seconds(captured.value_or(first_) - first_).count();
        placed_ = at >= kStarting;
        follow({at, at - static_cast<double>(frames_) / (nominal_ * kRecordingRate)});
    }
}

void StreamClock::follow(const Capture& capture) {
    const double span = capture.at < kStarting ? kStartingSpan : kSpan;
    const bool new_span = earliest_.empty() ||
                          std::floor(earliest_.back().at / span) != std::floor(capture.at / span);
    if (new_span) {
        earliest_.push_back(capture);
    } else if (capture.late < earliest_.back().late) {
        earliest_.back() = capture;
    }
    std::erase_if(earliest_, [&](const Capture& each) { return capture.at - each.at > kWindow; });
    // Fitted once a span, which is often enough to follow any drift.
    if (new_span || !line_) line_ = fit();
    // Where the line puts the newest frame, and how far the output is from it.
    const double counted = static_cast<double>(frames_) / (nominal_ * kRecordingRate);
    const double on_line = (counted + line_->place) / (1.0 - line_->drift);
    const double output = Seconds(origin_ - first_).count() + newest_output() / kRecordingRate;
    const double steer = std::clamp((output - on_line) / kSteer, -kMostSteer, kMostSteer);
    resampler_.step =
        nominal_ * (1.0 + std::clamp(steer - line_->drift, -kMaxCorrection, kMaxCorrection));
}

// Theil and Sen's slope: the median of the slopes between pairs of captures `kShortestLag` to
// `kLongestLag` apart; until the stream is placed, at least half the captures' span (up to
// `kYoungLag`) apart, as one late capture among the first few would tilt half the pairs of its
// neighbours. Once the stream is placed, a pair that lies more than `kStep` off the slope
// known so far straddles a step of the server's timing and is left out, so a step tilts nothing.
// Within the wander of the nominal rate only the line underneath the captures tells a drift. The
// place: the second least late capture off that slope, as now and then one comes early (a source
// that claims a latency it lacks), an old one counted as later by what the slope may be off since.
StreamClock::Line StreamClock::fit() {
    Line line{0.0, line_ ? line_->drift : 0.0};
    slopes_.clear();
    const double span = earliest_.back().at - earliest_.front().at;
    const double shortest = placed_ ? kShortestLag : std::clamp(span / 2, kShortestLag, kYoungLag);
    for (std::size_t i = 0; i < earliest_.size(); ++i) {
        for (std::size_t j = i + 1; j < earliest_.size(); ++j) {
            const double lag = earliest_[j].at - earliest_[i].at;
            if (lag > kLongestLag) break;
            if (lag < shortest) continue;
            const double rise = earliest_[j].late - earliest_[i].late;
            // A drift within the wander may not be known yet: it must not read as a step.
            if (placed_ && std::abs(rise - line.drift * lag) > kStep + wander_ * lag) continue;
            slopes_.push_back(rise / lag);
        }
    }
    if (slopes_.size() >= kLeastPairs) {
        const double slope = median(slopes_);
        const double before = line.drift;
        // Over the first second or two the captures' unevenness alone tilts the pairs by more
        // than the wander: a slope counts as a device's drift only beyond what it can put there.
        const double band = std::max(wander_, kUneven / std::max(span, kShortestLag));
        // Once the captures span long enough, the line underneath them holds where it agrees
        // with the pairs: a growing backlog tilts the pairs, not that line.
        const std::optional<double> underneath = slope_underneath();
        if (underneath && std::abs(*underneath - slope) <= kAgree) {
            line.drift = *underneath;
        } else if (std::abs(slope) > band) {
            line.drift = slope;
        } else if (underneath && std::abs(before) <= wander_) {
            // Across a wander of the server's timing the line underneath may tilt, while the
            // pairs of every lag still show no slope: the one they agreed on before holds.
            line.drift = before;
        } else {
            line.drift = 0.0;
        }
        line.drift = std::clamp(line.drift, -kMaxCorrection, kMaxCorrection);
    }
    // An older capture places the stream less surely: the slope is known to `kDoubt` at best.
    const double now = earliest_.back().at;
    const auto doubted = [&](const Capture& each) {
        return each.late - line.drift * each.at + kDoubt * (now - each.at);
    };
    const Capture* least = &earliest_.front();
    const Capture* second = least;
    for (const Capture& each : earliest_) {
        if (doubted(each) < doubted(*least)) {
            second = least;
            least = &each;
        } else if (second == least || doubted(each) < doubted(*second)) {
            second = &each;
        }
    }
    line.place = second->late - line.drift * second->at;
    return line;
}

// What makes a capture late (a report held up, a backlog the server keeps from its reports)
// only ever adds, and a monitor's backlog grows for half a minute before it empties, so a slope
// within the wander is that of the line under all the captures that lies highest at their mean
// instant: the edge of their lower hull above it. A line that bridges a step up of the server's
// timing, which the captures leave at once, does not count.
std::optional<double> StreamClock::slope_underneath() {
    if (earliest_.back().at - earliest_.front().at < shows_drift_) return std::nullopt;
    hull_.clear();
    double sum = 0.0;
    for (std::size_t i = 0; i < earliest_.size(); ++i) {
        const Capture& each = earliest_[i];
        sum += each.at;
        while (hull_.size() >= 2) {
            const Capture& a = earliest_[hull_[hull_.size() - 2]];
            const Capture& b = earliest_[hull_.back()];
            // Keeps `b` if it lies below the line from `a` to `each`.
            if ((b.at - a.at) * (each.late - a.late) - (b.late - a.late) * (each.at - a.at) > 0)
                break;
            hull_.pop_back();
        }
        hull_.push_back(i);
    }
    const double mean = sum / static_cast<double>(earliest_.size());
    std::size_t edge = 0;
    while (edge + 2 < hull_.size() && earliest_[hull_[edge + 1]].at < mean) ++edge;
    const Capture& from = earliest_[hull_[edge]];
    const Capture& to = earliest_[hull_[edge + 1]];
    const double slope = (to.late - from.late) / (to.at - from.at);
    // A backlog grows from the line bit by bit; a step leaves it at once.
    for (std::size_t i = hull_[edge] + 1; earliest_[i].at - from.at <= kLeaving; ++i) {
        if (earliest_[i].late - from.late - slope * (earliest_[i].at - from.at) <= kTouch)
            return slope;
    }
    return std::nullopt;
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
