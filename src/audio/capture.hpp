#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/channel.hpp"

namespace kalmora::audio {

// 16-bit signed mono samples: a microphone chunk at the device's rate, a system chunk at 16 kHz.
using Samples = std::vector<std::int16_t>;

// The microphone's own configuration, as its stream was opened; chunks are mono all the same.
struct InputFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool operator==(const InputFormat&) const = default;
};

struct InputDevice {
    std::string name;
    bool is_default = false;
};

// Samples a producer dropped because its channel had no room. The writer takes them and writes
// as many zeros into that stream, so the channels stay aligned and the duration stays true.
class DroppedSamples {
public:
    void add(std::uint64_t count) noexcept { count_.fetch_add(count, std::memory_order_relaxed); }
    std::uint64_t take() noexcept { return count_.exchange(0, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> count_{0};
};

// Where a capture puts its chunks. `send` runs on the audio server's thread and must never wait:
// it is a `try_send` into the writer channel or the system channel, whose message type the
// capture need not know.
struct ChunkOutlet {
    std::function<rt::TrySend(Samples&&)> send;
    std::shared_ptr<DroppedSamples> dropped;
};

// An outlet over `channel`, whose messages are made from a chunk.
template <typename Message>
ChunkOutlet chunk_outlet(rt::Channel<Message> channel, std::shared_ptr<DroppedSamples> dropped) {
    return {[channel = std::move(channel)](Samples&& chunk) {
                return channel.try_send(Message(std::move(chunk)));
            },
            std::move(dropped)};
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
    // in its own configuration, sending each buffer as one mono chunk. Every failure, starting
    // included, is `AudioDeviceUnavailable`.
    virtual Result<std::unique_ptr<MicStream>> open_microphone(
        const std::optional<std::string>& device, ChunkOutlet outlet) = 0;
};

// What the computer plays, as 16 kHz mono chunks into the system channel.
class SystemAudioSource {
public:
    virtual ~SystemAudioSource() = default;
    virtual Result<void> start(ChunkOutlet system_outlet) = 0;
    // Returns once capture has stopped; never fails (failures are logged). A second call does
    // nothing.
    virtual void stop() = 0;
};

// Whether the system audio may be recorded.
class ScreenCapturePermission {
public:
    virtual ~ScreenCapturePermission() = default;
    virtual bool granted() = 0;
};

}  // namespace kalmora::audio
