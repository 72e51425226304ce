#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "audio/capture.hpp"
#include "audio/channel_layout.hpp"
#include "audio/vad.hpp"
#include "audio/wav.hpp"
#include "base/error.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace kalmora::audio {

// The streams a recording is made of; each is one channel of the file.
enum class Lane : std::uint8_t { Microphone = 0, System = 1 };

// A message of the writer channel: a chunk of one lane, the news that a lane's stream is gone,
// or the stop and its instant.
struct WriterInput {
    struct Finish {
        Clock::time_point at;
    };
    // The lane's device went with none to take its place: the file no longer waits for it.
    struct Gone {
        Lane lane;
    };

    WriterInput(Lane from, Chunk piece) : lane(from), chunk(std::move(piece)) {}
    WriterInput(Finish stop) : finish_at(stop.at) {}
    WriterInput(Gone gone) : lane(gone.lane), lane_gone(true) {}

    Lane lane = Lane::Microphone;
    Chunk chunk;
    std::optional<Clock::time_point> finish_at;
    bool lane_gone = false;
};

// The writer channel's room in samples: 30 s of both lanes, whatever the size of their chunks, so
// that a disk that freezes for seconds costs nothing.
inline constexpr std::size_t kWriterChannelCapacity = 2 * 30 * std::size_t{kRecordingRate};
// How long the writer holds the file back for a live lane that is late (a server delivering late)
// before it writes zeros in its place. Time the writer itself stood still (a stopped process) does
// not count: that audio waited in the sound server.
inline constexpr std::chrono::milliseconds kLaneWait{10'000};
// How long a stop waits at most for the audio up to its instant that is still on its way.
inline constexpr std::chrono::milliseconds kStopWait{1'000};
// The writer wakes as input comes, and while none does at least this often: zeros for a lane
// that is gone, a runtime that ends. Sooner than a capture fragment, it would only wake for
// nothing.
inline constexpr std::chrono::milliseconds kWriterIdleWake{500};
// Free space the recordings' file system keeps for what a stop still writes: the file's last
// samples and header, the row's update in the database's log, the log lines.
inline constexpr std::uint64_t kDiskReserveBytes = 1024 * 1024;
// Held in a file of the data folder while the writer runs and given back as it ends, before its
// last writes: another program may take every free byte, and the stop still finds room for the
// file's last samples and header, the row's update and the log lines.
inline constexpr std::uint64_t kReserveFileBytes = 256 * 1024;

// A bounded multi-producer channel of `WriterInput` whose room is counted in samples.
class WriterChannel {
  public:
    explicit WriterChannel(std::size_t capacity_samples);

    // Never waits; `Full` when the chunk's samples do not fit.
    rt::TrySend try_send(WriterInput input) const;
    // Waits while the channel is full; false when it is closed.
    rt::Task<bool> finish(Clock::time_point at) const;
    std::optional<WriterInput> try_receive() const;
    // Blocks up to `limit` until there is input or the channel is closed.
    void wait_for_input(std::chrono::steady_clock::duration limit) const;
    void close() const;
    bool is_closed() const;

  private:
    struct Room {
        std::size_t capacity;
        std::atomic<std::size_t> queued{0};
    };

    rt::Channel<WriterInput> messages_;
    std::shared_ptr<Room> room_;
};

// An outlet of one lane into the writer channel.
ChunkOutlet writer_outlet(WriterChannel channel, Lane lane, std::function<void()> device_lost);

struct RecordingWriter {
    std::filesystem::path path;
    // The recording's first instant: chunks are placed relative to it.
    Clock::time_point started;
    WriterChannel writer_rx;
    std::shared_ptr<std::atomic<std::uint64_t>> samples_written;
    std::shared_ptr<std::atomic<std::uint64_t>> last_voice_ms;
    ChannelLayout layout = ChannelLayout::Microphone;
    // Called once when the writer ends without being asked to (a failure, or the file reached its
    // size limit), so the recording can be stopped instead of running on with a dead file.
    std::function<void()> ended_early;
    const VadCell* vad_cell = &vad_bridge_cell();
    std::uint64_t max_data_bytes = kWavMaxDataBytes;
    // Called when a live lane is later than `kLaneWait` and the file goes on without it (logged at
    // WARN with how long the lane has had no audio in the file), and after each further
    // `kLaneWait` until its audio lands again.
    std::function<void(Lane)> lane_overdue = nullptr;
    // Where the `kReserveFileBytes` are held, on the file system of the file and the database;
    // none: nothing is held.
    std::filesystem::path reserve_file = {};
};

// How the writer ended: the samples in the file, all channels counted, and the failure that
// ended it early, if one did (the file is finalised all the same).
struct WriterEnd {
    std::uint64_t samples = 0;
    std::optional<AppError> failure = std::nullopt;
};

// The task that owns a recording's WAV file until the finish, the closing of the writer channel,
// a full file, a file system short of space or a failure. Every chunk is placed at its position;
// the file waits for a live lane that is late up to `kLaneWait`, and what a lane lacks (a dropped
// chunk, a lane that is gone or later than that) becomes zeros, so the file's length follows the
// clock. On the finish it waits for each live lane to reach the stop's instant (at most
// `kStopWait`) and ends the file there. Errors: only a file that cannot be created. Ending early
// closes the channel, so producers see their sends refused.
rt::Task<Result<WriterEnd>> run_recording_writer(RecordingWriter writer);

}  // namespace kalmora::audio
