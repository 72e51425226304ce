#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "audio/level_meter.hpp"
#include "audio/writer.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "db/database.hpp"
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace kalmora::recording {

struct StartOptions {
    std::optional<std::string> title = std::nullopt;
    std::optional<std::string> input_device_id = std::nullopt;
    std::optional<std::string> mandant = std::nullopt;
    std::optional<std::vector<std::string>> attendees = std::nullopt;
    std::optional<std::uint32_t> expected_speakers = std::nullopt;
    bool capture_system_audio = false;
};

// The live status of the running recording.
struct CurrentRecording {
    std::string id;
    std::filesystem::path local_path;
    std::uint64_t elapsed_seconds = 0;
    std::uint64_t size_bytes = 0;
    double microphone_level = 0;
    double system_level = 0;
    bool device_lost = false;

    // {"id", "localPath", "elapsedSeconds", "sizeBytes", "levels": {"microphone", "system"},
    //  "deviceLost"}
    nlohmann::ordered_json to_json() const;
};

// Which streams of a recording are without their device: set as one goes, cleared by the first
// audio that follows. Shared by the capture threads and the status.
struct LostDevices {
    std::array<std::atomic<bool>, 2> lanes{};

    bool any() const;
};

// {"recordingId": id}
nlohmann::ordered_json recording_id_payload(const std::string& id);

// The writer task's result, handed over once when the task ends.
using WriterResult = rt::Channel<Result<audio::WriterEnd>>;

// The running recording. Lives only in the slot; released while `writer` is still present (a
// start whose row insert failed) it tells capture and writer to end and lets the writer finalise
// the file on its own.
struct ActiveRecording {
    audio::StopChannel stop_tx;
    std::string id;
    std::filesystem::path path;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<std::atomic<std::uint64_t>> samples_written;
    std::shared_ptr<std::atomic<std::uint64_t>> last_voice_ms;
    audio::WriterChannel writer_tx;
    std::optional<std::thread> capture_thread;
    std::unique_ptr<WriterResult> writer;  // present until the recording is stopped
    std::unique_ptr<audio::SystemAudioSource> system_audio;
    audio::ChannelLayout layout = audio::ChannelLayout::Microphone;
    std::shared_ptr<audio::LevelMeter> levels = std::make_shared<audio::LevelMeter>();
    std::shared_ptr<LostDevices> lost_devices = std::make_shared<LostDevices>();

    ActiveRecording(audio::StopChannel stop, std::string recording_id, std::filesystem::path file,
                    std::chrono::steady_clock::time_point start,
                    audio::WriterChannel writer_channel);
    ActiveRecording(ActiveRecording&&) noexcept = default;
    ActiveRecording& operator=(ActiveRecording&&) = delete;
    ~ActiveRecording();

    CurrentRecording snapshot() const;
};

// The active-recording slot: at most one recording runs.
struct RecordingSlot {
    rt::AsyncMutex mutex;
    std::optional<ActiveRecording> active;  // guarded by `mutex`
};

// How the silence monitor counts; tests shorten it.
struct SilenceTiming {
    std::chrono::milliseconds check_interval{2'000};
    std::chrono::milliseconds per_minute{60'000};
    std::chrono::milliseconds grace{20'000};
};

// Takes a stopped recording that may leave the machine on to its upload; fails when it cannot.
using HandOn = std::function<rt::Task<Result<void>>(std::string recording_id)>;

// What the start and stop routines use, all shared handles.
struct RecorderContext {
    std::filesystem::path data_dir = {};
    db::Pool db = {};
    db::Pool settings = {};
    HandOn hand_on = nullptr;
    std::shared_ptr<RecordingSlot> slot = std::make_shared<RecordingSlot>();
    std::shared_ptr<Events> events = nullptr;  // may be null: nothing is emitted
    audio::AudioBackends audio = {};
    SilenceTiming silence = {};
};

// Limit for each wait on the capture thread and the audio server.
inline constexpr std::chrono::milliseconds kAudioWaitLimit{10'000};

rt::Task<Result<std::string>> start_recording(RecorderContext context, StartOptions options);

// The start of the tray and the shortcut: system audio as the settings say, nothing else given.
rt::Task<Result<std::string>> start_recording_with_settings(RecorderContext context);

rt::Task<Result<std::string>> stop_recording(RecorderContext context);

// Stops the recording only if it is still `id` (compared under the slot's lock); nothing when
// another or none runs.
rt::Task<std::optional<Result<std::string>>> stop_recording_if(RecorderContext context,
                                                               std::string id);

rt::Task<std::optional<CurrentRecording>> current_recording(RecorderContext context);

// Sets the silence of the running recording back to zero; nothing when none runs.
rt::Task<void> keep_recording(RecorderContext context);

// The identifier of the running recording, if any.
rt::Task<std::optional<std::string>> active_recording_id(RecorderContext context);

// A new version-7 UUID; one process's identifiers increase strictly.
std::string make_recording_id();

}  // namespace kalmora::recording
