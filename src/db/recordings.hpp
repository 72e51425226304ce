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

// The states an upload task works on and may resume: 'recorded' to 'processing', without
// 'awaiting_consent'.
bool in_upload(RecordingState state);

// One row of table recordings, fields in column order.
struct RecordingRow {
    std::string id;
    std::optional<std::string> remote_id;
    std::optional<std::string> title;
    Timestamp started_at;
    std::optional<Timestamp> ended_at;
    std::optional<std::int64_t> duration_seconds;
    std::string local_path;  // empty once the row is a tombstone
    RecordingState state = RecordingState::Recording;
    std::optional<std::string> error_message;
    std::int64_t upload_progress_percent = 0;
    std::optional<std::int64_t> audio_size_bytes;
    std::optional<std::string> metadata_json;
    Timestamp created_at;
    Timestamp updated_at;
    // The service address that issued `remote_id`; it stays in the core, never goes to the page.
    std::optional<std::string> remote_base_url;

    // Decodes a row of "SELECT * FROM recordings"; the error names the first column that failed.
    // A state text outside the ten is such a failure: the table's CHECK admits no other.
    static std::expected<RecordingRow, std::string> from_row(const Row& row);

    // camelCase keys in column order; absent values null, timestamps RFC 3339 with "Z",
    // metadataJson as the stored text; without the remote address.
    nlohmann::ordered_json to_json() const;

    bool operator==(const RecordingRow&) const = default;
};

// What a start stores: the row begins in state 'recording'.
struct NewRecording {
    std::string id;
    std::optional<std::string> title;
    std::string local_path;
    Timestamp started_at;
    std::optional<std::string> metadata_json;
};

// Every update below leaves a tombstone as it is unless it says otherwise: a recording the user
// deleted stays deleted whatever task still holds its id. An id that matches no row is no error;
// the updates answering a bool say whether a row changed.

Result<void> insert_recording(const Pool& pool, const NewRecording& recording);
// Nothing when no row has that id.
Result<std::optional<RecordingRow>> get_recording(const Pool& pool, std::string_view id);
// The rows not deleted, newest start first, at most `limit` of them.
Result<std::vector<RecordingRow>> list_live_recordings(const Pool& pool, std::int64_t limit);
// The rows in an upload state (`in_upload`), oldest start first.
Result<std::vector<RecordingRow>> list_uploadable_recordings(const Pool& pool);
// The rows still 'recording', oldest start first.
Result<std::vector<RecordingRow>> list_interrupted_recordings(const Pool& pool);
// Finished or failed rows that never reached the service, started more than `retention_days`
// ago; a failure for an expired sign-in is not finished and never listed.
Result<std::vector<RecordingRow>> list_prunable_recordings(const Pool& pool,
                                                           std::uint32_t retention_days);

Result<bool> set_recording_state(const Pool& pool, std::string_view id, RecordingState state);
// The stop's end data, and the state 'recorded'.
Result<void> store_recording_end(const Pool& pool, std::string_view id, Timestamp ended_at,
                                 std::int64_t duration_seconds, std::int64_t audio_size_bytes);
// A recovered recording's length as its repaired file tells it, and the state 'recorded'.
Result<void> store_recovered_recording(const Pool& pool, std::string_view id,
                                       std::int64_t duration_seconds,
                                       std::int64_t audio_size_bytes);
// A recovered recording whose file holds no audio: of zero length, and 'failed' with `reason`.
Result<void> store_empty_recovered_recording(const Pool& pool, std::string_view id,
                                             std::string_view reason);
// The service's identifier with the address that issued it.
Result<bool> set_recording_remote_id(const Pool& pool, std::string_view id,
                                     std::string_view remote_id, std::string_view base_url);
// Gives the identifiers stored before their addresses were kept the address `base_url`; answers
// how many.
Result<std::uint64_t> place_unplaced_remote_ids(const Pool& pool, std::string_view base_url);
// Only over an upload state: a task that lost a race with another one, which completed the row
// meanwhile, cannot turn that outcome round.
Result<bool> mark_recording_failed(const Pool& pool, std::string_view id, std::string_view reason);
// Title and metadata while they have not yet gone to the service (states 'recording',
// 'recorded', 'awaiting_consent' and 'encoding'); absent values are stored as NULL.
Result<bool> update_unsent_recording_metadata(const Pool& pool, std::string_view id,
                                              const std::optional<std::string>& title,
                                              const std::optional<std::string>& metadata_json);
// Stores the metadata holding a consent record and the state 'recorded'.
Result<bool> store_recording_consent(const Pool& pool, std::string_view id,
                                     const std::string& metadata_json);

// Keeps the row as state 'deleted' with its personal columns cleared; a tombstone too.
Result<void> tombstone_recording(const Pool& pool, std::string_view id);
// The same for every row not yet deleted; answers how many.
Result<std::uint64_t> tombstone_all_recordings(const Pool& pool);
// Removes the tombstones last changed more than `retention_days` ago; answers how many.
Result<std::uint64_t> purge_old_tombstones(const Pool& pool, std::uint32_t retention_days);
// Removes every row; answers how many.
Result<std::uint64_t> delete_all_recordings(const Pool& pool);

// The non-empty local paths of every row not deleted, in the database's order.
Result<std::vector<std::string>> list_local_paths(const Pool& pool);
// Puts the uploads that failed for an expired sign-in back to 'recorded' and returns their ids,
// in the order found. Queueing them is the caller's task. A row deleted between the search and its
// update is reset all the same.
Result<std::vector<std::string>> reset_auth_expired_failures(const Pool& pool);
// Failures for missing consent go back to 'awaiting_consent'; answers how many. The one update
// that leaves updated_at alone: the row's age still counts from the refusal.
Result<std::uint64_t> hold_consent_refusals(const Pool& pool);

}  // namespace kalmora::db
