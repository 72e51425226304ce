#pragma once

#include <cstdint>

namespace kalmora::audio {

// What a recording's file holds: the microphone alone in one channel, or the microphone in the
// first channel and the system audio in the second.
enum class ChannelLayout : std::uint8_t { Microphone, MicrophoneAndSystem };

constexpr std::uint16_t channel_count(ChannelLayout layout) {
    return layout == ChannelLayout::MicrophoneAndSystem ? 2 : 1;
}

// The layout a file of `channels` channels is read as: its first two channels, or its only one.
constexpr ChannelLayout layout_of_channels(std::uint16_t channels) {
    return channels >= 2 ? ChannelLayout::MicrophoneAndSystem : ChannelLayout::Microphone;
}

}  // namespace kalmora::audio
