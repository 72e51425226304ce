#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture.hpp"
#include "platform/pulse/connection.hpp"
#include "platform/pulse/followed_stream.hpp"

namespace kalmora::pulse {

// The default sink's monitor: what the computer plays.
struct Monitor {
    std::string source;
    std::string description;  // the sink's, as the user knows the output
    // The server is PipeWire's, which moves a stream on the default monitor to the next default
    // sink itself, within a cycle of its graph.
    bool follows_default = false;
};
// None when the server has no default sink or that sink has no monitor.
Result<std::optional<Monitor>> default_monitor(Connection& connection);

// System audio is the monitor of the default sink, taken as float32 at 48 kHz mono (the server
// mixes the sink's channels down) and brought to 16 kHz; it moves to the new default sink's monitor
// when the default changes or the sink goes. PipeWire moves what plays to the new default sink as
// the default changes, and a new stream on that sink's monitor hears it only once linked (150 ms
// later and more): there the stream asks the server for the default sink's monitor, and the server
// moves it along at once.
class PulseSystemAudio final : public audio::SystemAudioSource {
  public:
    explicit PulseSystemAudio(std::chrono::milliseconds answer_limit = kAnswerLimit);
    ~PulseSystemAudio() override;

    Result<void> start(audio::ChunkOutlet system_outlet) override;
    void stop() override;

  private:
    std::chrono::milliseconds answer_limit_;
    std::mutex mutex_;
    std::unique_ptr<FollowedStream> capture_;  // guarded by mutex_
};

// Linux asks no permission for the system audio: it may be recorded when a monitor exists.
class PulseScreenCapturePermission final : public audio::ScreenCapturePermission {
  public:
    explicit PulseScreenCapturePermission(std::chrono::milliseconds answer_limit = kAnswerLimit)
        : answer_limit_(answer_limit) {}
    Result<bool> granted() override;

  private:
    std::chrono::milliseconds answer_limit_;
};

}  // namespace kalmora::pulse
