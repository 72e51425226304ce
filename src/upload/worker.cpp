#include "upload/worker.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "audio/channel_layout.hpp"
#include "audio/wav_reader.hpp"
#include "base/events.hpp"
#include "consent/metadata.hpp"
#include "db/recordings.hpp"
#include "localfiles/localfiles.hpp"
#include "log/log.hpp"
#include "upload/encoder.hpp"

namespace kalmora::upload {

namespace {

using db::RecordingRow;
using db::RecordingState;

constexpr std::string_view kRemoteGoneReason = "Aufnahme ist auf dem Server nicht mehr vorhanden";
constexpr std::string_view kAudioUnusableReason =
    "Die Audiodatei der Aufnahme fehlt oder ist beschädigt.";

class SystemUploadClock : public UploadClock {
  public:
    rt::Clock::time_point now() const override { return rt::Clock::now(); }
    rt::Task<bool> wait(rt::Clock::duration duration, StopSignal stop) override {
        const bool stopped = co_await rt::with_timeout(duration, stop.wait());
        co_return !stopped;
    }
};

// How an attempt ended when it did not fail. `NotResumable`: another task already took the row
// past the upload (completed or failed it); this one has nothing to do.
enum class Ending { Succeeded, Deleted, Stopped, NotResumable };
using AttemptResult = Result<Ending>;

void emit(const UploadContext& c, std::string_view event, const std::string& id) {
    if (c.app) c.app->emit(event, id);
}

// A recording the service holds: its identifier and the address that issued it.
struct RemoteRecording {
    std::string id;
    std::string base_url;
};

// The worker's client at `base_url`.
api::ApiClient client_at(const UploadContext& c, std::string_view base_url) {
    auto client = c.client;
    client.set_base_url(base_url);
    return client;
}

// A row's identifier at the service, if it has one. Only identifiers stored before addresses
// were kept have none: those were placed at the start-up address when the worker started.
std::optional<RemoteRecording> remote_recording(const UploadContext& c, const RecordingRow& row) {
    if (!row.remote_id) return std::nullopt;
    return RemoteRecording{*row.remote_id, row.remote_base_url.value_or(c.client.base_url())};
}

// Whether the sign-in in force is elsewhere than the service holding the row's recording: such
// a row waits, untouched, until the user is signed in at that address again.
bool held_elsewhere(const UploadContext& c, const RecordingRow& row) {
    const auto remote = remote_recording(c, row);
    return remote && remote->base_url != c.client.session_base_url();
}

rt::Task<Result<std::optional<RecordingRow>>> read_row(const UploadContext& c,
                                                       const std::string& id) {
    co_return co_await rt::spawn_blocking(
        [](const db::Pool& pool, const std::string& key) { return db::get_recording(pool, key); },
        c.db, id);
}

// False when no row changed: the recording was deleted meanwhile.
rt::Task<Result<bool>> write_state(const UploadContext& c, const std::string& id,
                                   RecordingState state) {
    co_return co_await rt::spawn_blocking(&db::set_recording_state, c.db, id, state);
}

rt::Task<void> fail_recording(const UploadContext& c, const std::string& id, std::string reason,
                              bool notify) {
    // The outcome stands whether or not the write went through.
    [[maybe_unused]] auto written =
        co_await rt::spawn_blocking(&db::mark_recording_failed, c.db, id, reason);
    if (notify) emit(c, event::kRecordingFailed, id);
}

rt::Task<void> hold_for_consent(const UploadContext& c, const std::string& id) {
    [[maybe_unused]] auto written = co_await write_state(c, id, RecordingState::AwaitingConsent);
    emit(c, event::kRecordingAwaitingConsent, id);
    if (c.app) c.app->show_main_window();
}

std::filesystem::path ogg_path(const std::filesystem::path& local_path) {
    auto path = local_path;
    return path.replace_extension("ogg");
}

rt::Task<Result<std::filesystem::path>> encode(const UploadContext& c, const RecordingRow& row) {
    auto encoding = c.encode(row.local_path);
    auto encoded = co_await std::move(encoding);
    // A recording whose audio is missing or damaged stays so: retrying it for a day would only
    // show it as uploading all that time.
    if (!encoded && encoded.error().kind() == AppError::Kind::InvalidInput) {
        log::warn(kWorkerLogTarget, "upload.audio_unusable",
                  {{"recording_id", row.id}, {"error", encoded.error().display()}});
        co_return std::unexpected(AppError::terminal(std::string(kAudioUnusableReason)));
    }
    co_return encoded;
}

// The file to upload for a row that has no remote id yet, encoding where needed. A resumed
// upload sends the Ogg file again (never the WAV), so one idempotency key carries one body.
rt::Task<Result<std::filesystem::path>> upload_source(const UploadContext& c,
                                                      const RecordingRow& row,
                                                      RecordingState state) {
    if (state == RecordingState::Encoding) co_return co_await encode(c, row);
    // The encoder renames its file into place only once it is complete.
    const auto existing = ogg_path(row.local_path);
    std::error_code ec;
    if (std::filesystem::is_regular_file(existing, ec)) co_return existing;
    co_return co_await encode(c, row);
}

// The recording was deleted while its upload ran: an upload file written meanwhile goes too.
Ending abandon(const RecordingRow& row) {
    std::error_code ec;
    std::filesystem::remove(ogg_path(row.local_path), ec);
    return Ending::Deleted;
}

// The same once the service holds the audio: the user asked for the recording to be gone, so it
// is deleted there as well. Gone already counts as deleted.
rt::Task<Ending> abandon_uploaded(const UploadContext& c, const RecordingRow& row,
                                  const RemoteRecording& remote) {
    auto deleted = co_await api::delete_server_recording(client_at(c, remote.base_url), remote.id);
    if (!deleted && deleted.error().http_status() != 404) {
        log::warn(kWorkerLogTarget, "upload.remote_delete_failed",
                  {{"recording_id", row.id}, {"error", deleted.error().display()}});
    }
    co_return abandon(row);
}

rt::Task<AttemptResult> poll_processing(UploadContext& c, const RecordingRow& row,
                                        const RemoteRecording& remote, const StopSignal& stop) {
    const auto& id = row.id;
    auto processing = co_await write_state(c, id, RecordingState::Processing);
    if (!processing) co_return std::unexpected(processing.error());
    if (!*processing) co_return co_await abandon_uploaded(c, row, remote);
    const auto deadline = c.clock->now() + c.timing.processing_timeout;
    const auto client = client_at(c, remote.base_url);
    for (;;) {
        auto reply = co_await api::get_server_recording(client, remote.id, stop.flag());
        if (!reply) co_return std::unexpected(reply.error());
        const auto& recording = reply->recording;
        if (recording.state == "completed") {
            auto completed = co_await write_state(c, id, RecordingState::Completed);
            if (!completed) co_return std::unexpected(completed.error());
            if (!*completed) co_return co_await abandon_uploaded(c, row, remote);
            if (c.auto_delete) localfiles::remove_local_file(row.local_path);
            co_return Ending::Succeeded;
        }
        if (recording.state == "failed") {
            const auto reason = recording.error_message
                                    ? api::sanitize_error_text(*recording.error_message)
                                    : std::string("core api reported failed");
            co_return std::unexpected(AppError::terminal(reason));
        }
        if (c.clock->now() >= deadline)
            co_return std::unexpected(AppError::api("processing timeout"));
        const bool waited = co_await c.clock->wait(c.timing.poll_interval, stop);
        if (!waited) co_return Ending::Stopped;
    }
}

rt::Task<AttemptResult> attempt_upload(UploadContext& c, const std::string& id,
                                       const StopSignal& stop) {
    auto read = co_await read_row(c, id);
    if (!read) co_return std::unexpected(read.error());
    if (!*read)
        co_return std::unexpected(AppError::internal(fmt::format("recording not found: {}", id)));
    const RecordingRow row = std::move(**read);
    const auto state = row.state;
    // Another task took the row past the upload after this one was started (a rescan read it
    // before that task finished): its outcome stands.
    if (!db::in_upload(state)) co_return Ending::NotResumable;
    if (const auto remote = remote_recording(c, row))
        co_return co_await poll_processing(c, row, *remote, stop);

    if (state == RecordingState::Recorded) {
        auto encoding = co_await write_state(c, id, RecordingState::Encoding);
        if (!encoding) co_return std::unexpected(encoding.error());
        if (!*encoding) co_return Ending::Deleted;
    }
    const auto source_state = state == RecordingState::Recorded ? RecordingState::Encoding : state;
    auto file = co_await upload_source(c, row, source_state);
    if (!file) co_return std::unexpected(file.error());
    if (stop.stopped()) co_return Ending::Stopped;

    auto uploading = co_await write_state(c, id, RecordingState::Uploading);
    if (!uploading) co_return std::unexpected(uploading.error());
    if (!*uploading) co_return abandon(row);
    // Title and metadata as they stand now: the page may write them until the row leaves the
    // states before 'uploading' (what was typed just before a stop from outside).
    auto sent = co_await read_row(c, id);
    if (!sent) co_return std::unexpected(sent.error());
    if (!*sent) co_return abandon(row);
    UploadForm form{(*sent)->title, upload_metadata(row.local_path, (*sent)->metadata_json), id};
    const auto client = client_at(c, c.client.session_base_url());
    auto reply = co_await upload_file(client, *file, std::move(form), stop.flag());
    if (!reply) co_return std::unexpected(reply.error());
    const RemoteRecording remote{reply->recording.id, client.base_url()};
    auto stored = co_await rt::spawn_blocking(&db::set_recording_remote_id, c.db, id, remote.id,
                                              remote.base_url);
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) co_return co_await abandon_uploaded(c, row, remote);
    auto uploaded = co_await write_state(c, id, RecordingState::Uploaded);
    if (!uploaded) co_return std::unexpected(uploaded.error());
    if (!*uploaded) co_return co_await abandon_uploaded(c, row, remote);
    emit(c, event::kRecordingUploaded, id);
    co_return co_await poll_processing(c, row, remote, stop);
}

// The statuses that ask the client to come back later rather than refuse the upload.
bool asks_to_retry(const AppError& error) {
    const auto status = error.http_status();
    return status && (*status == 408 || *status == 425 || *status == 429);
}

rt::Clock::duration retry_delay(const UploadContext& c, const AppError& error,
                                std::uint32_t attempt) {
    if (asks_to_retry(error) && error.retry_after()) {
        const rt::Clock::duration asked = std::chrono::seconds(*error.retry_after());
        return std::min(asked, c.timing.longest_retry_after);
    }
    const auto& delays = c.timing.retry_delays;
    return delays[std::min<std::size_t>(attempt, delays.size() - 1)];
}

// The outcome table: the wait before the next pass, or nothing when the task ends.
rt::Task<std::optional<rt::Clock::duration>> sort_failure(const UploadContext& c,
                                                          const std::string& id,
                                                          const AppError& error,
                                                          std::uint32_t attempt,
                                                          rt::Clock::time_point task_started) {
    using Kind = AppError::Kind;
    const auto read = co_await read_row(c, id);
    const RecordingRow* row = read && *read ? &**read : nullptr;
    // The sign-in moved while this task worked: what the service holds is left for the address
    // that issued it, whatever that address or the new one answered.
    if (row && held_elsewhere(c, *row)) {
        log::info(kWorkerLogTarget, "upload.held_for_its_address", {{"recording_id", id}});
        co_return std::nullopt;
    }
    // Both say that trying again cannot help: the service's answer or the input is final.
    if (error.kind() == Kind::Terminal || error.kind() == Kind::InvalidInput) {
        co_await fail_recording(c, id, error.text(), true);
        co_return std::nullopt;
    }
    if (error.kind() == Kind::NotAuthenticated) {
        if (row && row->remote_id) {
            log::info(kWorkerLogTarget, "upload.auth_expired_after_upload; will reconcile later",
                      {{"recording_id", id}});
            co_return std::nullopt;
        }
        co_await fail_recording(c, id, "auth_expired", true);
        co_return std::nullopt;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(c.clock->now() - task_started);
    if (elapsed >= c.timing.retry_budget) {
        co_await fail_recording(c, id, "retry budget exhausted", true);
        co_return std::nullopt;
    }
    // Decided on the status and the service's code: the texts hold whatever the service wrote.
    const auto status = error.http_status();
    if (error.kind() == Kind::ApiError && status) {
        if (*status == 404) {
            co_await fail_recording(c, id, std::string(kRemoteGoneReason), false);
            log::info(kWorkerLogTarget, "upload.remote_gone; reconciled without tray error",
                      {{"recording_id", id}});
            co_return std::nullopt;
        }
        if (error.service_code() == "CONSENT_REQUIRED") {
            co_await hold_for_consent(c, id);
            co_return std::nullopt;
        }
        if (!asks_to_retry(error) && *status >= 400 && *status <= 499) {
            co_await fail_recording(c, id, error_text(error), true);
            co_return std::nullopt;
        }
    }
    co_return retry_delay(c, error, attempt);
}

rt::Task<void> run_guarded(UploadContext context, InFlightGuard guard, std::string id,
                           StopSignal stop) {
    co_await upload_recording(std::move(context), std::move(id), std::move(stop));
    release_in_flight(guard);
}

}  // namespace

void StopSignal::stop() const {
    flag_->store(true);
    bell_.close();
}

rt::Task<void> StopSignal::wait() const {
    const rt::Channel<char> bell = bell_;
    [[maybe_unused]] auto rung = co_await bell.receive();
}

std::shared_ptr<UploadClock> system_upload_clock() {
    static const auto clock = std::make_shared<SystemUploadClock>();
    return clock;
}

std::optional<StopSignal> InFlightSet::try_insert(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (ended_ || running_.contains(id)) return std::nullopt;
    StopSignal stop;
    running_.emplace(id, stop);
    return stop;
}

void InFlightSet::remove(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        running_.erase(id);
    }
    // A full bell already wakes the waiter.
    [[maybe_unused]] auto sent = released_.try_send('r');
}

bool InFlightSet::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return running_.contains(id);
}

std::size_t InFlightSet::size() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

rt::Task<void> InFlightSet::end_all() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (const auto& [id, stop] : running_) stop.stop();
    }
    for (;;) {
        const bool empty = size() == 0;
        if (empty) co_return;
        [[maybe_unused]] auto released = co_await released_.receive();
    }
}

InFlightGuard::~InFlightGuard() {
    release_in_flight(*this);
}

void release_in_flight(InFlightGuard& guard) {
    if (!guard.set_) return;
    guard.set_->remove(guard.id_);
    guard.set_.reset();
}

std::string error_text(const AppError& error) {
    return error.display();
}

std::optional<std::string> upload_metadata(const std::filesystem::path& wav_path,
                                           const std::optional<std::string>& metadata_json) {
    const auto reader = audio::WavReader::open(wav_path);
    if (!reader || audio::layout_of_channels(reader->format().spec.channels) !=
                       audio::ChannelLayout::MicrophoneAndSystem) {
        return metadata_json;
    }
    nlohmann::json object = nlohmann::json::object();
    if (metadata_json) {
        auto parsed = nlohmann::json::parse(*metadata_json, nullptr, false);
        if (!parsed.is_discarded() && !parsed.is_object()) return metadata_json;
        if (parsed.is_object()) object = std::move(parsed);
    }
    object["audio_layout"] = "mic_system";
    return consent::compact_metadata(object);
}

UploadContext make_upload_context(db::Pool db, api::ApiClient client, bool auto_delete,
                                  std::shared_ptr<UploadApp> app) {
    UploadContext context{.db = std::move(db),
                          .client = std::move(client),
                          .auto_delete = auto_delete,
                          .app = std::move(app),
                          .encode = encode_in_background};
    return context;
}

UploadQueue start_upload_worker(rt::Runtime& runtime, UploadContext context) {
    auto queue = make_upload_queue();
    runtime.spawn(run_upload_worker(std::move(context), queue));
    return queue;
}

rt::Task<void> run_upload_worker(UploadContext context, UploadQueue queue) {
    log::info(kWorkerLogTarget, "upload.worker.started");
    const auto placed = co_await rt::spawn_blocking(&db::place_unplaced_remote_ids, context.db,
                                                    context.client.session_base_url());
    if (!placed) {
        log::warn(kWorkerLogTarget, "upload.remote_address_unplaced",
                  {{"error", placed.error().display()}});
    }
    co_await rescan_uploads(context);
    // Missed ticks are skipped: the next one is due a full interval after the last rescan.
    auto next_tick = rt::Clock::now() + context.timing.rescan_interval;
    for (;;) {
        const auto remaining = next_tick - rt::Clock::now();
        if (remaining <= rt::Clock::duration::zero()) {
            co_await rescan_uploads(context);
            next_tick = rt::Clock::now() + context.timing.rescan_interval;
            continue;
        }
        auto received = co_await rt::with_timeout(remaining, queue.receive());
        if (!received) continue;  // the tick is due
        if (!*received) break;    // closed
        const std::optional<std::string>& entry = **received;
        if (!entry) {
            log::info(kWorkerLogTarget, "upload.worker.shutdown");
            break;
        }
        log::info(kWorkerLogTarget, "upload.enqueue_received", {{"recording_id", *entry}});
        spawn_upload_once(context, *entry);
    }
    queue.close();
}

rt::Task<void> rescan_uploads(const UploadContext& context) {
    auto rows = co_await rt::spawn_blocking(&db::list_uploadable_recordings, context.db);
    if (!rows) {
        log::warn(kWorkerLogTarget, "upload.rescan_failed", {{"error", rows.error().display()}});
        co_return;
    }
    // Without any credential a poll can only be refused; those rows wait for the next sign-in.
    const auto& client = context.client;
    const bool signed_in = api::read_token(client.access_token()) ||
                           api::read_token(client.refresh_token()) ||
                           api::read_token(client.api_key());
    std::uint64_t started = 0;
    for (const auto& row : *rows) {
        if (row.remote_id && (!signed_in || held_elsewhere(context, row))) continue;
        if (!spawn_upload_once(context, row.id)) continue;
        log::info(kWorkerLogTarget, "upload.resume",
                  {{"recording_id", row.id}, {"state", db::to_text(row.state)}});
        ++started;
    }
    if (started > 0) log::info(kWorkerLogTarget, "upload.rescan", {{"started", started}});
}

bool spawn_upload_once(const UploadContext& context, const std::string& id) {
    auto stop = context.in_flight->try_insert(id);
    if (!stop) return false;
    InFlightGuard guard(context.in_flight, id);
    rt::spawn(run_guarded(context, std::move(guard), id, std::move(*stop)));
    return true;
}

rt::Task<void> upload_recording(UploadContext context, std::string id, StopSignal stop) {
    UploadContext& c = context;
    const auto task_started = c.clock->now();
    std::uint32_t attempt = 0;
    for (;;) {
        if (stop.stopped()) co_return;
        auto gate = co_await read_row(c, id);
        AttemptResult result = Ending::Stopped;
        if (!gate) {
            log::warn(kWorkerLogTarget, "upload.state_check_failed",
                      {{"recording_id", id}, {"error", gate.error().display()}});
            result = std::unexpected(gate.error());
        } else {
            if (!*gate || (*gate)->state == RecordingState::Deleted) {
                log::info(kWorkerLogTarget, "upload.abandoned_deleted", {{"recording_id", id}});
                co_return;
            }
            const RecordingRow& row = **gate;
            if (!consent::consent_confirmed(row.metadata_json)) {
                if (row.state != RecordingState::AwaitingConsent) {
                    co_await hold_for_consent(c, id);
                }
                log::info(kWorkerLogTarget, "upload.held_awaiting_consent", {{"recording_id", id}});
                co_return;
            }
            result = co_await attempt_upload(c, id, stop);
        }
        if (result) {
            // `NotResumable` ends as quietly as `Stopped`.
            if (*result == Ending::Succeeded) {
                log::info(kWorkerLogTarget, "upload.complete", {{"recording_id", id}});
                emit(c, event::kRecordingProcessed, id);
            } else if (*result == Ending::Deleted) {
                log::info(kWorkerLogTarget, "upload.abandoned_deleted", {{"recording_id", id}});
            }
            co_return;
        }
        // Sign-out aborted the transfer: nothing of this attempt is a failure of the recording.
        if (stop.stopped()) co_return;
        const AppError error = result.error();
        log::warn(kWorkerLogTarget, "upload.attempt_failed",
                  {{"recording_id", id}, {"attempt", attempt}, {"error", error.display()}});
        const auto delay = co_await sort_failure(c, id, error, attempt, task_started);
        if (!delay) co_return;
        const bool waited = co_await c.clock->wait(*delay, stop);
        if (!waited) co_return;
        if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    }
}

}  // namespace kalmora::upload
