/*
 * Builds and reads the JSON metadata stored with a recording. `build_metadata_json` trims every
 * text, drops empty values and implausible speaker counts, and serializes what is left through
 * `compact_metadata`. `consent_confirmed` parses that text back and looks only at
 * `consent.status`.
 */
#include "consent/metadata.hpp"

#include "base/text.hpp"

namespace kalmora::consent {

bool plausible_speakers(std::optional<std::uint32_t> count) {
    // The range is inclusive, 1 to 99: 0 and 100 fail, and so does an absent count.
    return count && *count >= 1 && *count <= 99;
}

std::string compact_metadata(const nlohmann::json& object) {
    // Indent -1 writes no whitespace between tokens, and `ensure_ascii` false keeps non-ASCII
    // characters as UTF-8.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool consent_confirmed(const std::optional<std::string>& metadata_json) {
    if (!metadata_json) return false;
    // With exceptions off, unreadable text parses to a discarded value, which is not an object, so
    // malformed metadata reads as not confirmed.
    const auto parsed = nlohmann::json::parse(*metadata_json, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto consent = parsed.find("consent");
    if (consent == parsed.end() || !consent->is_object()) return false;
    const auto status = consent->find("status");
    return status != consent->end() && status->is_string() &&
           status->get<std::string>() == "confirmed";
}

std::optional<std::string> build_metadata_json(
    const std::optional<std::string>& mandant,
    const std::optional<std::vector<std::string>>& attendees,
    const std::optional<std::string>& notes, const std::optional<nlohmann::json>& consent,
    std::optional<std::uint32_t> expected_speakers) {
    auto metadata = nlohmann::json::object();
    // Used for mandant and notes. An absent value, or one that is only whitespace, leaves the key
    // out entirely.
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
        // A list whose names are all blank adds no `attendees` key, not even an empty array.
        if (!names.empty()) metadata["attendees"] = std::move(names);
    }
    set_trimmed("notes", notes);
    if (plausible_speakers(expected_speakers)) metadata["expected_speakers"] = *expected_speakers;
    // A consent value that is not an object, such as a string, is dropped without an error.
    if (consent && consent->is_object()) metadata["consent"] = *consent;
    // For example, all inputs absent or blank with an expected speaker count of 0 gives nullopt,
    // so nothing is stored.
    if (metadata.empty()) return std::nullopt;
    return compact_metadata(metadata);
}

}  // namespace kalmora::consent
