#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kalmora::update {

// What the update server offers: the release and where its signed package lies.
struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // https only
    std::string signature;  // base64 of a minisign signature file
};

// A manifest is a few hundred bytes; a larger answer is not read to its end.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// The server's JSON answer: an object with the texts `version` (a valid release number), `url`
// (an https address) and `signature`, and optionally the texts `notes` (kept to its first 2 000
// characters) and `pub_date` (kept to its first 64).
Result<Manifest> read_manifest(std::string_view body);

// True for an https address.
bool is_https_url(std::string_view address);

// The package address must be https: the error says so.
Result<void> require_https_package(const std::string& url);

// True when `manifest` offers a version higher than `current`.
bool offers_newer(const Manifest& manifest, std::string_view current);

}  // namespace kalmora::update
