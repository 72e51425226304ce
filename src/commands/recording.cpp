#include "commands/recording.hpp"

#include "commands/args.hpp"
#include "db/recordings.hpp"
#include "rt/runtime.hpp"
#include "text.hpp"

namespace kalmora::commands {
namespace {

// The only speaker counts the service accepts; others are left out without an error.
bool plausible_speakers(std::optional<std::uint32_t> count) { return count && *count >= 1 && *count <= 99; }

// Compact, keys in byte order (plain json keeps a sorted map), broken UTF-8 replaced rather than
// failing the write.
std::string compact(const nlohmann::json& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parsed_object_or_empty(const std::optional<std::string>& metadata_json) {
    if (metadata_json) {
        auto parsed = nlohmann::json::parse(*metadata_json, nullptr, false);
        if (parsed.is_object()) return parsed;
    }
    return nlohmann::json::object();
}

// Writes the consent into the row and marks it ready for upload.
Result<void> store_consent(const db::Pool& db, const std::string& id, const nlohmann::json& consent,
                           std::optional<std::uint32_t> expected_speakers) {
    auto row = db::get_recording(db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(AppError::internal("recording not found: " + id));
    auto metadata = parsed_object_or_empty((*row)->metadata_json);
    metadata["consent"] = consent;
    if (plausible_speakers(expected_speakers)) metadata["expected_speakers"] = *expected_speakers;
    if (auto updated = db::update_recording_metadata(db, id, (*row)->title, compact(metadata)); !updated) {
        return updated;
    }
    return db::set_recording_state(db, id, db::RecordingState::Recorded);
}

}  // namespace

bool consent_confirmed(const std::optional<std::string>& metadata_json) {
    if (!metadata_json) return false;
    const auto parsed = nlohmann::json::parse(*metadata_json, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto consent = parsed.find("consent");
    if (consent == parsed.end() || !consent->is_object()) return false;
    const auto status = consent->find("status");
    return status != consent->end() && status->is_string() && status->get<std::string>() == "confirmed";
}

std::optional<std::string> build_metadata_json(const std::optional<std::string>& mandant,
                                               const std::optional<std::vector<std::string>>& attendees,
                                               const std::optional<std::string>& notes,
                                               const std::optional<nlohmann::json>& consent,
                                               std::optional<std::uint32_t> expected_speakers) {
    auto metadata = nlohmann::json::object();
    const auto set_trimmed = [&metadata](const char* key, const std::optional<std::string>& value) {
        if (!value) return;
        const auto trimmed = text::trim_white_space(*value);
        if (!trimmed.empty()) metadata[key] = std::string(trimmed);
    };
    set_trimmed("mandant", mandant);
    if (attendees) {
        auto names = nlohmann::json::array();
        for (const auto& name : *attendees) {
            const auto trimmed = text::trim_white_space(name);
            if (!trimmed.empty()) names.push_back(std::string(trimmed));
        }
        if (!names.empty()) metadata["attendees"] = std::move(names);
    }
    set_trimmed("notes", notes);
    if (plausible_speakers(expected_speakers)) metadata["expected_speakers"] = *expected_speakers;
    if (consent && consent->is_object()) metadata["consent"] = *consent;
    if (metadata.empty()) return std::nullopt;
    return compact(metadata);
}

rt::Task<CommandResult> recording_confirm_consent(db::Pool db, upload::UploadQueue upload_tx, nlohmann::json args) {
    const Arguments arguments("recording_confirm_consent", std::move(args));
    auto id = arguments.text("id");
    if (!id) co_return std::unexpected(id.error());
    auto consent = arguments.value("consent");
    if (!consent) co_return std::unexpected(consent.error());
    auto expected_speakers = arguments.optional_u32("expectedSpeakers");
    if (!expected_speakers) co_return std::unexpected(expected_speakers.error());

    const auto stored = co_await rt::spawn_blocking(
        [&] { return store_consent(db, *id, *consent, *expected_speakers); });
    if (!stored) co_return std::unexpected(stored.error());
    const auto queued = co_await upload::enqueue_upload(upload_tx, *id);
    if (!queued) co_return std::unexpected(queued.error());
    co_return nullptr;
}

}  // namespace kalmora::commands
