#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture.hpp"
#include "audio/resampler.hpp"

namespace kalmora::audio {

// Brings one capture stream to 16 kHz and places it on the monotonic clock at the device's true
// rate. Each chunk starts where the previous one ended, so the output runs at 16 000 samples per
// second of the clock without cuts or inserted zeros, and a sound lands where its frames' count
// puts it. Its first buffer places it and goes on at once at the nominal rate; from then on a
// delay-locked loop steers the resampler's rate by where the server's captures put the newest
// frame: the part of their distance that stays corrects the rate, the rest is worked off. The loop
// starts wide, as a device up to 5 % off its nominal rate must be caught within a second, and
// narrows as the rate shows, so that the captures' unevenness hardly moves the output. A capture
// is late more often than early (a report held up, a monitor whose sink went idle), so the least
// late of the recent ones measures the loop, and once the rate is known, captures that all came
// later than a drift explains move nothing. A stream that gained more than `kJump` on the clock
// is placed anew at once; one that stays more than `kJump` behind for `kBehindConfirm` (the
// server dropped its audio) is placed anew then, by its least late capture.
class StreamClock {
  public:
    static constexpr double kJump = 0.5;           // seconds
    static constexpr double kBehindConfirm = 1.0;  // seconds

    explicit StreamClock(std::uint32_t device_rate);

    // Converts one buffer of mono samples at the device rate: appends its 16 kHz samples to
    // `out.samples` and sets `out.start`. `captured` is when the newest frame of `input` was
    // captured, where the caller has learnt it for this buffer (at the latest, when it arrived).
    void convert(std::span<const std::int16_t> input, std::optional<Clock::time_point> captured,
                 Chunk& out);

    // Whether the loop is past its first, widest seconds, which want a capture at each buffer.
    bool placed() const { return placed_; }

  private:
    // Seconds from where the output puts the newest frame seen after `frames` more to `captured`.
    double error_after(std::size_t frames, Clock::time_point captured) const;
    // Moves the output by `error` seconds: the stream lost or gained that much on the clock.
    void place_anew(double error);
    // Whether a capture put the stream more than `kJump` off the clock; places it anew when that
    // is sure.
    bool off_the_clock(Clock::time_point captured, double error);
    // One turn of the loop on the capture of the newest frame.
    void steer(Clock::time_point captured);
    // The output position of the newest frame seen, in samples.
    double newest_output() const;
    // Appends `input`'s 16 kHz samples to `out`, which starts where the output stands if empty.
    void produce(std::span<const std::int16_t> input, Chunk& out);

    double nominal_;  // device frames per output sample
    LinearResampler resampler_;
    bool started_ = false;
    Clock::time_point origin_{};  // the instant of output sample 0
    Clock::time_point first_{};   // the first buffer's capture
    std::uint64_t frames_ = 0;    // input frames so far
    std::uint64_t produced_ = 0;  // output samples so far
    bool placed_ = false;
    // A capture the loop measured: the count of frames up to the newest, and when that was
    // captured.
    struct Measure {
        std::uint64_t frames;
        Clock::time_point captured;
    };
    // The captures the loop's measure is taken from.
    static constexpr std::size_t kRecent = 8;
    std::vector<Measure> recent_;  // the last few, oldest first
    // The loop: when it last turned (seconds since the first capture), and the device's drift as
    // far as it shows.
    double steered_at_ = 0.0;
    double drift_ = 0.0;
    // Since when every capture placed the stream more than `kJump` behind, and the least of those.
    std::optional<Clock::time_point> behind_since_;
    double behind_least_ = 0.0;
};

}  // namespace kalmora::audio
