/*
 * Maps rows of the recordings table to RecordingRow values and JSON, and runs each state change as
 * a single SQL statement through the pool. Reads go through fetch_rows, which decodes every row
 * with RecordingRow::from_row; a Decoder keeps the first column error it meets. Writes go through
 * run, which drops the count, or through changed, which reports whether any row matched. Most
 * updates skip rows in the deleted state, so a tombstone is not revived. The state lists used in
 * IN clauses are built once from to_text over kAllRecordingStates.
 */
#include "db/recordings.hpp"

#include <functional>

#include <fmt/format.h>

namespace kalmora::db {
namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    // An empty optional becomes JSON null; otherwise the value is converted as is.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// This non-template overload is chosen for optional<Timestamp>, so present times come out as RFC
// 3339 text with a Z suffix.
nlohmann::ordered_json or_null(const std::optional<Timestamp>& value) {
    return value ? nlohmann::ordered_json(format_rfc3339(*value, UtcSuffix::Z))
                 : nlohmann::ordered_json(nullptr);
}

// An empty optional binds the null alternative of Param, which SQLite stores as NULL.
Param text_or_null(const std::optional<std::string>& value) {
    if (value) return *value;
    return nullptr;
}

// A text that is not the exact text of any state yields an error naming both the column and the
// text it found.
std::expected<RecordingState, std::string> read_state(const Row& row, std::string_view column) {
    auto text = row.text(column);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto state = recording_state_from_text(*text)) return *state;
    return std::unexpected(
        fmt::format("error decoding column \"{}\": not a recording state: \"{}\"", column, *text));
}

// Reads one field; the first failure is kept and the later reads are skipped.
class Decoder {
  public:
    explicit Decoder(const Row& row) : row_(row) {}

    // std::invoke accepts both member pointers such as &Row::text and free functions such as
    // read_state. Once an error is stored, every later read returns at once and leaves its field
    // untouched. The error reported is therefore that of the earliest failing column in the order
    // from_row reads them.
    template <typename T, typename Read>
    void read(T& field, std::string_view column, Read read_column) {
        if (error_) return;
        auto value = std::invoke(read_column, row_, column);
        if (value) {
            field = std::move(*value);
        } else {
            error_ = std::move(value.error());
        }
    }

    const std::optional<std::string>& error() const { return error_; }

  private:
    const Row& row_;
    std::optional<std::string> error_;
};

// The stored texts of the states `keep` admits, as the inside of an SQL IN list.
std::string state_list(bool (*keep)(RecordingState)) {
    // For in_upload the result holds the five states in_upload accepts, each single-quoted and
    // comma-separated, in the order of kAllRecordingStates.
    std::string list;
    for (const auto state : kAllRecordingStates) {
        if (!keep(state)) continue;
        if (!list.empty()) list += ',';
        list += fmt::format("'{}'", to_text(state));
    }
    return list;
}

const std::string& upload_states() {
    // Built on first use and reused by both queries that filter on upload states.
    static const std::string list = state_list(in_upload);
    return list;
}

// The personal columns a tombstone no longer holds.
constexpr std::string_view kTombstoneSet =
    "UPDATE recordings SET state = 'deleted', title = NULL, metadata_json = NULL, "
    "local_path = '', error_message = NULL, updated_at = CURRENT_TIMESTAMP ";

// For 30 days this gives "-30 days", the modifier that SQLite's datetime('now', ?1) subtracts from
// the current time.
std::string retention_modifier(std::uint32_t retention_days) {
    return fmt::format("-{} days", retention_days);
}

// A single row that fails to decode fails the whole call as a DatabaseError; no partial list is
// returned.
Result<std::vector<RecordingRow>> fetch_rows(const Pool& pool, std::string_view sql,
                                             const std::vector<Param>& params = {}) {
    auto rows = pool.fetch_all(sql, params);
    if (!rows) return std::unexpected(rows.error());
    std::vector<RecordingRow> decoded;
    decoded.reserve(rows->size());
    for (const auto& row : *rows) {
        auto one = RecordingRow::from_row(row);
        if (!one) return std::unexpected(AppError::database(std::move(one.error())));
        decoded.push_back(std::move(*one));
    }
    return decoded;
}

Result<void> run(const Pool& pool, std::string_view sql, const std::vector<Param>& params) {
    auto done = pool.execute(sql, params);
    if (!done) return std::unexpected(done.error());
    return {};
}

// True when at least one row changed. False covers both an unknown id and a row the state filter
// excluded.
Result<bool> changed(const Pool& pool, std::string_view sql, const std::vector<Param>& params) {
    auto done = pool.execute(sql, params);
    if (!done) return std::unexpected(done.error());
    return *done > 0;
}

}  // namespace

std::string_view to_text(RecordingState state) {
    switch (state) {
        case RecordingState::Recording:
            return "recording";
        case RecordingState::Recorded:
            return "recorded";
        case RecordingState::AwaitingConsent:
            return "awaiting_consent";
        case RecordingState::Encoding:
            return "encoding";
        case RecordingState::Uploading:
            return "uploading";
        case RecordingState::Uploaded:
            return "uploaded";
        case RecordingState::Processing:
            return "processing";
        case RecordingState::Completed:
            return "completed";
        case RecordingState::Failed:
            return "failed";
        case RecordingState::Deleted:
            return "deleted";
    }
    return {};
}

std::optional<RecordingState> recording_state_from_text(std::string_view text) {
    for (const auto state : kAllRecordingStates) {
        // A linear search over every state, with an exact and case-sensitive match; it is the
        // inverse of to_text.
        if (to_text(state) == text) return state;
    }
    return std::nullopt;
}

// True for the states from recorded through processing, the stretch the upload queries select.
bool in_upload(RecordingState state) {
    switch (state) {
        case RecordingState::Recorded:
        case RecordingState::Encoding:
        case RecordingState::Uploading:
        case RecordingState::Uploaded:
        case RecordingState::Processing:
            return true;
        case RecordingState::Recording:
        case RecordingState::AwaitingConsent:
        case RecordingState::Completed:
        case RecordingState::Failed:
        case RecordingState::Deleted:
            return false;
    }
    return false;
}

// Columns are looked up by name, so the column order of SELECT * does not matter.
std::expected<RecordingRow, std::string> RecordingRow::from_row(const Row& row) {
    RecordingRow out;
    Decoder in(row);
    in.read(out.id, "id", &Row::text);
    in.read(out.remote_id, "remote_id", &Row::optional_text);
    in.read(out.title, "title", &Row::optional_text);
    in.read(out.started_at, "started_at", &Row::timestamp);
    in.read(out.ended_at, "ended_at", &Row::optional_timestamp);
    in.read(out.duration_seconds, "duration_seconds", &Row::optional_integer);
    in.read(out.local_path, "local_path", &Row::text);
    in.read(out.state, "state", read_state);
    in.read(out.error_message, "error_message", &Row::optional_text);
    in.read(out.upload_progress_percent, "upload_progress_percent", &Row::integer);
    in.read(out.audio_size_bytes, "audio_size_bytes", &Row::optional_integer);
    in.read(out.metadata_json, "metadata_json", &Row::optional_text);
    in.read(out.created_at, "created_at", &Row::timestamp);
    in.read(out.updated_at, "updated_at", &Row::timestamp);
    in.read(out.remote_base_url, "remote_base_url", &Row::optional_text);
    if (in.error()) return std::unexpected(*in.error());
    return out;
}

// Keys are camelCase, and ordered_json keeps them in insertion order. Timestamps are written with
// a Z suffix even though inserts store them with an offset.
nlohmann::ordered_json RecordingRow::to_json() const {
    nlohmann::ordered_json out;
    out["id"] = id;
    out["remoteId"] = or_null(remote_id);
    out["title"] = or_null(title);
    out["startedAt"] = format_rfc3339(started_at, UtcSuffix::Z);
    out["endedAt"] = or_null(ended_at);
    out["durationSeconds"] = or_null(duration_seconds);
    out["localPath"] = local_path;
    out["state"] = to_text(state);
    out["errorMessage"] = or_null(error_message);
    out["uploadProgressPercent"] = upload_progress_percent;
    out["audioSizeBytes"] = or_null(audio_size_bytes);
    out["metadataJson"] = or_null(metadata_json);
    out["createdAt"] = format_rfc3339(created_at, UtcSuffix::Z);
    out["updatedAt"] = format_rfc3339(updated_at, UtcSuffix::Z);
    return out;
}

// A new row always starts in the recording state, and started_at is stored with a numeric offset
// suffix.
Result<void> insert_recording(const Pool& pool, const NewRecording& recording) {
    return run(
        pool,
        "INSERT INTO recordings (id, title, local_path, started_at, state, metadata_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {recording.id, text_or_null(recording.title), recording.local_path,
         format_rfc3339(recording.started_at, UtcSuffix::Offset),
         std::string(to_text(RecordingState::Recording)), text_or_null(recording.metadata_json)});
}

Result<std::optional<RecordingRow>> get_recording(const Pool& pool, std::string_view id) {
    auto rows = fetch_rows(pool, "SELECT * FROM recordings WHERE id = ?1", {std::string(id)});
    if (!rows) return std::unexpected(rows.error());
    // A missing id yields nullopt rather than an error.
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// Newest first, with the offset fixed at 0, so only the first limit rows are returned.
Result<std::vector<RecordingRow>> list_live_recordings(const Pool& pool, std::int64_t limit) {
    return fetch_rows(pool,
                      "SELECT * FROM recordings WHERE state <> 'deleted' "
                      "ORDER BY started_at DESC LIMIT ?1 OFFSET ?2",
                      {limit, std::int64_t{0}});
}

Result<std::vector<RecordingRow>> list_uploadable_recordings(const Pool& pool) {
    // Built once on first use, because the IN list is fixed; oldest recordings come first.
    static const std::string sql = fmt::format(
        "SELECT * FROM recordings WHERE state IN ({}) ORDER BY started_at ASC", upload_states());
    return fetch_rows(pool, sql);
}

Result<std::vector<RecordingRow>> list_interrupted_recordings(const Pool& pool) {
    return fetch_rows(pool,
                      "SELECT * FROM recordings WHERE state = 'recording' ORDER BY started_at ASC");
}

Result<std::vector<RecordingRow>> list_prunable_recordings(const Pool& pool,
                                                           std::uint32_t retention_days) {
    // Only rows never sent (remote_id is NULL) in a final state qualify. IS keeps failed rows with
    // a NULL message prunable, because NOT (NULL = ...) would be NULL and drop them. datetime()
    // normalises the offset in started_at to UTC before the comparison.
    return fetch_rows(
        pool,
        "SELECT * FROM recordings WHERE remote_id IS NULL AND state IN ('failed', 'completed') "
        "AND NOT (state = 'failed' AND error_message IS 'auth_expired') "
        "AND datetime(started_at) < datetime('now', ?1)",
        {retention_modifier(retention_days)});
}

// Any state may be set, except on a tombstoned row.
Result<bool> set_recording_state(const Pool& pool, std::string_view id, RecordingState state) {
    return changed(pool,
                   "UPDATE recordings SET state = ?1, updated_at = CURRENT_TIMESTAMP "
                   "WHERE id = ?2 AND state <> 'deleted'",
                   {std::string(to_text(state)), std::string(id)});
}

// ended_at is stored with an offset suffix, as started_at is, and the state moves to recorded.
Result<void> store_recording_end(const Pool& pool, std::string_view id, Timestamp ended_at,
                                 std::int64_t duration_seconds, std::int64_t audio_size_bytes) {
    return run(pool,
               "UPDATE recordings SET state = 'recorded', ended_at = ?1, duration_seconds = ?2, "
               "audio_size_bytes = ?3, updated_at = CURRENT_TIMESTAMP "
               "WHERE id = ?4 AND state <> 'deleted'",
               {format_rfc3339(ended_at, UtcSuffix::Offset), duration_seconds, audio_size_bytes,
                std::string(id)});
}

// Unlike store_recording_end, this leaves ended_at as it is.
Result<void> store_recovered_recording(const Pool& pool, std::string_view id,
                                       std::int64_t duration_seconds,
                                       std::int64_t audio_size_bytes) {
    return run(pool,
               "UPDATE recordings SET state = 'recorded', duration_seconds = ?1, "
               "audio_size_bytes = ?2, updated_at = CURRENT_TIMESTAMP "
               "WHERE id = ?3 AND state <> 'deleted'",
               {duration_seconds, audio_size_bytes, std::string(id)});
}

// The recording is marked failed with zero duration and size, and reason becomes its
// error_message.
Result<void> store_empty_recovered_recording(const Pool& pool, std::string_view id,
                                             std::string_view reason) {
    return run(pool,
               "UPDATE recordings SET state = 'failed', duration_seconds = 0, "
               "audio_size_bytes = 0, error_message = ?1, updated_at = CURRENT_TIMESTAMP "
               "WHERE id = ?2 AND state <> 'deleted'",
               {std::string(reason), std::string(id)});
}

Result<bool> set_recording_remote_id(const Pool& pool, std::string_view id,
                                     std::string_view remote_id, std::string_view base_url) {
    return changed(pool,
                   "UPDATE recordings SET remote_id = ?1, remote_base_url = ?2, "
                   "updated_at = CURRENT_TIMESTAMP WHERE id = ?3 AND state <> 'deleted'",
                   {std::string(remote_id), std::string(base_url), std::string(id)});
}

// Fills in the base URL only on rows that have a remote id but none yet, whatever their state.
// updated_at is left unchanged, and the count of rows filled is returned.
Result<std::uint64_t> place_unplaced_remote_ids(const Pool& pool, std::string_view base_url) {
    return pool.execute(
        "UPDATE recordings SET remote_base_url = ?1 "
        "WHERE remote_id IS NOT NULL AND remote_base_url IS NULL",
        {std::string(base_url)});
}

Result<bool> mark_recording_failed(const Pool& pool, std::string_view id, std::string_view reason) {
    // Only rows in an upload state move to failed, so a completed, already failed or deleted row
    // reports false.
    static const std::string sql = fmt::format(
        "UPDATE recordings SET state = 'failed', error_message = ?1, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND state IN ({})",
        upload_states());
    return changed(pool, sql, {std::string(reason), std::string(id)});
}

Result<bool> update_unsent_recording_metadata(const Pool& pool, std::string_view id,
                                              const std::optional<std::string>& title,
                                              const std::optional<std::string>& metadata_json) {
    // Both fields are overwritten, and an empty optional writes NULL. Only the four listed states
    // qualify.
    return changed(
        pool,
        "UPDATE recordings SET title = ?1, metadata_json = ?2, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?3 AND state IN ('recording', 'recorded', 'awaiting_consent', 'encoding')",
        {text_or_null(title), text_or_null(metadata_json), std::string(id)});
}

Result<bool> store_recording_consent(const Pool& pool, std::string_view id,
                                     const std::string& metadata_json) {
    // Moves any non-deleted row back to recorded, whatever its state.
    return changed(pool,
                   "UPDATE recordings SET metadata_json = ?1, state = 'recorded', "
                   "updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND state <> 'deleted'",
                   {metadata_json, std::string(id)});
}

Result<void> tombstone_recording(const Pool& pool, std::string_view id) {
    // There is no state filter, so tombstoning a deleted row again only refreshes updated_at. That
    // also restarts its purge_old_tombstones clock.
    static const std::string sql = std::string(kTombstoneSet) + "WHERE id = ?1";
    return run(pool, sql, {std::string(id)});
}

Result<std::uint64_t> tombstone_all_recordings(const Pool& pool) {
    // The count returned is the number of live rows turned into tombstones.
    static const std::string sql = std::string(kTombstoneSet) + "WHERE state <> 'deleted'";
    return pool.execute(sql);
}

Result<std::uint64_t> purge_old_tombstones(const Pool& pool, std::uint32_t retention_days) {
    // updated_at is written by CURRENT_TIMESTAMP in the same UTC text form that datetime()
    // returns, so the text comparison orders correctly.
    return pool.execute(
        "DELETE FROM recordings WHERE state = 'deleted' AND updated_at < datetime('now', ?1)",
        {retention_modifier(retention_days)});
}

Result<std::uint64_t> delete_all_recordings(const Pool& pool) {
    // Unlike the tombstone calls, this also removes rows that are already deleted.
    return pool.execute("DELETE FROM recordings");
}

Result<std::vector<std::string>> list_local_paths(const Pool& pool) {
    auto rows = pool.fetch_all("SELECT local_path FROM recordings WHERE state <> 'deleted'");
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> paths;
    for (const auto& row : *rows) {
        auto path = row.text("local_path");
        if (!path) return std::unexpected(AppError::database(path.error()));
        // Empty paths are skipped, including the empty strings that tombstones hold.
        if (!path->empty()) paths.push_back(std::move(*path));
    }
    return paths;
}

// The ids are collected first so they can be returned. Each row is then reset by id in its own
// statement, outside any transaction, so a failure partway leaves the earlier rows reset.
Result<std::vector<std::string>> reset_auth_expired_failures(const Pool& pool) {
    auto rows = pool.fetch_all(
        "SELECT id FROM recordings WHERE state = 'failed' AND remote_id IS NULL AND "
        "error_message = 'auth_expired'");
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> ids;
    for (const auto& row : *rows) {
        auto id = row.text("id");
        if (!id) return std::unexpected(AppError::database(id.error()));
        ids.push_back(std::move(*id));
    }
    for (const auto& id : ids) {
        auto done = run(pool,
                        "UPDATE recordings SET state = 'recorded', error_message = NULL, "
                        "updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                        {id});
        if (!done) return std::unexpected(done.error());
    }
    return ids;
}

// In SQLite, LIKE matches ASCII letters without regard to case, and the % on each side matches the
// marker anywhere in the message. updated_at is not changed.
Result<std::uint64_t> hold_consent_refusals(const Pool& pool) {
    return pool.execute(
        "UPDATE recordings SET state = 'awaiting_consent', error_message = NULL "
        "WHERE state = 'failed' AND error_message LIKE '%CONSENT_REQUIRED%'");
}

}  // namespace kalmora::db
