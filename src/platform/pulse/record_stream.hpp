#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <pulse/pulseaudio.h>

#include "audio/capture.hpp"
#include "audio/stream_clock.hpp"
#include "audio/writer.hpp"
#include "base/error.hpp"
#include "platform/pulse/connection.hpp"

namespace kalmora::pulse {

// Interleaved 32-bit float frames of `channels` samples to mono 16-bit: each frame's samples
// summed from -0.0 and divided by the channel count (also for a short last frame), clamped to
// [-1, 1], scaled by 32767 and truncated; NaN counts as silence. `bytes` need not be aligned.
void downmix_f32(std::span<const std::byte> bytes, unsigned channels, audio::Samples& out);

// Hands chunks to an outlet from the main-loop thread. A chunk without room is dropped (the
// writer sees the gap its position leaves); drops are logged with their totals at most once a
// second. A closed outlet is no drop: its reader has ended.
class ChunkPort {
  public:
    ChunkPort(audio::ChunkOutlet outlet, std::string_view target, std::string_view drop_event);
    // Logs the totals that the rate limit held back.
    ~ChunkPort();
    ChunkPort(const ChunkPort&) = delete;
    ChunkPort& operator=(const ChunkPort&) = delete;

    void offer(audio::Chunk&& chunk);

  private:
    void report();

    audio::ChunkOutlet outlet_;
    std::string_view target_;
    std::string_view drop_event_;
    std::uint64_t dropped_chunks_ = 0;
    std::uint64_t dropped_samples_ = 0;
    std::uint64_t reported_chunks_ = 0;
    std::chrono::steady_clock::time_point last_report_{};
};

// How late a capture stream may deliver: the server is asked to keep the source's latency near
// this, so a stop waits at most this long for the audio up to its instant, and a killed process
// loses about this much, what the server still held. Each fragment wakes the server and us: at
// 20 ms a recording cost five times as much.
inline constexpr std::chrono::milliseconds kCaptureLatency{200};

// What the server keeps of a stream that is not read (a stalled process), in bytes: the most
// PulseAudio and PipeWire keep. A stall shorter than that loses nothing; on a longer one PulseAudio
// drops what did not fit and PipeWire all but the newest fragment.
inline constexpr std::uint32_t kServerHoldsBytes = 4 * 1024 * 1024;
// It covers the writer's wait for late audio with a margin, for one channel of float at up to
// 48 kHz (21.8 s there).
static_assert(kServerHoldsBytes / (48'000 * sizeof(float)) >=
              std::chrono::duration_cast<std::chrono::seconds>(audio::kLaneWait).count() + 5);

// A source to record from: its server name, the name the user knows it by, its format, whether
// it is a sink's monitor, and whether that is the monitor of whichever sink is the default, which
// the server follows itself.
struct Target {
    std::string source;
    std::string label;
    pa_sample_spec spec{};
    audio::CaptureKind kind = audio::CaptureKind::Device;
    bool default_sink_monitor = false;
};

// A started record stream of 32-bit float frames, what each read finds handed as one 16 kHz mono
// chunk to `deliver` on the main-loop thread (holes as zeros), placed on the monotonic clock at
// the device's true rate (`audio::StreamClock`) by the instant the server captured its newest
// frame, as the server's timing reports tell it. A read's arrival says little: a monitor hands
// over its audio about a fragment before it sounds, a source fed by one about when it sounds.
// What the server skipped (its buffer overran while we did not read) counts on the stream's clock
// but is not handed on: the writer fills the gap; each skip is logged as a WARN with its span.
class RecordStream {
  public:
    using Deliver = std::function<void(audio::Chunk&&)>;

    // Connects to the target's source in its format (float32) at `kCaptureLatency`, or to the
    // monitor of whichever sink is the default, as the server follows it; waits until the stream
    // runs. `error_target` is where stream errors after the start are logged.
    static Result<std::unique_ptr<RecordStream>> open(std::shared_ptr<Connection> connection,
                                                      const Target& target, Deliver deliver,
                                                      std::string_view error_target);
    // No callback runs once this returns.
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // Whether the server still runs it (a removed source ends its streams).
    bool running() const;

  private:
    RecordStream(std::shared_ptr<Connection> connection, const Target& target, Deliver deliver,
                 std::string_view error_target);
    static void on_read(pa_stream* stream, std::size_t, void* userdata);
    static void on_timing(pa_stream* stream, int success, void* userdata);
    // Converts and delivers what the reads since the last delivery found; `captured` is when its
    // newest frame was captured, where a timing report (or, failing one, its arrival) tells.
    void deliver_pending(std::optional<audio::Clock::time_point> captured);
    // When the newest frame read so far was captured, by the server's timing report (a device's
    // no later than it arrived); none without a usable one.
    std::optional<audio::Clock::time_point> captured_newest() const;
    // Takes what the server's timing report says it skipped since the last report.
    void note_skip();
    // Counts the skipped frames on the clock, before what was read after them.
    void pass_over_skipped();
    static void on_state(pa_stream* stream, void* userdata);

    std::shared_ptr<Connection> connection_;
    pa_sample_spec spec_;
    audio::CaptureKind kind_;
    Deliver deliver_;
    std::string_view error_target_;
    // Main-loop thread only: the conversion and placement, and the buffers each read reuses.
    audio::StreamClock clock_;
    audio::Samples pending_;  // read, at the device rate, waiting for the server's timing report
    audio::Samples fragment_;
    bool announced_ = false;  // whether a chunk was handed on
    // Bytes read, holes and what the server skipped included: the server's read index.
    std::uint64_t consumed_bytes_ = 0;
    // The server's read index less ours at the first report, as a server may not count from 0.
    std::optional<std::int64_t> index_offset_;
    std::uint64_t skipped_frames_ = 0;               // skipped, not yet counted on the clock
    audio::Clock::time_point arrival_{};             // of the newest read
    pa_operation* timing_ = nullptr;                 // the timing report asked for, until it comes
    std::optional<audio::Clock::time_point> asked_;  // when the last report was asked for
    pa_stream* stream_ = nullptr;
    bool running_ = false;  // main-loop thread only: errors before the start are the opener's
};

}  // namespace kalmora::pulse
