#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture.hpp"
#include "audio/resampler.hpp"

namespace kalmora::audio {

// What a stream records: a device, whose captures keep to its clock, or a sink's monitor, whose
// captures fall behind by 0.07-0.14 % for half a minute as its server builds a backlog it keeps
// from its reports, then empties it.
enum class CaptureKind { Device, Monitor };

// Brings one capture stream to 16 kHz and places it on the monotonic clock at the device's true
// rate. Each chunk starts where the previous one ended, so the output runs at 16 000 samples per
// second of the clock without cuts or inserted zeros, and a sound lands where its frames' count
// puts it. Its first buffer places it and goes on at once at the nominal rate. A device plays and
// captures its frames back to back, so its captures lie on a line whose slope is its drift; the
// instants a sound server gives for them are late more often than early (a report held up, a
// monitor whose sink starts to play). So the line is fitted to the earliest capture of each short
// span over the last minutes: its slope by a median of pairs, which holds while a third of them
// came late together and leaves out pairs across a step of the server's timing, or, once they
// span long enough, by the line underneath them all, which a growing backlog does not tilt; its
// place by the least late captures. The output is steered onto that line, a larger distance worked
// off at a bounded pace, so it moves neither by one capture nor with a burst of late ones. A stream
// that gained more than `kJump` on the clock is placed anew at once; one that stays more than
// `kJump` behind for `kBehindConfirm` (the server dropped its audio) is placed anew then, by its
// least late capture.
class StreamClock {
  public:
    static constexpr double kJump = 0.5;           // seconds
    static constexpr double kBehindConfirm = 1.0;  // seconds

    StreamClock(std::uint32_t device_rate, CaptureKind kind);

    // Converts one buffer of mono samples at the device rate: appends its 16 kHz samples to
    // `out.samples` and sets `out.start`. `captured` is when the newest frame of `input` was
    // captured, where the caller has learnt it for this buffer (at the latest, when it arrived).
    void convert(std::span<const std::int16_t> input, std::optional<Clock::time_point> captured,
                 Chunk& out);

    // Whether it wants a capture at each buffer: in its first seconds, and while its captures
    // show it behind, so that a loss is placed anew as soon as it is sure.
    bool wants_every_capture() const { return !placed_ || behind_since_.has_value(); }

  private:
    // One capture: seconds since the first, and how much later than the frames' count at the
    // nominal rate puts it.
    struct Capture {
        double at;
        double late;
    };
    // Where the captures put the stream: `late` = `place` + `drift` × `at`.
    struct Line {
        double place = 0.0;
        double drift = 0.0;
    };

    // Seconds from where the output puts the newest frame seen after `frames` more to `captured`.
    double error_after(std::size_t frames, Clock::time_point captured) const;
    // Moves the output by `error` seconds: the stream lost or gained that much on the clock.
    void place_anew(double error);
    // Whether a capture put the stream more than `kJump` off the clock; places it anew when that
    // is sure.
    bool off_the_clock(Clock::time_point captured, double error);
    // Takes a capture into the line and steers the output towards it.
    void follow(const Capture& capture);
    Line fit();
    // The slope of the line underneath the captures, once they span long enough to show it.
    std::optional<double> slope_underneath();
    // The output position of the newest frame seen, in samples.
    double newest_output() const;
    // Appends `input`'s 16 kHz samples to `out`, which starts where the output stands if empty.
    void produce(std::span<const std::int16_t> input, Chunk& out);

    double nominal_;      // device frames per output sample
    double wander_;       // a slope the captures may show without any drift
    double shows_drift_;  // seconds of captures that show a drift within the wander
    LinearResampler resampler_;
    bool started_ = false;
    Clock::time_point origin_{};  // the instant of output sample 0
    Clock::time_point first_{};   // the first buffer's capture
    std::uint64_t frames_ = 0;    // input frames so far
    std::uint64_t produced_ = 0;  // output samples so far
    bool placed_ = false;
    std::vector<Capture> earliest_;  // the earliest capture of each span, oldest first
    std::optional<Line> line_;       // the line of the captures, once they show one
    // The fit's scratch, kept to spare an allocation a second.
    std::vector<double> slopes_;
    std::vector<std::size_t> hull_;
    // Since when every capture placed the stream more than `kJump` behind, and the least of those.
    std::optional<Clock::time_point> behind_since_;
    double behind_least_ = 0.0;
};

}  // namespace kalmora::audio
