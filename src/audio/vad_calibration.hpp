#pragma once

#include <cstddef>

// How the detector turns speexdsp's per-frame speech probability into one probability per block.
// The numbers were measured with bench/audio_vad_bench.cpp on espeak-ng speech in noise.
namespace kalmora::audio::vad_calibration {

inline constexpr std::size_t kFrameSamples = 256;  // 16 ms at 16 kHz
inline constexpr std::size_t kBlockFrames = 16;    // one 4096-sample block

// speexdsp's own decision thresholds (35/20) flag nearly all noise; these hold up in noise.
inline constexpr int kStartPercent = 85;
inline constexpr int kContinuePercent = 70;

// The share of speech frames in a block that separates speech from non-speech best; it is mapped
// to the probability 0.5, the threshold the application passes.
inline constexpr float kShareAtHalf = 5.5F / 16.0F;

constexpr bool frame_is_speech(int percent, bool in_speech) {
    return percent >= (in_speech ? kContinuePercent : kStartPercent);
}

// Piecewise linear and monotonic: 0 -> 0, kShareAtHalf -> 0.5, 1 -> 1.
constexpr float probability_of(float share) {
    if (share <= kShareAtHalf) return 0.5F * share / kShareAtHalf;
    return 0.5F + 0.5F * (share - kShareAtHalf) / (1.0F - kShareAtHalf);
}

}  // namespace kalmora::audio::vad_calibration
