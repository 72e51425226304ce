#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/timestamp.hpp"
#include "db/database.hpp"

namespace kalmora::db {

// Same order as the CHECK list of table recordings.
enum class RecordingState {
    Recording,
    Recorded,
    AwaitingConsent,
    Encoding,
    Uploading,
    Uploaded,
    Processing,
    Completed,
    Failed,
    Deleted,
};

inline constexpr std::array<RecordingState, 10> kAllRecordingStates = {
    RecordingState::Recording,  RecordingState::Recorded,  RecordingState::AwaitingConsent,
    RecordingState::Encoding,   RecordingState::Uploading, RecordingState::Uploaded,
    RecordingState::Processing, RecordingState::Completed, RecordingState::Failed,
    RecordingState::Deleted,
};

// The stored text: "recording", "awaiting_consent", ...
std::string_view to_text(RecordingState state);
std::optional<RecordingState> recording_state_from_text(std::string_view text);

// One row of table recordings, fields in column order.
struct RecordingRow {
    std::string id;
    std::optional<std::string> remote_id;
    std::optional<std::string> title;
    Timestamp started_at;
    std::optional<Timestamp> ended_at;
    std::optional<std::int64_t> duration_seconds;
    std::string local_path;  // empty once the row is a tombstone
    std::string state;       // a RecordingState text
    std::optional<std::string> error_message;
    std::int64_t upload_progress_percent = 0;
    std::optional<std::int64_t> audio_size_bytes;
    std::optional<std::string> metadata_json;
    Timestamp created_at;
    Timestamp updated_at;

    // Decodes a row of "SELECT * FROM recordings"; the error names the first column that failed.
    static std::expected<RecordingRow, std::string> from_row(const Row& row);

    // camelCase keys in column order; absent values null, timestamps RFC 3339 with "Z",
    // metadataJson as the stored text.
    nlohmann::ordered_json to_json() const;

    bool operator==(const RecordingRow&) const = default;
};

// Nothing when no row has that id.
Result<std::optional<RecordingRow>> get_recording(const Pool& pool, std::string_view id);
// An id that matches no row is no error, here and in the two updates below.
Result<void> set_recording_state(const Pool& pool, std::string_view id, RecordingState state);
// Keeps the row as state 'deleted' with its personal columns cleared.
Result<void> tombstone_recording(const Pool& pool, std::string_view id);
// Absent values are stored as NULL, overwriting what was there.
Result<void> update_recording_metadata(const Pool& pool, std::string_view id,
                                       const std::optional<std::string>& title,
                                       const std::optional<std::string>& metadata_json);
// The same while the row's title and metadata have not yet gone to the service (states
// 'recording', 'recorded', 'awaiting_consent' and 'encoding'); false when the row is past that or
// absent.
Result<bool> update_unsent_recording_metadata(const Pool& pool, std::string_view id,
                                              const std::optional<std::string>& title,
                                              const std::optional<std::string>& metadata_json);
// Stores the metadata holding a consent record and the state 'recorded', unless the row is
// deleted; false when it is (or absent).
Result<bool> store_recording_consent(const Pool& pool, std::string_view id,
                                     const std::string& metadata_json);
// The non-empty local paths of every row not deleted, in the database's order.
Result<std::vector<std::string>> list_local_paths(const Pool& pool);
// Puts the uploads that failed for an expired sign-in back to 'recorded' and returns their ids,
// in the order found. Queueing them is the caller's task.
Result<std::vector<std::string>> reset_auth_expired_failures(const Pool& pool);

}  // namespace kalmora::db
