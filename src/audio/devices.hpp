#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "audio/capture.hpp"
#include "base/error.hpp"
#include "rt/channel.hpp"

// Input devices as the rest of the core uses them: the device and permission commands, and the
// capture thread that holds one device open for a recording.
namespace kalmora::audio {

enum class PermissionStatus { Unknown, Granted, Denied };

struct Permissions {
    PermissionStatus microphone = PermissionStatus::Unknown;
    PermissionStatus screen_capture = PermissionStatus::Unknown;
};

// `list_input_devices`: [{"id", "name", "isDefault"}, ...] in the library's order.
Result<nlohmann::ordered_json> list_input_devices(AudioInput& input);

// The microphone counts as granted when at least one input device is listed (else unknown; it
// is never asked of the system); the system audio as the platform's probe says, unknown when the
// probe fails. Never fails.
Permissions probe_permissions(AudioInput& input, ScreenCapturePermission& screen);

// {"microphone", "screenCapture"} as "unknown", "granted" or "denied".
nlohmann::ordered_json to_json(const Permissions& permissions);

// `check_audio_permissions`, `request_audio_permissions` and `request_screen_recording`: none
// shows a prompt, and Linux has no settings pane to open for the system audio, so each answers
// the probe.
nlohmann::ordered_json check_audio_permissions(AudioInput& input, ScreenCapturePermission& screen);
nlohmann::ordered_json request_audio_permissions(AudioInput& input,
                                                 ScreenCapturePermission& screen);
nlohmann::ordered_json request_screen_recording(AudioInput& input, ScreenCapturePermission& screen);

// Empty messages; a message, or the channel's closing, ends the capture.
using StopChannel = rt::Channel<std::monostate>;
// The capture thread's one report: the stream's format or why there is none.
using InitChannel = rt::Channel<Result<InputFormat>>;

// The capture thread's body ("kalmora-audio"): opens and starts the microphone (`device` absent
// or "system_default" for the default input), reports once on `init` (the format, or the
// `AudioDeviceUnavailable` error, after which it ends), then waits for the stop signal in
// timed receives of 200 ms and closes the stream. `init` is closed when the thread ends, so a
// thread that ends without a report is seen.
void run_capture_thread(std::shared_ptr<AudioInput> input, StopChannel stop, InitChannel init,
                        std::optional<std::string> device, ChunkOutlet writer);

// A running capture thread: stop it with one message on `stop` (or by closing it), then join.
struct CaptureThread {
    std::thread thread;
    StopChannel stop;
    InputFormat format;
};

// Starts the capture thread and waits, blocking the caller, up to `limit` for its report. Errors:
// the thread's own report; `Internal` "spawn audio thread: {}" or "audio init result: receiving
// on a closed channel"; `AudioDeviceUnavailable` "audio init result: no report within {} ms" on
// the time limit, after which the thread is told to stop and left to end by itself.
Result<CaptureThread> start_capture_thread(std::shared_ptr<AudioInput> input,
                                           std::optional<std::string> device, ChunkOutlet writer,
                                           std::chrono::milliseconds limit);

}  // namespace kalmora::audio
