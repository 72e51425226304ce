#include "audio/writer.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <limits>

#include "log/log.hpp"
#include "rt/runtime.hpp"

namespace kalmora::audio {
namespace {

constexpr std::string_view kTarget = "kalmora_desktop_lib::audio::recorder";
// Positions of consecutive chunks computed from their streams' own rates may differ from the
// exact sample count by a sample or two: that is the same stream going on, no gap.
constexpr std::int64_t kContiguous = 4;
constexpr auto kGapLogInterval = std::chrono::seconds(10);

using Frame = std::int64_t;

// The recording's frame nearest to `at` (negative before its start).
Frame frame_at(Clock::time_point origin, Clock::time_point at) {
    // Exact in 64 bits for days, far beyond the longest file.
    constexpr std::int64_t kNanos = 1'000'000'000;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - origin).count();
    return (ns * kRecordingRate + (ns >= 0 ? kNanos / 2 : -kNanos / 2)) / kNanos;
}

// What a lane holds that is not in the file yet: the samples from the file's end on.
struct LaneBuffer {
    std::deque<std::int16_t> pending;
    std::uint64_t zeros = 0;  // put in for what the lane lacked
    std::uint64_t logged_zeros = 0;
};

struct Ending {
    std::uint64_t samples = 0;
    bool early = false;  // the file is full, or writing failed
    std::optional<AppError> failure;
};

class Session {
  public:
    Session(const RecordingWriter& input, WavWriter wav)
        : in_(input),
          wav_(std::move(wav)),
          lanes_(input.with_system ? 2 : 1),
          judge_(*input.vad_cell, input.with_system),
          last_gap_log_(Clock::now()) {}

    // Puts a chunk at its place in its lane. A chunk that lies (partly) where the file already
    // is, or where the lane already has samples, gives up that part.
    void place(Lane lane, const Chunk& chunk) {
        const auto index = static_cast<std::size_t>(lane);
        if (index >= lanes_.size()) return;
        LaneBuffer& buffer = lanes_[index];
        const Frame end = end_of(buffer);
        const Frame position = frame_at(in_.started, chunk.start);
        const auto size = static_cast<Frame>(chunk.samples.size());
        Frame skip = 0;
        if (position > end + kContiguous) {
            fill(buffer, position - end);
        } else if (position < end - kContiguous) {
            skip = std::min(end - position, size);
        }
        buffer.pending.insert(buffer.pending.end(), chunk.samples.begin() + skip,
                              chunk.samples.end());
    }

    // The stop: nothing after `at` goes into the file.
    void stop_at(Clock::time_point at) { stop_ = std::max<Frame>(frame_at(in_.started, at), 0); }

    // Writes what every lane has, and zeros for a lane `kLaneWait` behind the clock.
    Result<void> advance(Clock::time_point now) {
        Frame horizon = std::numeric_limits<Frame>::max();
        for (const auto& lane : lanes_) horizon = std::min(horizon, end_of(lane));
        Frame target = std::max(horizon, frame_at(in_.started, now - kLaneWait));
        if (stop_) target = std::min(target, *stop_);
        if (auto written = write_to(target); !written) return written;
        if (auto flushed = wav_.flush(); !flushed) return flushed;
        if (now - last_gap_log_ >= kGapLogInterval) {
            last_gap_log_ = now;
            log_gaps();
        }
        return {};
    }

    // Writes what any lane has, zeros for the others: the channel was closed without a stop.
    Result<void> drain() {
        Frame target = 0;
        for (const auto& lane : lanes_) target = std::max(target, end_of(lane));
        return write_to(target);
    }

    bool stopped() const { return stop_ && head_ >= *stop_; }
    bool full() const { return full_; }

    Result<void> finalize() {
        log_gaps();
        return wav_.finalize();
    }

    std::uint64_t samples() const { return wav_.data_bytes() / 2; }

  private:
    Frame end_of(const LaneBuffer& lane) const {
        return head_ + static_cast<Frame>(lane.pending.size());
    }

    static void fill(LaneBuffer& lane, Frame zeros) {
        lane.pending.insert(lane.pending.end(), static_cast<std::size_t>(zeros), 0);
        lane.zeros += static_cast<std::uint64_t>(zeros);
    }

    // Writes the frames up to `target`, zeros where a lane has none.
    Result<void> write_to(Frame target) {
        if (target <= head_ || full_) return {};
        for (auto& lane : lanes_) {
            if (end_of(lane) < target) fill(lane, target - end_of(lane));
        }
        const auto count = static_cast<std::size_t>(target - head_);
        frames_.clear();
        mixed_.clear();
        system_.clear();
        const bool mixing = lanes_.size() == 2;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int16_t m = lanes_[0].pending[i];
            frames_.push_back(m);
            if (mixing) {
                const std::int16_t s = lanes_[1].pending[i];
                frames_.push_back(s);
                system_.push_back(s);
                mixed_.push_back(static_cast<std::int16_t>((std::int32_t{m} + s) / 2));
            } else {
                mixed_.push_back(m);
            }
        }
        for (auto& lane : lanes_) {
            lane.pending.erase(lane.pending.begin(),
                               lane.pending.begin() + static_cast<std::ptrdiff_t>(count));
        }
        head_ = target;
        auto written = wav_.write_frames(frames_);
        if (!written) return std::unexpected(written.error());
        in_.samples_written->store(samples(), std::memory_order_relaxed);
        if (*written < count) {
            full_ = true;
            return {};
        }
        if (judge_.judge(mixed_, system_)) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - in_.started);
            in_.last_voice_ms->store(
                static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                std::memory_order_relaxed);
        }
        return {};
    }

    // Totals of the zeros put in for what a lane lacked, when they grew.
    void log_gaps() {
        const auto zeros = [&](std::size_t lane) {
            return lane < lanes_.size() ? lanes_[lane].zeros : 0;
        };
        const auto logged = [&](std::size_t lane) {
            return lane < lanes_.size() ? lanes_[lane].logged_zeros : 0;
        };
        if (zeros(0) == logged(0) && zeros(1) == logged(1)) return;
        log::warn(kTarget, "audio.writer.gaps_filled",
                  {{"mic_samples", zeros(0)}, {"system_samples", zeros(1)}});
        for (auto& lane : lanes_) lane.logged_zeros = lane.zeros;
    }

    const RecordingWriter& in_;
    WavWriter wav_;
    std::vector<LaneBuffer> lanes_;
    VoiceJudge judge_;
    Frame head_ = 0;  // frames in the file
    std::optional<Frame> stop_;
    bool full_ = false;
    Clock::time_point last_gap_log_;
    Samples frames_, mixed_, system_;
};

// The end of a session that failed: the file keeps what reached it, with a true header.
Ending failed(Session& session, const AppError& error) {
    (void)session.finalize();
    return Ending{session.samples(), true, error};
}

// Runs on a thread of its own for the whole recording: it wakes once per write-out, takes what
// came meanwhile and writes what is complete. Waking per chunk, or hopping across the runtime's
// workers on a timer, cost more than the recording itself.
Result<Ending> write_until_end(const RecordingWriter& in, rt::Runtime& runtime) {
    const WavSpec spec{kRecordingRate, static_cast<std::uint16_t>(in.with_system ? 2 : 1)};
    auto wav = WavWriter::create(in.path, spec, in.max_data_bytes);
    if (!wav) return std::unexpected(wav.error());
    Session session(in, std::move(*wav));
    for (;;) {
        // Read first: whatever was sent before the close is then among what is taken below.
        const bool closed = in.writer_rx.is_closed();
        // At most a full channel per round, so a backlog is written as it is worked off.
        std::size_t taken = 0;
        for (; taken < kWriterChannelCapacity; ++taken) {
            std::optional<WriterInput> input = in.writer_rx.try_receive();
            if (!input) break;
            if (input->finish_at) {
                session.stop_at(*input->finish_at);
            } else {
                session.place(input->lane, input->chunk);
            }
        }
        const bool backlog = taken == kWriterChannelCapacity;
        if (auto advanced = session.advance(Clock::now()); !advanced) {
            return failed(session, advanced.error());
        }
        if (session.full()) {
            log::warn(kTarget, "audio.writer.size_limit; recording stopped",
                      {{"path", in.path}, {"bytes", session.samples() * 2}});
            if (auto done = session.finalize(); !done) {
                return Ending{session.samples(), true, done.error()};
            }
            return Ending{session.samples(), true, std::nullopt};
        }
        if (backlog) continue;
        if (session.stopped()) break;
        if (closed) {  // closed without a stop: keep what came
            if (auto drained = session.drain(); !drained) return failed(session, drained.error());
            break;
        }
        // A runtime that goes away with the recording still running ends the file as a release
        // of the recording would.
        if (!runtime.pause_unless_ending(kWriteOutInterval)) in.writer_rx.close();
    }
    if (auto done = session.finalize(); !done) return failed(session, done.error());
    return Ending{session.samples(), false, std::nullopt};
}

}  // namespace

ChunkOutlet writer_outlet(WriterChannel channel, Lane lane, std::function<void()> device_lost) {
    return {[channel = std::move(channel), lane](Chunk&& chunk) {
                return channel.try_send(WriterInput(lane, std::move(chunk)));
            },
            std::move(device_lost)};
}

rt::Task<Result<WriterEnd>> run_recording_writer(RecordingWriter writer) {
    Result<Ending> ended = co_await rt::spawn_blocking(write_until_end, std::cref(writer),
                                                       std::ref(*rt::Runtime::current()));
    if (!ended || ended->early) {
        writer.writer_rx.close();
        if (writer.ended_early) writer.ended_early();
    }
    if (!ended) co_return std::unexpected(ended.error());
    if (ended->failure) {
        log::warn(kTarget, "audio.writer.failed; recording stopped",
                  {{"path", writer.path}, {"error", ended->failure->display()}});
    }
    co_return WriterEnd{ended->samples, std::move(ended->failure)};
}

}  // namespace kalmora::audio
