#include "audio/writer.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>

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

// Frames written to the file per block: a long gap costs no more memory than a block.
constexpr Frame kBlockFrames = 4'096;

// One chunk waiting in its lane, from `at` on.
struct Segment {
    Frame at = 0;
    Samples samples;

    Frame end() const { return at + static_cast<Frame>(samples.size()); }
};

// What a lane holds that is not in the file yet, in order and without overlaps; what lies between
// its segments it lacks.
struct LaneBuffer {
    std::deque<Segment> segments;
    Frame end = 0;      // after the last sample the lane delivered
    bool gone = false;  // its stream went: the file does not wait for it
    // When the file went on without it and its stream was last asked to open again; none since
    // its audio landed.
    std::optional<Clock::time_point> overdue_asked;
    std::uint64_t zeros = 0;  // put in for what the lane lacked
    std::uint64_t logged_zeros = 0;
};

struct Ending {
    std::uint64_t samples = 0;
    bool early = false;  // the file is full, the disk short of space, or writing failed
    std::optional<AppError> failure;
};

// Bytes an unprivileged writer may still put on the file system of `path`, or none when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return std::uint64_t{info.f_bavail} * info.f_frsize;
}

// Space set aside on a file system for as long as it lives.
class ReservedSpace {
  public:
    explicit ReservedSpace(std::filesystem::path path) : path_(std::move(path)) {
        if (path_.empty()) return;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        const int error =
            fd < 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(kReserveFileBytes));
        if (fd >= 0) ::close(fd);
        if (error != 0) {
            log::warn(kTarget, "audio.writer.reserve_unavailable",
                      {{"path", path_}, {"error", std::system_category().message(error)}});
        }
    }
    ReservedSpace(const ReservedSpace&) = delete;
    ReservedSpace& operator=(const ReservedSpace&) = delete;
    ~ReservedSpace() { release(); }

    void release() {
        if (path_.empty()) return;
        ::unlink(path_.c_str());
        path_.clear();
    }

  private:
    std::filesystem::path path_;
};

class Session {
  public:
    Session(const RecordingWriter& input, WavWriter wav)
        : in_(input),
          reserve_(input.reserve_file),
          wav_(std::move(wav)),
          lanes_(channel_count(input.layout)),
          judge_(*input.vad_cell, input.layout == ChannelLayout::MicrophoneAndSystem),
          last_gap_log_(Clock::now()),
          last_round_(Clock::now()) {}

    // Puts a chunk at its place in its lane. A chunk that lies (partly) where the file already
    // is, or where the lane already has samples, gives up that part.
    void place(Lane lane, Chunk&& chunk) {
        const auto index = static_cast<std::size_t>(lane);
        if (index >= lanes_.size()) return;
        LaneBuffer& buffer = lanes_[index];
        buffer.gone = false;
        const Frame end = end_of(buffer);
        Frame position = frame_at(in_.started, chunk.start);
        const auto size = static_cast<Frame>(chunk.samples.size());
        if (position >= end - kContiguous && position <= end + kContiguous) {
            position = end;
        } else if (position < end) {
            const Frame skip = std::min(end - position, size);
            chunk.samples.erase(chunk.samples.begin(), chunk.samples.begin() + skip);
            position = end;
        }
        if (chunk.samples.empty()) return;
        buffer.overdue_asked.reset();
        buffer.end = position + static_cast<Frame>(chunk.samples.size());
        buffer.segments.push_back({position, std::move(chunk.samples)});
    }

    void lane_gone(Lane lane) {
        const auto index = static_cast<std::size_t>(lane);
        if (index < lanes_.size()) lanes_[index].gone = true;
    }

    // The stop: nothing after `at` goes into the file; lanes late for it are waited for until
    // `now` + `kStopWait`.
    void stop_at(Clock::time_point at, Clock::time_point now) {
        stop_ = std::max<Frame>(frame_at(in_.started, at), 0);
        stop_deadline_ = now + kStopWait;
    }

    // Writes what every live lane has, and zeros for a lane that is gone or `kLaneWait` behind
    // the clock. Short of space, it writes what the reserve leaves room for and says so.
    Result<void> advance(Clock::time_point now) {
        Frame horizon = std::numeric_limits<Frame>::max();
        for (const auto& lane : lanes_) {
            if (!lane.gone) horizon = std::min(horizon, end_of(lane));
        }
        if (horizon == std::numeric_limits<Frame>::max()) horizon = frame_at(in_.started, now);
        Frame target = std::max(horizon, frame_at(in_.started, now - kLaneWait - excused(now)));
        if (stop_) {
            target = now >= stop_deadline_ ? *stop_ : std::min(target, *stop_);
        } else {
            report_overdue(target, now);
        }
        std::optional<std::uint64_t> short_with;  // the room found, when it is short
        if (target > head_) {
            const auto room = free_bytes(in_.path.parent_path());
            if (room) {
                const auto spare = *room > kDiskReserveBytes ? *room - kDiskReserveBytes : 0;
                const auto fits = static_cast<Frame>(spare / wav_.spec().block_align());
                if (target - head_ > fits) {
                    target = head_ + fits;
                    short_with = room;
                }
            }
        }
        if (auto written = write_to(target); !written) return written;
        if (auto flushed = wav_.flush(); !flushed) return flushed;
        // The room the stop leaves, not what there was before its last write.
        if (short_with) short_of_space_ = free_bytes(in_.path.parent_path()).value_or(*short_with);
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
    // How long the writer may wait for input before it must look again.
    Clock::duration idle_wait(Clock::time_point now) const {
        const Clock::duration idle = kWriterIdleWake;
        return stop_ ? std::min(idle, stop_deadline_ - now) : idle;
    }
    bool full() const { return full_; }
    // The free bytes found when the file system ran short of space.
    std::optional<std::uint64_t> short_of_space() const { return short_of_space_; }

    // The reserve is given back first: the last writes may need its room.
    Result<void> finalize() {
        reserve_.release();
        log_gaps();
        return wav_.finalize();
    }

    std::uint64_t samples() const { return wav_.data_bytes() / 2; }

  private:
    Frame end_of(const LaneBuffer& lane) const { return std::max(lane.end, head_); }

    // How much of the lanes' lateness is the writer's own: a round that comes later than the
    // longest wait for input was held up (the process stopped, swapped out), and so was the audio
    // of that time on its way to us. It is excused for `kLaneWait` after, time enough to take it.
    Clock::duration excused(Clock::time_point now) {
        if (const auto paused = now - last_round_; paused > kWriterIdleWake) {
            stall_ = now < stall_excused_until_ ? std::max(stall_, paused) : paused;
            stall_excused_until_ = now + kLaneWait;
        }
        last_round_ = now;
        return now < stall_excused_until_ ? stall_ : Clock::duration::zero();
    }

    // A live lane the file is about to pass without its audio: its stream may be stuck. It is
    // asked again after each further wait, as a stream on a server that stood still is kept.
    void report_overdue(Frame target, Clock::time_point now) {
        for (std::size_t index = 0; index < lanes_.size(); ++index) {
            LaneBuffer& lane = lanes_[index];
            if (lane.gone || target <= end_of(lane)) continue;
            if (lane.overdue_asked && now - *lane.overdue_asked < kLaneWait) continue;
            if (!lane.overdue_asked) {
                const Frame silent = frame_at(in_.started, now) - lane.end;
                log::warn(kTarget, "audio.writer.lane_overdue",
                          {{"lane", index == 0 ? "microphone" : "system"},
                           {"span_ms", silent * 1'000 / kRecordingRate}});
            }
            lane.overdue_asked = now;
            if (in_.lane_overdue) in_.lane_overdue(static_cast<Lane>(index));
        }
    }

    // The lane's samples from the file's end on, `count` of them, zeros where it has none.
    void take(LaneBuffer& lane, Frame count, Samples& out) {
        out.clear();
        const Frame until = head_ + count;
        Frame frame = head_;
        while (frame < until) {
            if (lane.segments.empty() || lane.segments.front().at > frame) {
                const Frame next =
                    lane.segments.empty() ? until : std::min(until, lane.segments.front().at);
                out.insert(out.end(), static_cast<std::size_t>(next - frame), 0);
                lane.zeros += static_cast<std::uint64_t>(next - frame);
                frame = next;
                continue;
            }
            const Segment& segment = lane.segments.front();
            const Frame last = std::min(until, segment.end());
            const auto from = segment.samples.begin() + (frame - segment.at);
            out.insert(out.end(), from, from + (last - frame));
            frame = last;
            if (frame >= segment.end()) lane.segments.pop_front();
        }
    }

    // Writes the frames up to `target` block by block, zeros where a lane has none.
    Result<void> write_to(Frame target) {
        while (target > head_ && !full_) {
            const Frame count = std::min(target - head_, kBlockFrames);
            if (auto written = write_block(count); !written) return written;
        }
        return {};
    }

    Result<void> write_block(Frame count) {
        const bool mixing = lanes_.size() == 2;
        take(lanes_[0], count, mic_);
        if (mixing) take(lanes_[1], count, system_);
        frames_.clear();
        mixed_.clear();
        for (std::size_t i = 0; i < mic_.size(); ++i) {
            const std::int16_t m = mic_[i];
            frames_.push_back(m);
            if (mixing) {
                const std::int16_t s = system_[i];
                frames_.push_back(s);
                mixed_.push_back(static_cast<std::int16_t>((std::int32_t{m} + s) / 2));
            }
        }
        head_ += count;
        auto written = wav_.write_frames(frames_);
        if (!written) return std::unexpected(written.error());
        in_.samples_written->store(samples(), std::memory_order_relaxed);
        if (*written < static_cast<std::size_t>(count)) {
            full_ = true;
            return {};
        }
        if (judge_.judge(mixing ? mixed_ : mic_, system_)) {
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
    ReservedSpace reserve_;
    WavWriter wav_;
    std::vector<LaneBuffer> lanes_;
    VoiceJudge judge_;
    Frame head_ = 0;  // frames in the file
    std::optional<Frame> stop_;
    Clock::time_point stop_deadline_;
    bool full_ = false;
    std::optional<std::uint64_t> short_of_space_;
    Clock::time_point last_gap_log_;
    Clock::time_point last_round_;
    Clock::duration stall_{};
    Clock::time_point stall_excused_until_{};
    Samples mic_, system_, frames_, mixed_;
};

// The end of a session that failed: the file keeps what reached it, with a true header.
Ending failed(Session& session, const AppError& error) {
    (void)session.finalize();
    return Ending{session.samples(), true, error};
}

// Runs on a thread of its own for the whole recording: it wakes as a chunk comes and writes what
// is complete, so the file is never further behind than the sound server's fragment and a killed
// process loses no more than that. Chunks come a few times a second; hopping across the runtime's
// workers for each cost more than the recording itself.
Result<Ending> write_until_end(const RecordingWriter& in, rt::Runtime& runtime) {
    const WavSpec spec{kRecordingRate, channel_count(in.layout)};
    auto wav = WavWriter::create(in.path, spec, in.max_data_bytes);
    if (!wav) return std::unexpected(wav.error());
    Session session(in, std::move(*wav));
    for (;;) {
        // Read first: whatever was sent before the close is then among what is taken below.
        const bool closed = in.writer_rx.is_closed();
        // At most a full channel per round, so a backlog is written as it is worked off.
        std::size_t taken = 0;
        while (taken < kWriterChannelCapacity) {
            std::optional<WriterInput> input = in.writer_rx.try_receive();
            if (!input) break;
            if (input->finish_at) {
                session.stop_at(*input->finish_at, Clock::now());
            } else if (input->lane_gone) {
                session.lane_gone(input->lane);
            } else {
                taken += std::max<std::size_t>(input->chunk.samples.size(), 1);
                session.place(input->lane, std::move(input->chunk));
            }
        }
        const bool backlog = taken >= kWriterChannelCapacity;
        if (auto advanced = session.advance(Clock::now()); !advanced) {
            return failed(session, advanced.error());
        }
        if (session.full() || session.short_of_space()) {
            if (session.full()) {
                log::warn(kTarget, "audio.writer.size_limit; recording stopped",
                          {{"path", in.path}, {"bytes", session.samples() * 2}});
            } else {
                log::warn(kTarget, "audio.writer.disk_low; recording stopped",
                          {{"path", in.path}, {"free_bytes", *session.short_of_space()}});
            }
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
        if (!runtime.pause_unless_ending(std::chrono::nanoseconds::zero())) {
            in.writer_rx.close();
        } else {
            in.writer_rx.wait_for_input(session.idle_wait(Clock::now()));
        }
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

WriterChannel::WriterChannel(std::size_t capacity_samples)
    // Scraps of a few samples are rare: a message per millisecond of audio is ample room, and
    // there is always room for the messages that carry no audio.
    : messages_(capacity_samples / (kRecordingRate / 1'000) + 16),
      room_(std::make_shared<Room>(capacity_samples)) {}

rt::TrySend WriterChannel::try_send(WriterInput input) const {
    const std::size_t samples = input.chunk.samples.size();
    if (room_->queued.fetch_add(samples, std::memory_order_relaxed) + samples > room_->capacity) {
        room_->queued.fetch_sub(samples, std::memory_order_relaxed);
        return is_closed() ? rt::TrySend::Closed : rt::TrySend::Full;
    }
    const rt::TrySend sent = messages_.try_send(std::move(input));
    if (sent != rt::TrySend::Sent) room_->queued.fetch_sub(samples, std::memory_order_relaxed);
    return sent;
}

rt::Task<bool> WriterChannel::finish(Clock::time_point at) const {
    return messages_.send(WriterInput(WriterInput::Finish{at}));
}

std::optional<WriterInput> WriterChannel::try_receive() const {
    std::optional<WriterInput> input = messages_.try_receive();
    if (input) room_->queued.fetch_sub(input->chunk.samples.size(), std::memory_order_relaxed);
    return input;
}

void WriterChannel::wait_for_input(std::chrono::steady_clock::duration limit) const {
    messages_.wait_blocking_for(limit);
}

void WriterChannel::close() const {
    messages_.close();
}

bool WriterChannel::is_closed() const {
    return messages_.is_closed();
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
