#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "audio/capture.hpp"
#include "audio/vad.hpp"
#include "audio/wav.hpp"
#include "base/error.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace kalmora::audio {

// The streams a recording is made of; each is one channel of the file.
enum class Lane : std::uint8_t { Microphone = 0, System = 1 };

// A message of the writer channel: a chunk of one lane, or the stop and its instant.
struct WriterInput {
    struct Finish {
        Clock::time_point at;
    };

    WriterInput(Lane from, Chunk piece) : lane(from), chunk(std::move(piece)) {}
    WriterInput(Finish stop) : finish_at(stop.at) {}

    Lane lane = Lane::Microphone;
    Chunk chunk;
    std::optional<Clock::time_point> finish_at;
};

// Room for about a second of chunks from both streams, which can be scraps of a few milliseconds.
inline constexpr std::size_t kWriterChannelCapacity = 1024;
// How long the writer waits for a lane that lags behind the other (or the clock) before it
// writes zeros in its place; a stop waits as long at most for the audio up to its instant.
inline constexpr std::chrono::milliseconds kLaneWait{1'000};
// The writer wakes this often, takes what came and writes it out: a killed process loses no more
// than this and the capture latency the sound server still held.
inline constexpr std::chrono::milliseconds kWriteOutInterval{50};

using WriterChannel = rt::Channel<WriterInput>;

// An outlet of one lane into the writer channel.
ChunkOutlet writer_outlet(WriterChannel channel, Lane lane, std::function<void()> device_lost);

struct RecordingWriter {
    std::filesystem::path path;
    // The recording's first instant: chunks are placed relative to it.
    Clock::time_point started;
    WriterChannel writer_rx;
    std::shared_ptr<std::atomic<std::uint64_t>> samples_written;
    std::shared_ptr<std::atomic<std::uint64_t>> last_voice_ms;
    bool with_system = false;  // two channels, the system lane in the second
    // Called once when the writer ends without being asked to (a failure, or the file reached its
    // size limit), so the recording can be stopped instead of running on with a dead file.
    std::function<void()> ended_early;
    const VadCell* vad_cell = &vad_bridge_cell();
    std::uint64_t max_data_bytes = kWavMaxDataBytes;
};

// How the writer ended: the samples in the file, all channels counted, and the failure that
// ended it early, if one did (the file is finalised all the same).
struct WriterEnd {
    std::uint64_t samples = 0;
    std::optional<AppError> failure = std::nullopt;
};

// The task that owns a recording's WAV file until the finish, the closing of the writer channel,
// a full file or a failure. Every chunk is placed at its position; what a lane lacks (a dropped
// chunk, a device change, a lane that is gone) becomes zeros once the other lane or the clock is
// `kLaneWait` ahead, so the file's length follows the clock. On the finish it waits for each lane
// to reach the stop's instant (at most `kLaneWait`) and ends the file there. Errors: only a file
// that cannot be created. Ending early closes the channel, so producers see their sends refused.
rt::Task<Result<WriterEnd>> run_recording_writer(RecordingWriter writer);

}  // namespace kalmora::audio
