#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "db/database.hpp"
#include "rt/task.hpp"
#include "upload/queue.hpp"

namespace kalmora::commands {

// Whether a recording's metadata holds a consent record whose `status` is exactly "confirmed";
// only that decides whether the recording may leave the machine.
bool consent_confirmed(const std::optional<std::string>& metadata_json);

// The metadata object as compact JSON with its keys in byte order, or nothing when no value
// survives trimming and range checks.
std::optional<std::string> build_metadata_json(const std::optional<std::string>& mandant,
                                               const std::optional<std::vector<std::string>>& attendees,
                                               const std::optional<std::string>& notes,
                                               const std::optional<nlohmann::json>& consent,
                                               std::optional<std::uint32_t> expected_speakers);

// Stores the consent record in a stopped recording and releases it for upload.
// `args` is the page's {"id", "consent", "expectedSpeakers"}.
rt::Task<CommandResult> recording_confirm_consent(db::Pool db, upload::UploadQueue upload_tx, nlohmann::json args);

}  // namespace kalmora::commands
