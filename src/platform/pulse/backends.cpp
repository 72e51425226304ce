/*
 * Builds the PulseAudio backends: one shared microphone input and permission object, and a factory
 * that makes a new system audio object on each call.
 */
#include "platform/pulse/backends.hpp"

#include "platform/pulse/audio_input.hpp"
#include "platform/pulse/system_audio.hpp"

namespace kalmora::pulse {

audio::AudioBackends audio_backends() {
    return {.input = std::make_shared<PulseAudioInput>(),
            .system_audio = [] { return std::make_unique<PulseSystemAudio>(); },
            .screen_capture = std::make_shared<PulseScreenCapturePermission>()};
}

}  // namespace kalmora::pulse
