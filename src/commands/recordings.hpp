#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "commands/command.hpp"
#include "core/guarded_api_client.hpp"
#include "db/database.hpp"
#include "db/recordings.hpp"
#include "rt/task.hpp"
#include "upload/queue.hpp"

namespace kalmora::commands {

inline constexpr std::string_view kRecordingsLogTarget =
    "kalmora_desktop_lib::commands::recordings";

inline constexpr std::uint32_t kListDefaultLimit = 50;
inline constexpr std::uint32_t kListLimitMax = 100;
inline constexpr std::uint32_t kServerListLimitMax = 100;
// The longest the list waits for the service before it answers with the local rows alone.
inline constexpr std::chrono::seconds kListServiceWait{3};

// Runs one service call on a copy of the commands' client, refresh and repeat included.
template <typename Call>
auto with_api_client(std::shared_ptr<GuardedApiClient> api, Call call)
    -> std::invoke_result_t<Call, api::ApiClient> {
    auto client = co_await api->current();
    auto task = call(std::move(client));
    co_return co_await std::move(task);
}

// One entry of the recordings list: a server recording (linked to its local row when there is
// one) or a local row.
struct RecordingListItem {
    std::string key;
    std::optional<std::string> local_id;
    std::optional<std::string> remote_id;
    std::optional<std::string> title;
    std::string status;
    std::string raw_state;
    std::string created_at;
    std::string source;
    std::optional<std::string> mandant;
    std::optional<std::string> audio_format;
    std::optional<std::int64_t> size_bytes;
    bool can_open = false;
    bool can_retry = false;
    std::optional<std::string> error_message;
    bool consent_pending = false;

    static RecordingListItem from_server(const api::RecordingResource& resource,
                                         std::optional<std::string> local_id);
    static RecordingListItem from_row(const db::RecordingRow& row);

    // camelCase keys in field order, absent values null.
    nlohmann::ordered_json to_json() const;
};

// The page's status of a recording's state; a service state that is no local one (absent) is
// "processing".
std::string_view display_status(std::optional<db::RecordingState> state);

// The trimmed "mandant" text of a metadata object; absent when missing, not a text or blank.
std::optional<std::string> metadata_mandant(const std::optional<nlohmann::json>& metadata);

// Whether `a` lists before `b`: the later `createdAt` first. A text that is no RFC 3339 date-time
// with offset is logged and counts as the latest of all.
bool compare_recency(const RecordingListItem& a, const RecordingListItem& b);

// One page of the user's server recordings, 1 to 100 of them (0 asks for 1).
rt::Task<Result<std::vector<api::RecordingResource>>> list_server_recordings(api::ApiClient client,
                                                                             std::uint32_t limit);

// Starts fetching the service's first page of the list without waiting for it, so that the
// list's first call finds it fetched or on its way.
rt::Task<void> fetch_recordings_page_ahead(std::shared_ptr<GuardedApiClient> api,
                                           std::shared_ptr<Events> events);

// The local rows and the service's first page merged, newest first; the local rows alone when
// the service has not answered within the wait, and "recordings:service_rows" once its page is in.
// Fails only when the local rows cannot be read (after the service's answer); a refused sign-in
// emits "auth:expired" on `events` (when given). `args`: {"limit", "offset", "serviceWaitMs",
// "shownHash"}, all optional; the offset is checked but not used; the wait is at most
// `kListServiceWait`. With "shownHash" (the "hash" of the rows a caller shows, or "") the answer
// is {"hash", "rows"}, "rows" left out when the rows hash to "shownHash": a list reloaded while
// nothing changed then costs its caller nothing.
rt::Task<CommandResult> recordings_list(db::Pool db, std::shared_ptr<GuardedApiClient> api,
                                        std::shared_ptr<Events> events, nlohmann::json args);

// {"id"} -> the row's JSON form, tombstones included.
rt::Task<CommandResult> recording_get(db::Pool db, nlohmann::json args);

// {"localId", "remoteId"}, each text or null: deletes the service's copy (one the service no
// longer has counts as deleted), then the local files, leaving a tombstone. Emits
// "recording:deleted" on `events` (when given) once done.
rt::Task<CommandResult> recording_delete(db::Pool db, std::shared_ptr<GuardedApiClient> api,
                                         std::shared_ptr<Events> events, nlohmann::json args);

// {"id"}: removes the local files and leaves a tombstone; the service's copy stays. Emits
// "recording:deleted" as `recording_delete` does.
rt::Task<CommandResult> recording_delete_local(db::Pool db, std::shared_ptr<Events> events,
                                               nlohmann::json args);

// {"id"}: puts a recording back on the road to the service, or to awaiting consent when none is
// documented. A completed one is left alone; a running or deleted one is refused.
rt::Task<CommandResult> recording_retry_upload(db::Pool db, upload::UploadQueue upload_tx,
                                               nlohmann::json args);

}  // namespace kalmora::commands
