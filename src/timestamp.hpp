#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kalmora {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix {
    Offset,  // "+00:00": the form stored in the database
    Z,       // "Z": the form shown to the page and written to logs
};

// RFC 3339 in UTC with a "T"; a fraction only when non-zero, with the fewest of 3, 6 or 9 digits
// that show it exactly.
std::string format_rfc3339(Timestamp at, UtcSuffix suffix);

}  // namespace kalmora
