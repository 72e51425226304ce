/*
 * Builds the page's suggestion lists of clients ("mandanten") and participants ("teilnehmer") from
 * the service. recordings_suggestions takes one client copy, lists up to 100 recordings and
 * collects each recording's metadata "mandant" and "attendees" texts, then adds the speaker
 * profiles' display names to the participants. NameSet trims, deduplicates and orders the names,
 * and suggestions serializes both sets. A failed recordings fetch returns both lists empty; a
 * failed profiles fetch skips only the profiles.
 */
#include "commands/suggestions.hpp"

#include <set>
#include <string>
#include <string_view>

#include "api/endpoints.hpp"
#include "base/text.hpp"
#include "log/log.hpp"

namespace kalmora::commands {
namespace {

// This is the recordings commands' log target, so the warnings appear under that target.
constexpr std::string_view kLogTarget = "kalmora_desktop_lib::commands::recordings";
constexpr int kServerListLimit = 100;

// Ordered by the texts' UTF-8 bytes, which is the order of code points.
using NameSet = std::set<std::string>;

void add_name(NameSet& names, std::string_view name) {
    // Trimming before insertion makes " Anna " and "Anna" count once; a name that is blank after
    // trimming is dropped.
    const auto trimmed = text::trim_white_space(name);
    if (!trimmed.empty()) names.emplace(trimmed);
}

// Values of other JSON kinds name nobody.
void add_json_name(NameSet& names, const nlohmann::json& value) {
    if (value.is_string()) add_name(names, value.get_ref<const std::string&>());
}

void add_metadata_names(const std::optional<nlohmann::json>& metadata, NameSet& mandanten,
                        NameSet& teilnehmer) {
    // Missing or non-object metadata adds nothing. An "attendees" value that is not an array still
    // lets the "mandant" value count.
    if (!metadata || !metadata->is_object()) return;
    if (const auto mandant = metadata->find("mandant"); mandant != metadata->end()) {
        add_json_name(mandanten, *mandant);
    }
    const auto attendees = metadata->find("attendees");
    if (attendees == metadata->end() || !attendees->is_array()) return;
    for (const auto& attendee : *attendees) add_json_name(teilnehmer, attendee);
}

nlohmann::ordered_json suggestions(const NameSet& mandanten, const NameSet& teilnehmer) {
    nlohmann::ordered_json answer;
    // A std::set serializes as a JSON array in its own order, so the lists come out sorted and
    // free of duplicates.
    answer["mandanten"] = mandanten;
    answer["teilnehmer"] = teilnehmer;
    return answer;
}

}  // namespace

rt::Task<CommandResult> recordings_suggestions(std::shared_ptr<GuardedApiClient> api) {
    NameSet mandanten;
    NameSet teilnehmer;

    // The same client copy serves both calls below.
    auto client = co_await api->current();
    auto listing = api::list_recordings(client, kServerListLimit);
    const auto recordings = co_await std::move(listing);
    if (!recordings) {
        log::warn(kLogTarget, "recordings_suggestions: server fetch failed; returning empty",
                  {{"error", recordings.error().display()}});
        co_return suggestions(mandanten, teilnehmer);
    }
    for (const auto& recording : recordings->items) {
        add_metadata_names(recording.extra_metadata, mandanten, teilnehmer);
    }

    auto fetching = api::list_speaker_profiles(client);
    const auto profiles = co_await std::move(fetching);
    // Without the profiles the recordings' names still serve.
    if (profiles) {
        for (const auto& profile : profiles->items) add_name(teilnehmer, profile.display_name);
    }
    co_return suggestions(mandanten, teilnehmer);
}

}  // namespace kalmora::commands
