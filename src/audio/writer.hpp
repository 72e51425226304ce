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

// A message of the writer channel: a microphone chunk at the device's rate, or the finish.
struct WriterInput {
    struct Finish {};

    WriterInput(Samples chunk) : samples(std::move(chunk)) {}
    WriterInput(Finish) : finish(true) {}

    Samples samples;
    bool finish = false;
};

inline constexpr std::size_t kWriterChannelCapacity = 256;
inline constexpr std::uint32_t kRecordingRate = 16'000;

using WriterChannel = rt::Channel<WriterInput>;
using SystemChannel = rt::Channel<Samples>;  // 16 kHz mono chunks

struct RecordingWriter {
    std::filesystem::path path;
    std::chrono::steady_clock::time_point started;
    WriterChannel writer_rx;
    std::shared_ptr<std::atomic<std::uint64_t>> samples_written;
    std::shared_ptr<std::atomic<std::uint64_t>> last_voice_ms;
    std::optional<SystemChannel> system_rx;
    std::uint32_t src_sample_rate = 0;
    std::uint16_t src_channels = 0;
    // Samples the producers dropped; the writer puts as many zeros in their place. May be null.
    std::shared_ptr<DroppedSamples> mic_dropped;
    std::shared_ptr<DroppedSamples> system_dropped;
    // Called once when the writer ends without being asked to (a failure, or the file reached its
    // size limit), so the recording can be stopped instead of running on with a dead file.
    std::function<void()> ended_early;
    const VadCell* vad_cell = &vad_bridge_cell();
    std::uint64_t max_data_bytes = kWavMaxDataBytes;
};

// The task that owns a recording's WAV file until the finish, the closing of the writer channel,
// a full file or a failure. Answers the samples written, all channels counted. Ending early closes
// both channels, so producers see their sends refused.
rt::Task<Result<std::uint64_t>> run_recording_writer(RecordingWriter writer);

}  // namespace kalmora::audio
