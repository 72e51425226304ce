/*
 * Implements the task commands of the recorder and of the consent dialog. Each checks its page
 * arguments through Arguments before doing any work and answers the first error unchanged.
 * Database work runs through rt::spawn_blocking, and finished recordings reach the upload queue by
 * id. recorder_context packs the shared state into the recorder's view, whose hand_on callback
 * does that queueing. For consent the order is fixed: the row is written first and queued only
 * after the write succeeded.
 */
#include "commands/recording.hpp"

#include "base/text.hpp"
#include "commands/args.hpp"
#include "consent/metadata.hpp"
#include "db/recordings.hpp"
#include "rt/runtime.hpp"

namespace kalmora::commands {
namespace {

// Parsing without exceptions yields a discarded value on bad text. That, a missing column or any
// non-object such as "[1]" becomes {}, so the caller can always add keys.
nlohmann::json parsed_object_or_empty(const std::optional<std::string>& metadata_json) {
    if (metadata_json) {
        auto parsed = nlohmann::json::parse(*metadata_json, nullptr, false);
        if (parsed.is_object()) return parsed;
    }
    return nlohmann::json::object();
}

AppError deleted_meanwhile() {
    return AppError::invalid_input(
        "Die Aufnahme wurde gelöscht; ihre Einwilligung kann nicht mehr dokumentiert werden.");
}

// Writes the consent into the row and marks it ready for upload. A deleted row stays deleted:
// the user's deletion stands over a dialog that was still open.
Result<void> store_consent(const db::Pool& db, const std::string& id, const nlohmann::json& consent,
                           std::optional<std::uint32_t> expected_speakers) {
    // get_recording reports a database error and a missing row separately: first an error, then an
    // empty optional.
    auto row = db::get_recording(db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(AppError::internal("recording not found: " + id));
    if ((*row)->state == db::RecordingState::Deleted) return std::unexpected(deleted_meanwhile());
    auto metadata = parsed_object_or_empty((*row)->metadata_json);
    // Replaces any earlier consent entry; the other metadata keys are kept.
    metadata["consent"] = consent;
    // Only a speaker count that plausible_speakers accepts is written; an absent or rejected count
    // leaves any value already in the metadata as it was.
    if (consent::plausible_speakers(expected_speakers))
        metadata["expected_speakers"] = *expected_speakers;
    // A false result means the row was not written, and it is answered like a deletion.
    auto stored = db::store_recording_consent(db, id, consent::compact_metadata(metadata));
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(deleted_meanwhile());
    return {};
}

}  // namespace

rt::Task<CommandResult> recording_confirm_consent(db::Pool db, upload::UploadQueue upload_tx,
                                                  nlohmann::json args) {
    // All three arguments are read before the database is touched, so a bad argument changes
    // nothing. id is required, while expectedSpeakers may be absent.
    const Arguments arguments("recording_confirm_consent", std::move(args));
    auto id = arguments.text("id");
    if (!id) co_return std::unexpected(id.error());
    auto consent = arguments.value("consent");
    if (!consent) co_return std::unexpected(consent.error());
    auto expected_speakers = arguments.optional_u32("expectedSpeakers");
    if (!expected_speakers) co_return std::unexpected(expected_speakers.error());

    // The lambda captures by reference into this frame, which stays suspended until the blocking
    // call returns.
    const auto stored = co_await rt::spawn_blocking(
        [&] { return store_consent(db, *id, *consent, *expected_speakers); });
    if (!stored) co_return std::unexpected(stored.error());
    // Reached only after the consent is stored. If queueing fails, the consent stays written and
    // the queue's error is answered.
    const auto queued = co_await upload::enqueue_upload(upload_tx, *id);
    if (!queued) co_return std::unexpected(queued.error());
    co_return nullptr;
}

// hand_on is the only part built here; every other field comes from the state member of the same
// name.
recording::RecorderContext recorder_context(const AppState& state) {
    // Not a coroutine: the queue is copied into the frame of the send it returns.
    auto hand_on = [queue = state.upload_tx](std::string id) {
        return upload::enqueue_upload(queue, std::move(id));
    };
    return {.data_dir = state.data_dir,
            .db = state.db,
            .settings = state.settings,
            .hand_on = std::move(hand_on),
            .slot = state.active_recording,
            .events = state.events,
            .audio = state.audio};
}

rt::Task<CommandResult> recording_start(recording::RecorderContext context, nlohmann::json args) {
    const Arguments arguments("recording_start", std::move(args));
    // Read with boolean rather than an optional reader, so a call that lacks it fails here before
    // any other argument is read.
    auto capture = arguments.boolean("captureSystemAudio");
    if (!capture) co_return std::unexpected(capture.error());
    auto title = arguments.optional_text("title");
    if (!title) co_return std::unexpected(title.error());
    auto device = arguments.optional_text("inputDeviceId");
    if (!device) co_return std::unexpected(device.error());
    auto mandant = arguments.optional_text("mandant");
    if (!mandant) co_return std::unexpected(mandant.error());
    auto attendees = arguments.optional_text_list("attendees");
    if (!attendees) co_return std::unexpected(attendees.error());
    auto speakers = arguments.optional_u32("expectedSpeakers");
    if (!speakers) co_return std::unexpected(speakers.error());

    // The optional texts are moved, since the Arguments results are not read again; the speaker
    // count and the capture flag are plain values.
    recording::StartOptions options{
        .title = std::move(*title),
        .input_device_id = std::move(*device),
        .mandant = std::move(*mandant),
        .attendees = std::move(*attendees),
        .expected_speakers = *speakers,
        .capture_system_audio = *capture,
    };
    // The task is held in a local before it is awaited, the same pattern every coroutine here
    // uses.
    auto task = recording::start_recording(std::move(context), std::move(options));
    auto started = co_await std::move(task);
    if (!started) co_return std::unexpected(started.error());
    // On success the answer is built by recording_id_payload from the started recording.
    co_return recording::recording_id_payload(*started);
}

rt::Task<CommandResult> recording_stop(recording::RecorderContext context) {
    auto task = recording::stop_recording(std::move(context));
    auto stopped = co_await std::move(task);
    if (!stopped) co_return std::unexpected(stopped.error());
    co_return recording::recording_id_payload(*stopped);
}

rt::Task<CommandResult> recording_current(recording::RecorderContext context) {
    auto task = recording::current_recording(std::move(context));
    const auto current = co_await std::move(task);
    // An empty result answers null: that is the "no recording runs" case, not an error.
    if (!current) co_return nullptr;
    co_return current->to_json();
}

rt::Task<CommandResult> recording_keep_recording(recording::RecorderContext context) {
    auto task = recording::keep_recording(std::move(context));
    // The awaited result is ignored, so this always answers null.
    co_await std::move(task);
    co_return nullptr;
}

rt::Task<CommandResult> recording_update_metadata(recording::RecorderContext context,
                                                  nlohmann::json args) {
    const Arguments arguments("recording_update_metadata", std::move(args));
    auto title = arguments.optional_text("title");
    if (!title) co_return std::unexpected(title.error());
    auto mandant = arguments.optional_text("mandant");
    if (!mandant) co_return std::unexpected(mandant.error());
    auto attendees = arguments.optional_text_list("attendees");
    if (!attendees) co_return std::unexpected(attendees.error());
    auto notes = arguments.optional_text("notes");
    if (!notes) co_return std::unexpected(notes.error());
    auto consent = arguments.value("consent");
    // A consent that is missing, unreadable or JSON null leaves consent_value empty; unlike the
    // other arguments, its error is not answered.
    std::optional<nlohmann::json> consent_value;
    if (consent && !consent->is_null()) consent_value = std::move(*consent);
    auto speakers = arguments.optional_u32("expectedSpeakers");
    if (!speakers) co_return std::unexpected(speakers.error());

    // id is read last, after every field has been checked.
    auto given = arguments.optional_text("id");
    if (!given) co_return std::unexpected(given.error());

    std::optional<std::string> id = std::move(*given);
    if (!id) {
        auto find = recording::active_recording_id(context);
        // Without id the running recording is used; when none runs, the call answers null and
        // writes nothing.
        id = co_await std::move(find);
        if (!id) co_return nullptr;
    }
    std::optional<std::string> trimmed_title;
    if (*title) {
        // Example: "  Weekly  " is stored as "Weekly", while a title of only spaces becomes no
        // title at all.
        const auto trimmed = text::trim_white_space(**title);
        if (!trimmed.empty()) trimmed_title = std::string(trimmed);
    }
    // Built from the arguments as given: mandant, attendees and notes are not trimmed here.
    const auto metadata =
        consent::build_metadata_json(*mandant, *attendees, *notes, consent_value, *speakers);
    // A recording stopped from outside (shortcut, tray, silence) takes what was typed before the
    // stop until its metadata leaves for the service; a later write changes nothing.
    const auto updated = co_await rt::spawn_blocking([&] {
        return db::update_unsent_recording_metadata(context.db, *id, trimmed_title, metadata);
    });
    if (!updated) co_return std::unexpected(updated.error());
    co_return nullptr;
}

}  // namespace kalmora::commands
