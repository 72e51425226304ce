#pragma once

#include "audio/capture.hpp"

namespace kalmora::pulse {

// Microphone, system audio and the system audio's permission, all on the PulseAudio server.
audio::AudioBackends audio_backends();

}  // namespace kalmora::pulse
