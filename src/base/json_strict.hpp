#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kalmora {

// The deepest nesting of arrays and objects that any JSON read accepts. Service answers and
// command arguments nested deeper are refused like broken JSON, so no deep value is ever built,
// copied or destroyed (recursively, on the stack).
inline constexpr std::size_t kMaxJsonDepth = 64;

// False when the arrays and objects of `text` nest deeper than `kMaxJsonDepth`. Brackets inside
// strings do not count; `text` need not be valid JSON.
bool json_depth_within_limit(std::string_view text);

// The refusal text of a JSON read that nests too deeply.
std::string json_too_deep_text();

// Parses one JSON value, refusing what nlohmann accepts silently: a key repeated in any object
// (it would keep the last) and anything but white space after the value; and refusing nesting
// deeper than `kMaxJsonDepth`. Never throws.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace kalmora
