#pragma once

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/audio_server.hpp"

namespace kalmora::test {

// A two-channel file's samples as sox decodes them, interleaved.
inline std::vector<std::int16_t> sox_stereo_samples(const std::filesystem::path& wav) {
    std::string raw;
    if (FILE* pipe = ::popen(("sox " + wav.string() + " -t s16 -L -c 2 -").c_str(), "r")) {
        std::array<char, 4096> chunk{};
        std::size_t n = 0;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
            raw.append(chunk.data(), n);
        ::pclose(pipe);
    }
    std::vector<std::int16_t> samples(raw.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

// The frames of `channel` where 10 ms (at 16 kHz) of mostly loud sound starts after at least
// 100 ms without it; a click is no onset.
inline std::vector<std::size_t> loud_onsets(const std::vector<std::int16_t>& interleaved,
                                            std::size_t channel) {
    constexpr std::size_t kWindow = 160;
    constexpr std::size_t kLoudInWindow = 100;  // a sine is loud but near its zero crossings
    constexpr std::size_t kQuietBefore = 1'600;
    const std::size_t frames = interleaved.size() / 2;
    const auto loud = [&](std::size_t frame) {
        return std::abs(interleaved[frame * 2 + channel]) > 4'000 ? 1U : 0U;
    };
    std::vector<std::size_t> onsets;
    std::optional<std::size_t> last_loud;
    std::size_t count = 0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        count += loud(frame);
        if (frame >= kWindow) count -= loud(frame - kWindow);
        if (frame + 1 < kWindow || count < kLoudInWindow) continue;
        std::size_t first = frame + 1 - kWindow;
        while (!loud(first)) ++first;
        if (!last_loud || first > *last_loud + kQuietBefore) onsets.push_back(first);
        last_loud = frame;
    }
    return onsets;
}

// Milliseconds from the second channel's onsets to the first's, pair by pair (positive: the
// first channel's is later); none when the channels have different numbers of onsets or none.
inline std::optional<std::vector<double>> channel_offsets_ms(const std::filesystem::path& wav) {
    const auto samples = sox_stereo_samples(wav);
    const auto first = loud_onsets(samples, 0);
    const auto second = loud_onsets(samples, 1);
    if (first.empty() || first.size() != second.size()) return std::nullopt;
    std::vector<double> apart;
    for (std::size_t i = 0; i < first.size(); ++i) {
        apart.push_back((static_cast<double>(first[i]) - static_cast<double>(second[i])) / 16.0);
    }
    return apart;
}

// A microphone that hears the speakers, while it lives: a source remapped from the speaker sink's
// monitor. A sound played into the speakers reaches both channels of a recording from one stream,
// once through the monitor as the system audio and once through a source as the microphone.
class LoopbackMicrophone {
  public:
    static constexpr const char* kName = "kalmora_loopback_mic";
    static constexpr const char* kDescription = "Loopback-mic";

    LoopbackMicrophone()
        : module_("module-remap-source source_name=" + std::string(kName) +
                  " master=" + env("KALMORA_TEST_SPEAKER_SINK") +
                  ".monitor source_properties=device.description=" + kDescription) {}

    bool loaded() const { return module_.loaded(); }

  private:
    Module module_;
};

}  // namespace kalmora::test
