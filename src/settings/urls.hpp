#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kalmora::settings {

// The value trimmed of white space when it is an https address; otherwise `InvalidInput` with a
// German message naming `label` ("API-URL", "Dashboard-URL").
Result<std::string> validate_base_url(std::string_view value, std::string_view label);

std::string trim_trailing_slashes(std::string_view text);

}  // namespace kalmora::settings
