#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kalmora {

// Every event the core emits, by the name the page and the native listeners hear, with its
// payload. The page's list of the same names is ui/src/events.ts; the test command's contract
// check holds the two equal, and keeps these names out of every other file.
namespace event {

// The local recording id (text).
inline constexpr std::string_view kRecordingStarted = "recording:started";
inline constexpr std::string_view kRecordingStopped = "recording:stopped";
inline constexpr std::string_view kRecordingAwaitingConsent = "recording:awaiting_consent";
inline constexpr std::string_view kRecordingUploaded = "recording:uploaded";
inline constexpr std::string_view kRecordingProcessed = "recording:processed";
inline constexpr std::string_view kRecordingFailed = "recording:failed";
inline constexpr std::string_view kRecordingSilenceCleared = "recording:silence_cleared";
// {"id", "graceSeconds"}
inline constexpr std::string_view kRecordingSilenceWarning = "recording:silence_warning";
// {"recordingId", "device": "microphone" | "system"}
inline constexpr std::string_view kRecordingDeviceLost = "recording:device_lost";
inline constexpr std::string_view kRecordingDeviceFound = "recording:device_found";
// None (null).
inline constexpr std::string_view kRecordingDeleted = "recording:deleted";
// None: the service's page came in after the list answered without it.
inline constexpr std::string_view kRecordingsServiceRows = "recordings:service_rows";
// None, or {"reason": "service_address_changed"}.
inline constexpr std::string_view kAuthExpired = "auth:expired";
// None; emitted by the shell's tray menu.
inline constexpr std::string_view kTrayOpenSettings = "tray:open_settings";
inline constexpr std::string_view kTrayOpenDashboard = "tray:open_dashboard";

}  // namespace event

// Application-wide events towards the page and native listeners. `emit` may be called from any
// thread and never blocks the caller; delivery happens later on the desktop shell's main thread.
class Events {
  public:
    virtual ~Events() = default;
    virtual void emit(std::string_view name, nlohmann::ordered_json payload) = 0;
};

}  // namespace kalmora
