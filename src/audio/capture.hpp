#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/channel.hpp"

namespace kalmora::audio {

// 16-bit signed mono samples at 16 kHz.
using Samples = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;

// The rate of every chunk and of the recording.
inline constexpr std::uint32_t kRecordingRate = 16'000;
inline constexpr std::int64_t kNanosPerSample = 1'000'000'000 / kRecordingRate;

// One buffer of a capture stream, placed on the stream's own clock: `start` is the instant the
// stream began plus the samples it delivered before this buffer. Arrival time plays no part, so
// a late buffer still lands where it belongs.
struct Chunk {
    Clock::time_point start;
    Samples samples;

    // The instant just after its last sample.
    Clock::time_point end() const {
        return start + std::chrono::nanoseconds(static_cast<std::int64_t>(samples.size()) *
                                                kNanosPerSample);
    }
};

// The microphone's own configuration, as its stream was opened; chunks are 16 kHz mono all the
// same.
struct InputFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool operator==(const InputFormat&) const = default;
};

struct InputDevice {
    std::string name;
    bool is_default = false;
};

// A request to open a lane's stream again, from the writer to the capture that owns the stream:
// the stream still runs, but for longer than the writer waits for late audio nothing it delivered
// could be placed (it lands behind what the file already holds, or nothing comes). The capture
// answers while it lives; a request while none answers does nothing.
class ReopenRequest {
  public:
    // Empty: no one answers.
    void answer_with(std::function<void()> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    void request() const {
        std::lock_guard lock(mutex_);
        if (answer_) answer_();
    }

  private:
    mutable std::mutex mutex_;
    std::function<void()> answer_;
};

// Where a capture puts its chunks. `send` runs on the audio server's thread and must never wait:
// it is a `try_send` into the writer channel, whose message type the capture need not know.
// `device_lost` (may be empty) is called when the stream's device went away and no other could
// take its place; the stream delivers nothing until one appears. `reopen` (may be null) is where
// the capture answers requests to open its stream again.
struct ChunkOutlet {
    std::function<rt::TrySend(Chunk&&)> send;
    std::function<void()> device_lost = nullptr;
    std::shared_ptr<ReopenRequest> reopen = nullptr;
};

// An outlet over `channel`, whose messages are made from a chunk.
template <typename Message>
ChunkOutlet chunk_outlet(rt::Channel<Message> channel) {
    return {[channel = std::move(channel)](Chunk&& chunk) {
        return channel.try_send(Message(std::move(chunk)));
    }};
}

// A running microphone stream. Destroying it stops capture and releases the device; no chunk is
// sent after the destructor has returned.
class MicStream {
  public:
    virtual ~MicStream() = default;
    virtual InputFormat format() const = 0;
};

// The audio input library: input devices and microphone streams.
class AudioInput {
  public:
    virtual ~AudioInput() = default;

    // Every input device in the library's order; `is_default` marks each whose name equals the
    // default input's.
    virtual Result<std::vector<InputDevice>> input_devices() = 0;

    // Opens and starts the device named `device` (absent or "system_default": the default input)
    // in its own configuration, sending each buffer as one chunk. The stream follows the devices:
    // to the new default input when it changes (default input only), and to the default input
    // when its device goes away. Every failure, starting included, is `AudioDeviceUnavailable`.
    virtual Result<std::unique_ptr<MicStream>> open_microphone(
        const std::optional<std::string>& device, ChunkOutlet outlet) = 0;
};

// What the computer plays, as chunks; it follows the default output when that changes or goes.
class SystemAudioSource {
  public:
    virtual ~SystemAudioSource() = default;
    virtual Result<void> start(ChunkOutlet system_outlet) = 0;
    // Returns once capture has stopped; never fails (failures are logged). A second call does
    // nothing.
    virtual void stop() = 0;
};

// Whether the system audio may be recorded; an error when that cannot be known (the audio
// server is not reachable).
class ScreenCapturePermission {
  public:
    virtual ~ScreenCapturePermission() = default;
    virtual Result<bool> granted() = 0;
};

// The platform's audio, created once by the shell and handed to the commands and the recorder;
// tests hand their own. Each part may be shared between threads.
struct AudioBackends {
    std::shared_ptr<AudioInput> input = nullptr;
    std::function<std::unique_ptr<SystemAudioSource>()> system_audio = nullptr;
    std::shared_ptr<ScreenCapturePermission> screen_capture = nullptr;
};

}  // namespace kalmora::audio
