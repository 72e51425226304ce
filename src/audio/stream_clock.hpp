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
// puts it. A device plays and captures its frames back to back, so the count is exact; the
// instants a sound server gives for them are not: a monitor's audio reaches us later by up to a
// third of a fragment once its sink plays, and behind a combine sink later and later by tens of
// milliseconds, without a frame lost. So a stream is placed once, by its first seconds (their
// earliest capture, as an idle source delivers its first frames late; a device more than
// `kNominalBand` off its nominal rate follows the line of its captures from the start), and then
// stays on the line from that place at its device's rate, which the earliest captures show over
// lags of tens of seconds. Its first audio waits until its first captures show a rate. What it
// gathered off that line before the rate showed is worked off slowly. A stream that gained more
// than `kJump` on the clock is placed anew at once; one that stays more than `kJump` behind for
// `kBehindConfirm` (the server dropped its audio) is placed anew then, by its least late capture.
class StreamClock {
  public:
    static constexpr double kJump = 0.5;           // seconds
    static constexpr double kBehindConfirm = 1.0;  // seconds

    explicit StreamClock(std::uint32_t device_rate);

    // Converts one buffer of mono samples at the device rate: appends its 16 kHz samples to
    // `out.samples` and sets `out.start`; while the first captures have not shown the rate yet,
    // holds them back and appends nothing, then all of them at once. `captured` is when the newest
    // frame of `input` was captured, where the caller has learnt it for this buffer (at the latest,
    // when it arrived).
    void convert(std::span<const std::int16_t> input, std::optional<Clock::time_point> captured,
                 Chunk& out);

    // Whether the first seconds have placed the stream.
    bool placed() const { return placed_; }

    // Converts what the stream still holds back at the rate known so far, as its end does.
    void release(Chunk& out);

  private:
    // One capture: seconds since the first, and how much later than the frames' count at the
    // nominal rate puts it.
    struct Capture {
        double at;
        double late;
    };

    // Seconds from where the output puts the newest frame seen after `frames` more to `captured`.
    double error_after(std::size_t frames, Clock::time_point captured) const;
    // Where the output put the newest frame of `capture`, as a capture.
    Capture output_of(const Capture& capture, Clock::time_point captured) const;
    // Moves the output by `error` seconds: the stream lost or gained that much on the clock.
    void place_anew(double error);
    // Whether a capture put the stream more than `kJump` off the clock; places it anew when that
    // is sure.
    bool off_the_clock(Clock::time_point captured, double error);
    void start(const Capture& capture, Clock::time_point captured);
    void follow(const Capture& capture, Clock::time_point captured);
    void set_rate(double correction);
    // Appends `input`'s 16 kHz samples to `out`, which starts where the output stands if empty.
    void produce(std::span<const std::int16_t> input, Chunk& out);
    // The drift of the trend's captures, in seconds late per second, when it shows.
    std::optional<double> trend_slope();
    double starting_slope();
    // Adds `capture` to `captures` if it is the first of its bucket or earlier than the one kept;
    // whether it began a bucket.
    static bool keep_earliest(std::vector<Capture>& captures, const Capture& capture,
                              double bucket);

    double nominal_;  // device frames per output sample
    LinearResampler resampler_;
    bool started_ = false;
    Clock::time_point origin_{};     // the instant of output sample 0
    Clock::time_point first_{};      // the first buffer's capture
    std::uint64_t frames_ = 0;       // input frames so far
    std::uint64_t produced_ = 0;     // output samples so far
    std::vector<Capture> starting_;  // the captures of the first seconds
    bool placed_ = false;            // whether the first seconds are over
    // Until the first captures show the rate, their audio waits: converted at the nominal rate,
    // a device far off it would land tens of milliseconds off.
    bool holding_ = true;
    Samples held_;
    std::vector<Capture> trend_;     // the earliest capture of each bucket, oldest first
    std::optional<Capture> anchor_;  // where the stream was placed
    std::vector<double> slopes_;
    // Since when every capture placed the stream more than `kJump` behind, and the least of those.
    std::optional<Clock::time_point> behind_since_;
    double behind_least_ = 0.0;
};

}  // namespace kalmora::audio
