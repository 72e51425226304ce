#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "recording/recorder.hpp"
#include "rt/task.hpp"
#include "upload/queue.hpp"

namespace kalmora::commands {

// Stores the consent record in a stopped recording and releases it for upload.
// `args` is the page's {"id", "consent", "expectedSpeakers"}.
rt::Task<CommandResult> recording_confirm_consent(db::Pool db, upload::UploadQueue upload_tx,
                                                  nlohmann::json args);

// The start and stop routines' view of the shared state; a stopped recording goes on to the
// upload queue.
recording::RecorderContext recorder_context(const AppState& state);

// {"title", "inputDeviceId", "captureSystemAudio" (required), "mandant", "attendees",
// "expectedSpeakers"} -> {"recordingId"}
rt::Task<CommandResult> recording_start(recording::RecorderContext context, nlohmann::json args);
rt::Task<CommandResult> recording_stop(recording::RecorderContext context);
// The live status, or null when no recording runs.
rt::Task<CommandResult> recording_current(recording::RecorderContext context);
// The answer to a silence warning: the silence counts from now. Null, also when none runs.
rt::Task<CommandResult> recording_keep_recording(recording::RecorderContext context);
// Rewrites title and metadata of the recording `id` (absent: the running one; nothing when none
// runs) while they have not yet gone to the service; later, nothing.
rt::Task<CommandResult> recording_update_metadata(recording::RecorderContext context,
                                                  nlohmann::json args);

}  // namespace kalmora::commands
