#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "platform/pulse/connection.hpp"

namespace kalmora::pulse {

// A source of the audio server as the layers above need it.
struct SourceInfo {
    std::string name;         // the server's identifier
    std::string description;  // the name the user sees: our device name
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    bool is_monitor = false;
};

// The server's sources in its order, and the name of its default source.
struct Sources {
    std::vector<SourceInfo> all;
    std::string default_source;
};
Result<Sources> list_sources(Connection& connection);

// Input devices are the sources that are not a sink's monitor, named by their description. Each
// call connects afresh, so a restarted server is found again.
class PulseAudioInput final : public audio::AudioInput {
  public:
    explicit PulseAudioInput(std::chrono::milliseconds answer_limit = kAnswerLimit)
        : answer_limit_(answer_limit) {}

    Result<std::vector<audio::InputDevice>> input_devices() override;
    Result<std::unique_ptr<audio::MicStream>> open_microphone(
        const std::optional<std::string>& device, audio::ChunkOutlet outlet) override;

  private:
    std::chrono::milliseconds answer_limit_;
};

}  // namespace kalmora::pulse
