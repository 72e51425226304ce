/*
 * Turns a nanosecond UTC time point into RFC 3339 text by splitting it into a calendar day and the
 * time since that midnight, then picking the shortest exact fraction.
 */
#include "timestamp.hpp"

#include <fmt/format.h>

namespace kalmora {

std::string format_rfc3339(Timestamp at, UtcSuffix suffix) {
    using namespace std::chrono;
    // floor, not a truncating cast, keeps the time of day non-negative for instants before 1970.
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{floor<nanoseconds>(at - day)};
    const auto nanos = time.subseconds().count();

    std::string fraction;
    // Example: 500'000'000 ns is whole milliseconds and gives ".500"; 1'000 ns gives ".000001";
    // zero gives no fraction.
    if (nanos % 1'000'000 == 0 && nanos != 0) {
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0 && nanos != 0) {
        fraction = fmt::format(".{:06}", nanos / 1'000);
    } else if (nanos != 0) {
        fraction = fmt::format(".{:09}", nanos);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       fraction, suffix == UtcSuffix::Z ? "Z" : "+00:00");
}

}  // namespace kalmora
