/*
 * Serves the recordings page: a list that merges the service's recordings with local database
 * rows, plus get, delete, local delete and upload retry. recordings_list shares an in-flight
 * service fetch with other callers through join_recordings_page and waits at most a bounded time.
 * It then reads the local rows, drops remote ids that belong to another service address, merges
 * and sorts newest first. It can answer with just a hash when the page already shows the same
 * rows. Blocking database work runs through rt::spawn_blocking, and deletions and late service
 * pages are announced on the shared Events.
 */
#include "commands/recordings.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <expected>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "api/endpoints.hpp"
#include "base/text.hpp"
#include "base/timestamp.hpp"
#include "commands/args.hpp"
#include "consent/metadata.hpp"
#include "localfiles/localfiles.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"
#include "rt/timer.hpp"

namespace kalmora::commands {
namespace {

using nlohmann::ordered_json;

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
    // Absent values become JSON null, so every key is always present in a row's object.
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Milliseconds since the epoch of an RFC 3339 date-time; seconds and an offset are required.
std::expected<std::int64_t, std::string> recency_key(std::string_view text) {
    // Needs at least "YYYY-MM-DDTHH:MM:SSZ" (20 characters). Index 16 is the colon before the
    // seconds, which a value without seconds lacks.
    if (text.size() < 20 || text[16] != ':') {
        return std::unexpected("not an RFC 3339 date-time with seconds");
    }
    const auto last = text.back();
    // "Z" is accepted in either case. Otherwise the value must end in "+HH:MM" or "-HH:MM",
    // checked by the sign six characters from the end and the colon three from the end.
    const bool zulu = last == 'Z' || last == 'z';
    const auto sign = text[text.size() - 6];
    const bool numeric = (sign == '+' || sign == '-') && text[text.size() - 3] == ':';
    if (!zulu && !numeric) return std::unexpected("no UTC offset");
    // A timestamp holds nanoseconds in 64 bits: years outside these would overflow it.
    int year = 0;
    // The first four characters must all be digits, so a shorter or signed year fails here.
    const auto [end, failed] = std::from_chars(text.data(), text.data() + 4, year);
    if (failed != std::errc{} || end != text.data() + 4 || year < 1678 || year > 2261) {
        return std::unexpected("year out of range");
    }
    // The checks above only reject; parse_timestamp still decides whether the whole text is valid.
    const auto parsed = parse_timestamp(text);
    if (!parsed) return std::unexpected("invalid or out-of-range date-time");
    // Rounded down to whole milliseconds, so two times within the same millisecond compare equal.
    return std::chrono::floor<std::chrono::milliseconds>(*parsed).time_since_epoch().count();
}

// On failure it logs the text and the reason, then returns the maximum key. Under
// compare_recency's descending order, such items therefore sort ahead of all valid ones.
std::int64_t logged_recency_key(const std::string& text) {
    auto key = recency_key(text);
    if (key) return *key;
    log::warn(kRecordingsLogTarget, "recordings.sort: unparseable timestamp",
              {{"value", text}, {"error", key.error()}});
    return std::numeric_limits<std::int64_t>::max();
}

// Names the rows for a caller that compares them with the ones it shows; the same rows in the
// same process always give the same name.
std::string rows_hash(const ordered_json& rows) {
    // Sixteen zero-padded hex digits of std::hash over the compact dump. The page only sends it
    // back as shownHash, and only equality matters.
    return fmt::format("{:016x}", std::hash<std::string>{}(rows.dump()));
}

Result<std::vector<db::RecordingRow>> list_local_rows(const db::Pool& db, std::uint32_t limit) {
    // The limit is passed through unchanged; list_live_recordings decides which rows count as
    // live.
    return db::list_live_recordings(db, limit);
}

// Server items first in the reply's order, each linked to its local row; then the local rows the
// service did not list (all of them when the service gave no answer).
std::vector<RecordingListItem> merge_items(
    const std::vector<db::RecordingRow>& rows,
    const std::optional<std::vector<api::RecordingResource>>& server) {
    std::vector<RecordingListItem> items;
    if (server) {
        // The map holds views into rows, which stay valid for the whole function. If two rows
        // carry the same remote id, the later one wins.
        std::unordered_map<std::string_view, std::string_view> local_by_remote;
        for (const auto& row : rows) {
            if (row.remote_id) local_by_remote.insert_or_assign(*row.remote_id, row.id);
        }
        // Reserves for the largest possible result: every server item plus every local row.
        items.reserve(server->size() + rows.size());
        for (const auto& resource : *server) {
            const auto found = local_by_remote.find(resource.id);
            std::optional<std::string> local_id;
            // A server item without a matching row gets no local id.
            if (found != local_by_remote.end()) local_id = std::string(found->second);
            items.push_back(RecordingListItem::from_server(resource, std::move(local_id)));
        }
    }
    for (const auto& row : rows) {
        // When the service answered, a row with a remote id is left out whether or not the service
        // listed it, so only never-uploaded rows are added. Without an answer, every row is added.
        if (!server || !row.remote_id) items.push_back(RecordingListItem::from_row(row));
    }
    return items;
}

Result<db::RecordingRow> existing_recording(const db::Pool& db, const std::string& id) {
    // A database error is passed on, and a missing row becomes an internal error that names the
    // id.
    auto row = db::get_recording(db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(AppError::internal("recording not found: " + id));
    return std::move(**row);
}

// Removes the files and leaves a tombstone. Without a row only the (empty) tombstone update runs,
// unless the caller needs the row to exist.
Result<void> delete_local_copy(const db::Pool& db, const std::string& id, bool require_row) {
    auto row = db::get_recording(db, id);
    if (!row) return std::unexpected(row.error());
    if (*row) {
        // The file at the row's local_path goes before the row is tombstoned.
        localfiles::remove_local_file((*row)->local_path);
    } else if (require_row) {
        return std::unexpected(AppError::internal("recording not found: " + id));
    }
    // Also runs without a row when require_row is false. recording_delete passes false,
    // recording_delete_local true.
    return db::tombstone_recording(db, id);
}

// What the retry did, so the caller knows whether to queue the id.
enum class RetryStep { Nothing, Queue };

Result<RetryStep> prepare_retry(const db::Pool& db, const std::string& id) {
    // A missing row is an error here, not Nothing.
    auto row = existing_recording(db, id);
    if (!row) return std::unexpected(row.error());
    // A running capture would upload a partial file; a tombstone would come back to life.
    switch (row->state) {
        // A completed recording needs no upload and is answered as success with nothing queued.
        case db::RecordingState::Completed:
            return RetryStep::Nothing;
        case db::RecordingState::Recording:
            return std::unexpected(AppError::invalid_input(
                "Die Aufnahme läuft noch und kann nicht erneut hochgeladen werden."));
        case db::RecordingState::Deleted:
            return std::unexpected(AppError::invalid_input(
                "Die Aufnahme wurde gelöscht und kann nicht erneut hochgeladen werden."));
        case db::RecordingState::Recorded:
        case db::RecordingState::AwaitingConsent:
        case db::RecordingState::Encoding:
        case db::RecordingState::Uploading:
        case db::RecordingState::Uploaded:
        case db::RecordingState::Processing:
        case db::RecordingState::Failed:
            // Every other state may be retried. The switch lists each state explicitly, so a new
            // state needs a decision here.
            break;
    }
    // Without confirmed consent the row is parked in AwaitingConsent instead of being uploaded,
    // and the caller still sees success.
    if (!consent::consent_confirmed(row->metadata_json)) {
        auto held = db::set_recording_state(db, id, db::RecordingState::AwaitingConsent);
        if (!held) return std::unexpected(held.error());
        return RetryStep::Nothing;
    }
    // Set to Recorded, and only then does the caller queue the id.
    auto released = db::set_recording_state(db, id, db::RecordingState::Recorded);
    if (!released) return std::unexpected(released.error());
    return RetryStep::Queue;
}

// The tray's recent recordings list the row no longer.
void announce_deleted(const std::shared_ptr<Events>& events) {
    // Without an Events object the deletion is not announced.
    if (events) events->emit(event::kRecordingDeleted, nullptr);
}

// A 404 means the service no longer has the recording, which is what the deletion wanted.
bool deleted_on_service(const Result<void>& outcome) {
    // Any other API status, or an error of another kind, fails the deletion.
    return outcome || (outcome.error().kind() == AppError::Kind::ApiError &&
                       outcome.error().http_status() == 404);
}

// Calls that come while the page is being fetched share it; a call comes back without it after
// its wait, and a page that arrives later is announced and goes to the next call.
rt::Task<std::optional<Result<std::vector<api::RecordingResource>>>> join_recordings_page(
    std::shared_ptr<GuardedApiClient> api, std::shared_ptr<Events> events, std::uint32_t limit,
    rt::Clock::duration wait) {
    // Captures api and limit by value, so the fetch keeps the client alive while it runs.
    const auto fetch_page = [api, limit] {
        return with_api_client(api, [limit](api::ApiClient client) {
            return list_server_recordings(std::move(client), limit);
        });
    };
    const auto announce = [events](const Result<std::vector<api::RecordingResource>>& page) {
        // Only a successful page is announced; a failed late fetch stays silent.
        if (page && events) events->emit(event::kRecordingsServiceRows, nullptr);
    };
    // The shared fetch lives in the client's recordings_page, which is what lets separate calls
    // join it.
    auto joining = api->recordings_page.join(wait, fetch_page, announce);
    co_return co_await std::move(joining);
}

}  // namespace

RecordingListItem RecordingListItem::from_server(const api::RecordingResource& resource,
                                                 std::optional<std::string> local_id) {
    // A server item is always openable and never retryable from here, and its key and remote id
    // are both the service id. An unknown state text reaches display_status as no state and shows
    // as processing.
    return {
        .key = resource.id,
        .local_id = std::move(local_id),
        .remote_id = resource.id,
        .title = resource.title,
        .status = std::string(display_status(db::recording_state_from_text(resource.state))),
        .raw_state = resource.state,
        .created_at = resource.created_at,
        .source = resource.source_type,
        .mandant = metadata_mandant(resource.extra_metadata),
        .audio_format = resource.audio.format,
        .size_bytes = resource.audio.size_bytes,
        .can_open = true,
        .can_retry = false,
        .error_message = std::nullopt,
        .consent_pending = false,
    };
}

RecordingListItem RecordingListItem::from_row(const db::RecordingRow& row) {
    std::optional<nlohmann::json> metadata;
    if (row.metadata_json) {
        // Unreadable stored metadata is dropped, leaving the mandant empty instead of failing the
        // list.
        auto parsed = nlohmann::json::parse(*row.metadata_json, nullptr, false);
        if (!parsed.is_discarded()) metadata = std::move(parsed);
    }
    // Keyed by the local id. Only rows with a remote id can be opened on the service, and only
    // Failed rows offer a retry.
    return {
        .key = row.id,
        .local_id = row.id,
        .remote_id = row.remote_id,
        .title = row.title,
        .status = std::string(display_status(row.state)),
        .raw_state = std::string(db::to_text(row.state)),
        .created_at = format_rfc3339(row.started_at, UtcSuffix::Offset),
        .source = "desktop",
        .mandant = metadata_mandant(metadata),
        .audio_format = std::nullopt,
        .size_bytes = row.audio_size_bytes,
        .can_open = row.remote_id.has_value(),
        .can_retry = row.state == db::RecordingState::Failed,
        .error_message = row.error_message,
        .consent_pending = row.state == db::RecordingState::AwaitingConsent,
    };
}

ordered_json RecordingListItem::to_json() const {
    // ordered_json keeps the keys in this order, so the same items always dump to the same text
    // for rows_hash.
    return {
        {"key", key},
        {"localId", or_null(local_id)},
        {"remoteId", or_null(remote_id)},
        {"title", or_null(title)},
        {"status", status},
        {"rawState", raw_state},
        {"createdAt", created_at},
        {"source", source},
        {"mandant", or_null(mandant)},
        {"audioFormat", or_null(audio_format)},
        {"sizeBytes", or_null(size_bytes)},
        {"canOpen", can_open},
        {"canRetry", can_retry},
        {"errorMessage", or_null(error_message)},
        {"consentPending", consent_pending},
    };
}

std::string_view display_status(std::optional<db::RecordingState> state) {
    // No state, as from an unknown service state text, shows as processing.
    if (!state) return "processing";
    switch (*state) {
        case db::RecordingState::Recording:
            return "recording";
        case db::RecordingState::Recorded:
        // These states, before the upload has finished, all show as uploading.
        case db::RecordingState::Encoding:
        case db::RecordingState::Uploading:
            return "uploading";
        case db::RecordingState::AwaitingConsent:
            return "awaiting_consent";
        case db::RecordingState::Completed:
            return "completed";
        case db::RecordingState::Failed:
            return "failed";
        case db::RecordingState::Uploaded:
        case db::RecordingState::Processing:
        case db::RecordingState::Deleted:
            return "processing";
    }
    // Reached only for a value outside the listed enumerators.
    return "processing";
}

std::optional<std::string> metadata_mandant(const std::optional<nlohmann::json>& metadata) {
    // Example: {"mandant":"  A  "} gives "A"; a blank, non-string or missing mandant gives none.
    if (!metadata || !metadata->is_object()) return std::nullopt;
    const auto found = metadata->find("mandant");
    if (found == metadata->end() || !found->is_string()) return std::nullopt;
    const auto trimmed = text::trim_white_space(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool compare_recency(const RecordingListItem& a, const RecordingListItem& b) {
    // Descending by key, so newer items come first.
    return logged_recency_key(a.created_at) > logged_recency_key(b.created_at);
}

rt::Task<Result<std::vector<api::RecordingResource>>> list_server_recordings(api::ApiClient client,
                                                                             std::uint32_t limit) {
    // Example: 0 asks for 1, and a limit above kServerListLimitMax asks for that maximum.
    const auto count = limit == 0 ? 1u : std::min(limit, kServerListLimitMax);
    auto task = api::list_recordings(std::move(client), static_cast<int>(count));
    auto reply = co_await std::move(task);
    if (!reply) co_return std::unexpected(reply.error());
    // Only the items are kept; the rest of the reply is dropped.
    co_return std::move(reply->items);
}

rt::Task<void> fetch_recordings_page_ahead(std::shared_ptr<GuardedApiClient> api,
                                           std::shared_ptr<Events> events) {
    // With a zero wait the caller does not wait for the page; a page fetched this way is announced
    // and goes to the next list call.
    auto joining = join_recordings_page(std::move(api), std::move(events), kListDefaultLimit, {});
    co_await std::move(joining);
}

rt::Task<CommandResult> recordings_list(db::Pool db, std::shared_ptr<GuardedApiClient> api,
                                        std::shared_ptr<Events> events, nlohmann::json args) {
    const Arguments arguments("recordings_list", std::move(args));
    // All four arguments are optional, but a value of the wrong type still fails the call.
    const auto limit = arguments.optional_u32("limit");
    if (!limit) co_return std::unexpected(limit.error());
    const auto offset = arguments.optional_u32("offset");
    if (!offset) co_return std::unexpected(offset.error());
    const auto wait_ms = arguments.optional_u32("serviceWaitMs");
    if (!wait_ms) co_return std::unexpected(wait_ms.error());
    const auto shown_hash = arguments.optional_text("shownHash");
    if (!shown_hash) co_return std::unexpected(shown_hash.error());
    // A given limit is capped at kListLimitMax, and an absent one uses kListDefaultLimit. The same
    // limit serves both the service fetch and the local rows.
    const std::uint32_t effective =
        limit->has_value() ? std::min(**limit, kListLimitMax) : kListDefaultLimit;
    // serviceWaitMs can only shorten the wait, never extend it past kListServiceWait.
    const auto wait =
        wait_ms->has_value()
            ? std::min<rt::Clock::duration>(std::chrono::milliseconds(**wait_ms), kListServiceWait)
            : rt::Clock::duration(kListServiceWait);

    auto joining = join_recordings_page(api, events, effective, wait);
    const auto fetched = co_await std::move(joining);
    std::optional<std::vector<api::RecordingResource>> server;
    // With no answer in time the list is built from local rows only; a page that arrives later is
    // announced.
    if (!fetched) {
        log::warn(kRecordingsLogTarget, "recordings.list: server fetch failed; showing local-only",
                  {{"error", "no answer within the list's wait"}});
    } else if (*fetched) {
        server = **fetched;
    } else if (fetched->error().kind() == AppError::Kind::NotAuthenticated) {
        // An expired session is announced with kAuthExpired, and the list still answers from local
        // rows.
        log::warn(kRecordingsLogTarget, "recordings.list: session expired; showing local-only");
        if (events) events->emit(event::kAuthExpired, nullptr);
    } else {
        log::warn(kRecordingsLogTarget, "recordings.list: server fetch failed; showing local-only",
                  {{"error", fetched->error().display()}});
    }

    // Read after the service's answer, so a recording that ended meanwhile shows as ended.
    auto rows = co_await rt::spawn_blocking(&list_local_rows, db, effective);
    if (!rows) co_return std::unexpected(rows.error());
    // Another service's identifier means nothing here, and must not reach this one through the
    // page (opening, asking, deleting): such a row shows as local only.
    const auto address = (co_await api->current()).base_url();
    // Compared with the base_url of the client in use now; rows without a stored address keep
    // their remote id.
    for (auto& row : *rows) {
        if (row.remote_base_url && *row.remote_base_url != address) row.remote_id.reset();
    }

    auto items = merge_items(*rows, server);
    // Stable, so items with equal keys keep the merge order, with server items before local rows.
    std::ranges::stable_sort(items, compare_recency);
    auto rows_json = ordered_json::array();
    for (const auto& item : items) rows_json.push_back(item.to_json());
    // Without shownHash the answer is the bare array.
    if (!shown_hash->has_value()) co_return rows_json;
    auto hash = rows_hash(rows_json);
    // Example: if the page sends back the hash it got last time and nothing changed, the answer is
    // just {"hash": ...}; otherwise both the hash and the rows come back.
    if (hash == **shown_hash) co_return ordered_json{{"hash", std::move(hash)}};
    co_return ordered_json{{"hash", std::move(hash)}, {"rows", std::move(rows_json)}};
}

rt::Task<CommandResult> recording_get(db::Pool db, nlohmann::json args) {
    // The Arguments object is a temporary; only the id is kept.
    const auto id = Arguments("recording_get", std::move(args)).text("id");
    if (!id) co_return std::unexpected(id.error());
    const auto row = co_await rt::spawn_blocking(&existing_recording, db, *id);
    if (!row) co_return std::unexpected(row.error());
    // A missing row answers an internal error from existing_recording.
    co_return row->to_json();
}

rt::Task<CommandResult> recording_delete(db::Pool db, std::shared_ptr<GuardedApiClient> api,
                                         std::shared_ptr<Events> events, nlohmann::json args) {
    const Arguments arguments("recording_delete", std::move(args));
    const auto local_id = arguments.optional_text("localId");
    if (!local_id) co_return std::unexpected(local_id.error());
    const auto remote_id = arguments.optional_text("remoteId");
    if (!remote_id) co_return std::unexpected(remote_id.error());

    // The service's delete refuses an identifier that cannot name one recording before the local
    // copy is touched.
    if (remote_id->has_value()) {
        // The remote delete runs first. If it fails with anything but a 404, the local copy is
        // left untouched.
        auto remove = with_api_client(std::move(api), [id = **remote_id](api::ApiClient client) {
            return api::delete_server_recording(std::move(client), id);
        });
        const auto outcome = co_await std::move(remove);
        if (!deleted_on_service(outcome)) co_return std::unexpected(outcome.error());
    }
    if (local_id->has_value()) {
        // require_row is false, so a local id without a row still just runs the tombstone update.
        const auto deleted = co_await rt::spawn_blocking(&delete_local_copy, db, **local_id, false);
        if (!deleted) co_return std::unexpected(deleted.error());
    }
    // Announced even when neither id was given.
    announce_deleted(events);
    co_return nullptr;
}

rt::Task<CommandResult> recording_delete_local(db::Pool db, std::shared_ptr<Events> events,
                                               nlohmann::json args) {
    const auto id = Arguments("recording_delete_local", std::move(args)).text("id");
    if (!id) co_return std::unexpected(id.error());
    // Here the row must exist: a missing row is an error, and nothing is announced.
    const auto deleted = co_await rt::spawn_blocking(&delete_local_copy, db, *id, true);
    if (!deleted) co_return std::unexpected(deleted.error());
    announce_deleted(events);
    co_return nullptr;
}

rt::Task<CommandResult> recording_retry_upload(db::Pool db, upload::UploadQueue upload_tx,
                                               nlohmann::json args) {
    const auto id = Arguments("recording_retry_upload", std::move(args)).text("id");
    if (!id) co_return std::unexpected(id.error());
    // prepare_retry's state writes run on the blocking pool, and queueing happens back in the
    // coroutine.
    const auto step = co_await rt::spawn_blocking(&prepare_retry, db, *id);
    if (!step) co_return std::unexpected(step.error());
    if (*step == RetryStep::Queue) {
        // upload_tx is moved, since this coroutine does not use it again.
        auto queue = upload::enqueue_upload(std::move(upload_tx), *id);
        const auto queued = co_await std::move(queue);
        if (!queued) co_return std::unexpected(queued.error());
    }
    co_return nullptr;
}

}  // namespace kalmora::commands
