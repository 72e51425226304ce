/*
 * Formats and parses UTC instants at nanosecond precision. Formatting splits the instant into its
 * day and the time within it, and picks the shortest exact fraction. Parsing walks the text with a
 * Cursor that never reads past the end, checks each field's range, and subtracts the offset to
 * reach UTC. It then refuses instants outside the years that nanoseconds since 1970 can hold.
 */
#include "base/timestamp.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kalmora {

std::string format_rfc3339(Timestamp at, UtcSuffix suffix) {
    using namespace std::chrono;
    // Flooring to days keeps times before 1970 right, because the time of day is never negative.
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{floor<nanoseconds>(at - day)};
    const auto nanos = time.subseconds().count();

    std::string fraction;
    // For example, 120000000 ns shows as .120, 5000 ns as .000005 and 1500 ns as .000001500; zero
    // shows no fraction.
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

namespace {

// A forward-only reader over the text; every step fails rather than read past the end.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    // Returns NUL at the end, so skip and the digit checks fail there instead of reading past it.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    bool skip(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    // Exactly `count` decimal digits.
    std::optional<int> number(std::size_t count) {
        // Fails without moving when fewer than count characters remain or any is not a digit, so a
        // failed call leaves the position unchanged.
        if (text_.size() - pos_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

    // One to nine digits after the decimal point, as nanoseconds.
    std::optional<std::int64_t> fraction() {
        std::int64_t nanos = 0;
        std::size_t count = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            // A tenth digit refuses the whole text rather than dropping precision.
            if (++count > 9) return std::nullopt;
            nanos = nanos * 10 + (peek() - '0');
            ++pos_;
        }
        if (count == 0) return std::nullopt;
        // Pads to nanoseconds: ".5" reads as 5 and becomes 500000000.
        for (; count < 9; ++count) nanos *= 10;
        return nanos;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view text) {
    using namespace std::chrono;
    Cursor in(text);

    const auto y = in.number(4);
    if (!y || !in.skip('-')) return std::nullopt;
    const auto mo = in.number(2);
    if (!mo || !in.skip('-')) return std::nullopt;
    const auto d = in.number(2);
    if (!d) return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    // ok() refuses days past the month's end, such as 2023-02-29.
    if (!date.ok()) return std::nullopt;

    if (!in.skip('T') && !in.skip('t') && !in.skip(' ')) return std::nullopt;
    const auto h = in.number(2);
    if (!h || *h > 23 || !in.skip(':')) return std::nullopt;
    const auto mi = in.number(2);
    if (!mi || *mi > 59) return std::nullopt;
    int s = 0;
    std::int64_t nanos = 0;
    // Seconds are optional, and a fraction may follow only seconds, so "12:30" reads as 12:30:00.
    if (in.skip(':')) {
        const auto sec = in.number(2);
        if (!sec || *sec > 59) return std::nullopt;
        s = *sec;
        if (in.skip('.')) {
            const auto f = in.fraction();
            if (!f) return std::nullopt;
            nanos = *f;
        }
    }

    minutes offset{0};
    const bool utc_suffix = in.skip('Z') || in.skip('z');
    // With no suffix and no sign the time is UTC; an offset is read only in the ±hh:mm form.
    if (!utc_suffix && (in.peek() == '+' || in.peek() == '-')) {
        const bool negative = in.peek() == '-';
        in.skip(in.peek());
        const auto oh = in.number(2);
        if (!oh || *oh > 23 || !in.skip(':')) return std::nullopt;
        const auto om = in.number(2);
        if (!om || *om > 59) return std::nullopt;
        offset = hours{*oh} + minutes{*om};
        if (negative) offset = -offset;
    }
    if (!in.at_end()) return std::nullopt;

    // Whole seconds cannot overflow for four-digit years; nanoseconds since 1970 can: they reach
    // from part of 1677 to part of 2262, and formatting works with the start of the instant's
    // day. So only the whole years in between are read; anything else is refused, not wrapped.
    const sys_seconds whole = sys_days{date} + hours{*h} + minutes{*mi} + seconds{s} - offset;
    constexpr sys_seconds kFirst = sys_days{year{1678} / January / 1};
    constexpr sys_seconds kEnd = sys_days{year{2262} / January / 1};
    // An offset can move a date across a year, so the bound is checked on the UTC result:
    // 1678-01-01T00:30+01:00 is refused.
    if (whole < kFirst || whole >= kEnd) return std::nullopt;
    return Timestamp{whole} + nanoseconds{nanos};
}

}  // namespace kalmora
