#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kalmora {

// Parses one JSON value, refusing what nlohmann accepts silently: a key repeated in any object
// (it would keep the last) and anything but white space after the value.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace kalmora
