#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalmora::consent {

// Whether a recording's metadata holds a consent record whose `status` is exactly "confirmed";
// only that decides whether the recording may leave the machine.
bool consent_confirmed(const std::optional<std::string>& metadata_json);

// The metadata object as compact JSON with its keys in byte order, or nothing when no value
// survives trimming and range checks.
std::optional<std::string> build_metadata_json(
    const std::optional<std::string>& mandant,
    const std::optional<std::vector<std::string>>& attendees,
    const std::optional<std::string>& notes, const std::optional<nlohmann::json>& consent,
    std::optional<std::uint32_t> expected_speakers);

// The only speaker counts the service accepts; others are left out without an error.
bool plausible_speakers(std::optional<std::uint32_t> count);

// Compact, keys in byte order (plain json keeps a sorted map), broken UTF-8 replaced rather than
// failing the write.
std::string compact_metadata(const nlohmann::json& object);

}  // namespace kalmora::consent
