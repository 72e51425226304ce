#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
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

// The first frame of `channel` that starts 10 ms (at 16 kHz) of mostly loud sound; a click is no
// onset.
inline std::optional<std::size_t> loud_onset(const std::vector<std::int16_t>& interleaved,
                                             std::size_t channel) {
    constexpr std::size_t kWindow = 160;
    constexpr std::size_t kLoudInWindow = 100;  // a sine is loud but near its zero crossings
    const std::size_t frames = interleaved.size() / 2;
    const auto loud = [&](std::size_t frame) {
        return std::abs(interleaved[frame * 2 + channel]) > 4'000 ? 1U : 0U;
    };
    std::size_t count = 0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        count += loud(frame);
        if (frame >= kWindow) count -= loud(frame - kWindow);
        if (frame + 1 >= kWindow && count >= kLoudInWindow) {
            std::size_t first = frame + 1 - kWindow;
            while (!loud(first)) ++first;
            return first;
        }
    }
    return std::nullopt;
}

// Milliseconds between the onsets of the two channels, or none when one has none.
inline std::optional<double> channel_offset_ms(const std::filesystem::path& wav) {
    const auto samples = sox_stereo_samples(wav);
    const auto first = loud_onset(samples, 0);
    const auto second = loud_onset(samples, 1);
    if (!first || !second) return std::nullopt;
    const std::size_t apart = *first > *second ? *first - *second : *second - *first;
    return static_cast<double>(apart) / 16.0;
}

// A sink of the test daemon that plays into its microphone and speaker sinks at once, while it
// lives: one stream reaches both channels of a recording, with no difference in start time.
class BothSinks {
  public:
    static constexpr const char* kName = "kalmora_both_sinks";

    BothSinks() {
        const std::string command =
            std::string("pactl load-module module-combine-sink sink_name=") + kName +
            " slaves=" + env("KALMORA_TEST_MIC_SINK") + "," + env("KALMORA_TEST_SPEAKER_SINK") +
            " rate=48000 channels=1";
        module_ = std::atoi(run_output(command).c_str());
    }
    ~BothSinks() {
        if (module_ <= 0) return;
        // Nothing to do about a failure here; the daemon lives only for the tests.
        if (std::system(("pactl unload-module " + std::to_string(module_)).c_str()) != 0) return;
    }
    BothSinks(const BothSinks&) = delete;
    BothSinks& operator=(const BothSinks&) = delete;

    bool loaded() const { return module_ > 0; }

  private:
    int module_ = -1;
};

}  // namespace kalmora::test
