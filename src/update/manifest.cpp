/*
 * Turns the update server's JSON answer into a Manifest and holds the checks the updater repeats
 * before it downloads. read_manifest parses strictly and reads three required texts and two
 * optional ones. It cuts the optional texts to a bounded number of characters, then refuses a
 * version that Version::parse cannot read and a package address whose scheme is not https.
 * is_https_url takes the scheme from libcurl's URL parser rather than comparing a prefix.
 * offers_newer compares parsed versions and answers false when either side does not parse.
 */
#include "update/manifest.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/c_handle.hpp"
#include "base/json_strict.hpp"
#include "update/version.hpp"

namespace kalmora::update {

namespace {

AppError unreadable(std::string_view why) {
    return AppError::api(fmt::format("Die Update-Beschreibung ist unlesbar: {}", why));
}

// An absent key, a value that is not a string and an empty string all give the same error naming
// the key; only a non-empty string is returned.
Result<std::string> required_text(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() ||
        found->get_ref<const std::string&>().empty())
        return std::unexpected(unreadable(fmt::format("„{}“ fehlt oder ist kein Text.", key)));
    return found->get<std::string>();
}

// An absent key and JSON null both mean no value; any other non-string is an error, while an empty
// string is kept as a value.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string())
        return std::unexpected(unreadable(fmt::format("„{}“ ist kein Text.", key)));
    return found->get<std::string>();
}

// The page shows the notes in one line of the update bar; a server sends no more than that.
constexpr std::size_t kMaxNotesCharacters = 2000;
// A date with its time and zone, written out at length, fits with room to spare.
constexpr std::size_t kMaxDateCharacters = 64;

// The first `count` characters (code points) of UTF-8 `text`.
void keep_characters(std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool starts_character = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        // `seen` counts lead bytes only, and the cut falls at the lead byte of character number
        // `count`, counting from 0. Example: count 2 with bytes a, C3, A9, b: a and C3 raise seen
        // to 2, A9 is a continuation byte and is passed over, and at b seen equals 2, so the text
        // becomes "aé" (3 bytes). A text of `count` characters or fewer is left whole.
        if (starts_character && seen++ == count) {
            text.resize(at);
            return;
        }
    }
}

}  // namespace

bool is_https_url(std::string_view address) {
    CHandle<CURLU, curl_url_cleanup> url(curl_url());
    // A string libcurl cannot parse as a URL counts as not https; the std::string copy gives curl
    // the terminating zero it needs.
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK)
        return false;
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
    const bool https = std::string_view(scheme) == "https";
    curl_free(scheme);
    return https;
}

Result<void> require_https_package(const std::string& url) {
    if (is_https_url(url)) return {};
    return std::unexpected(AppError::api(
        fmt::format("Das Update-Paket liegt nicht unter einer https-Adresse: {}", url)));
}

bool offers_newer(const Manifest& manifest, std::string_view current) {
    const auto offered = Version::parse(manifest.version);
    const auto running = Version::parse(current);
    // A version that does not parse on either side gives false, so an unreadable running version
    // never leads to an update.
    return offered && running && *offered > *running;
}

Result<Manifest> read_manifest(std::string_view body) {
    auto parsed = parse_json_strict(body);
    if (!parsed) return std::unexpected(unreadable(parsed.error()));
    if (!parsed->is_object()) return std::unexpected(unreadable("kein JSON-Objekt."));
    const auto& object = *parsed;

    Manifest manifest;
    // Pointers into `manifest` let one loop fill all three required members; the first field that
    // is missing or invalid ends the read with its error.
    for (auto [field, key] :
         {std::pair{&manifest.version, "version"}, std::pair{&manifest.url, "url"},
          std::pair{&manifest.signature, "signature"}}) {
        auto text = required_text(object, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    for (auto [field, key] :
         {std::pair{&manifest.notes, "notes"}, std::pair{&manifest.pub_date, "pub_date"}}) {
        auto text = optional_text(object, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    if (manifest.notes) keep_characters(*manifest.notes, kMaxNotesCharacters);
    if (manifest.pub_date) keep_characters(*manifest.pub_date, kMaxDateCharacters);
    // The version and https checks run only after every field is read, so a body that lacks a
    // field reports that field first.
    if (!Version::parse(manifest.version))
        return std::unexpected(
            unreadable(fmt::format("„{}“ ist keine gültige Versionsnummer.", manifest.version)));
    if (auto https = require_https_package(manifest.url); !https)
        return std::unexpected(https.error());
    return manifest;
}

}  // namespace kalmora::update
