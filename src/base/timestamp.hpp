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

// Reads what the database and the service hand us: RFC 3339 with any offset, and SQLite's
// date-time texts ("T" or a blank between date and time; seconds, fraction of 1 to 9 digits and
// offset optional; "Z" for UTC). A text without offset is UTC; the result is always UTC.
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace kalmora
