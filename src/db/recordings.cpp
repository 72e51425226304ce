#include "db/recordings.hpp"

namespace kalmora::db {
namespace {

constexpr std::array<std::string_view, 10> kStateTexts = {
    "recording", "recorded",   "awaiting_consent", "encoding", "uploading",
    "uploaded",  "processing", "completed",        "failed",   "deleted",
};

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json or_null(const std::optional<Timestamp>& value) {
    return value ? nlohmann::ordered_json(format_rfc3339(*value, UtcSuffix::Z))
                 : nlohmann::ordered_json(nullptr);
}

// Reads one field; the first failure is kept and the later reads are skipped.
class Decoder {
  public:
    explicit Decoder(const Row& row) : row_(row) {}

    template <typename T, typename Read>
    void read(T& field, std::string_view column, Read read_column) {
        if (error_) return;
        auto value = (row_.*read_column)(column);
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

}  // namespace

std::string_view to_text(RecordingState state) {
    return kStateTexts[static_cast<std::size_t>(state)];
}

std::optional<RecordingState> recording_state_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
        if (kStateTexts[i] == text) return kAllRecordingStates[i];
    }
    return std::nullopt;
}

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
    in.read(out.state, "state", &Row::text);
    in.read(out.error_message, "error_message", &Row::optional_text);
    in.read(out.upload_progress_percent, "upload_progress_percent", &Row::integer);
    in.read(out.audio_size_bytes, "audio_size_bytes", &Row::optional_integer);
    in.read(out.metadata_json, "metadata_json", &Row::optional_text);
    in.read(out.created_at, "created_at", &Row::timestamp);
    in.read(out.updated_at, "updated_at", &Row::timestamp);
    if (in.error()) return std::unexpected(*in.error());
    return out;
}

nlohmann::ordered_json RecordingRow::to_json() const {
    nlohmann::ordered_json out;
    out["id"] = id;
    out["remoteId"] = or_null(remote_id);
    out["title"] = or_null(title);
    out["startedAt"] = format_rfc3339(started_at, UtcSuffix::Z);
    out["endedAt"] = or_null(ended_at);
    out["durationSeconds"] = or_null(duration_seconds);
    out["localPath"] = local_path;
    out["state"] = state;
    out["errorMessage"] = or_null(error_message);
    out["uploadProgressPercent"] = upload_progress_percent;
    out["audioSizeBytes"] = or_null(audio_size_bytes);
    out["metadataJson"] = or_null(metadata_json);
    out["createdAt"] = format_rfc3339(created_at, UtcSuffix::Z);
    out["updatedAt"] = format_rfc3339(updated_at, UtcSuffix::Z);
    return out;
}

Result<std::optional<RecordingRow>> get_recording(const Pool& pool, std::string_view id) {
    auto rows = pool.fetch_all("SELECT * FROM recordings WHERE id = ?1", {std::string(id)});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    auto row = RecordingRow::from_row(rows->front());
    if (!row) return std::unexpected(AppError::database(row.error()));
    return std::move(*row);
}

Result<void> set_recording_state(const Pool& pool, std::string_view id, RecordingState state) {
    auto done = pool.execute(
        "UPDATE recordings SET state = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
        {std::string(to_text(state)), std::string(id)});
    if (!done) return std::unexpected(done.error());
    return {};
}

Result<void> tombstone_recording(const Pool& pool, std::string_view id) {
    auto done = pool.execute(
        "UPDATE recordings SET state = 'deleted', title = NULL, metadata_json = NULL, "
        "local_path = '', error_message = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
        {std::string(id)});
    if (!done) return std::unexpected(done.error());
    return {};
}

namespace {

Param text_or_null(const std::optional<std::string>& value) {
    if (value) return *value;
    return nullptr;
}

}  // namespace

Result<void> update_recording_metadata(const Pool& pool, std::string_view id,
                                       const std::optional<std::string>& title,
                                       const std::optional<std::string>& metadata_json) {
    auto done = pool.execute(
        "UPDATE recordings SET title = ?1, metadata_json = ?2, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?3",
        {text_or_null(title), text_or_null(metadata_json), std::string(id)});
    if (!done) return std::unexpected(done.error());
    return {};
}

Result<bool> update_unsent_recording_metadata(const Pool& pool, std::string_view id,
                                              const std::optional<std::string>& title,
                                              const std::optional<std::string>& metadata_json) {
    auto done = pool.execute(
        "UPDATE recordings SET title = ?1, metadata_json = ?2, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?3 AND state IN ('recording', 'recorded', 'awaiting_consent', 'encoding')",
        {text_or_null(title), text_or_null(metadata_json), std::string(id)});
    if (!done) return std::unexpected(done.error());
    return *done > 0;
}

Result<bool> store_recording_consent(const Pool& pool, std::string_view id,
                                     const std::string& metadata_json) {
    auto done = pool.execute(
        "UPDATE recordings SET metadata_json = ?1, state = 'recorded', "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND state <> 'deleted'",
        {metadata_json, std::string(id)});
    if (!done) return std::unexpected(done.error());
    return *done > 0;
}

Result<std::vector<std::string>> list_local_paths(const Pool& pool) {
    auto rows = pool.fetch_all("SELECT local_path FROM recordings WHERE state <> 'deleted'");
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> paths;
    for (const auto& row : *rows) {
        auto path = row.text("local_path");
        if (!path) return std::unexpected(AppError::database(path.error()));
        if (!path->empty()) paths.push_back(std::move(*path));
    }
    return paths;
}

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
        auto done = pool.execute(
            "UPDATE recordings SET state = 'recorded', error_message = NULL, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
            {id});
        if (!done) return std::unexpected(done.error());
    }
    return ids;
}

}  // namespace kalmora::db
