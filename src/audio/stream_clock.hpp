#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "audio/capture.hpp"
#include "audio/resampler.hpp"

namespace kalmora::audio {

// Brings one capture stream to 16 kHz and places it on the monotonic clock at the device's true
// rate. Every device clock differs from the system's, so the ratio of the resampler follows the
// stream: the instant each buffer arrives tells where its newest frame belongs, and a PI
// controller on the difference between where the output put it and that instant sets the ratio.
// Each chunk starts where the previous one ended, so the output runs at 16 000 samples per second
// of the clock without cuts or inserted zeros. Arrival is never earlier than capture, so the
// error is judged by the reads that came least late: a late read moves it only slowly, and one
// held up by a stall of ours moves nothing, as the backlog that follows it lands at its place. A
// stream that gained more than `kJump` on the clock is placed anew at once; one that stays more
// than `kJump` behind for `kBehindConfirm` (the server dropped its audio) is placed anew then, by
// its least late read. In its first seconds a stream starts where its earliest read places it,
// as an idle source delivers its first frames late.
class StreamClock {
  public:
    static constexpr double kJump = 0.5;           // seconds
    static constexpr double kBehindConfirm = 1.0;  // seconds

    explicit StreamClock(std::uint32_t device_rate);

    // Converts one buffer of mono samples at the device rate whose newest frame was captured at
    // `arrival`, as far as the caller can tell (at the latest, when the buffer arrived): appends
    // its 16 kHz samples to `out.samples` and sets `out.start`.
    void convert(std::span<const std::int16_t> input, Clock::time_point arrival, Chunk& out);

    // Input frames per output sample, now.
    double ratio() const { return resampler_.step; }

  private:
    // Seconds from where the output puts the newest frame seen after `frames` more to `arrival`.
    double error_after(std::size_t frames, Clock::time_point arrival) const;
    // Moves the output by `error` seconds: the stream lost or gained that much on the clock.
    void place_anew(double error);

    double nominal_;
    LinearResampler resampler_;
    bool started_ = false;
    Clock::time_point origin_{};  // the instant of output sample 0
    Clock::time_point first_{};   // the first read's arrival
    Clock::time_point last_{};
    std::uint64_t produced_ = 0;  // output samples so far
    double level_ = 0.0;          // the error, as the least late reads show it
    double integral_ = 0.0;
    // Since when every read placed the stream more than `kJump` behind, and the least of those.
    std::optional<Clock::time_point> behind_since_;
    double behind_least_ = 0.0;
};

}  // namespace kalmora::audio
