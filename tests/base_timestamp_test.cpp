#include <gtest/gtest.h>

#include "base/timestamp.hpp"

namespace kalmora {
namespace {

using namespace std::chrono;

// 2026-06-01 in days since the epoch, built by hand so the expectations do not reuse the parser.
Timestamp june_first(hours h, minutes m, seconds s = seconds{0}, nanoseconds f = nanoseconds{0}) {
    return Timestamp{sys_days{year{2026} / June / 1}} + h + m + s + f;
}

struct ParseCase {
    const char* text;
    Timestamp expected;
};

TEST(ParseTimestamp, AcceptsRfc3339AndSqliteForms) {
    const ParseCase cases[] = {
        // What the application writes, and what CURRENT_TIMESTAMP writes.
        {"2026-06-01T09:30:15+00:00", june_first(9h, 30min, 15s)},
        {"2026-06-01T09:30:15.250+00:00", june_first(9h, 30min, 15s, 250ms)},
        {"2026-06-01 09:30:15", june_first(9h, 30min, 15s)},
        // Z suffix, either case of the letters RFC 3339 allows.
        {"2026-06-01T09:30:15Z", june_first(9h, 30min, 15s)},
        {"2026-06-01t09:30:15z", june_first(9h, 30min, 15s)},
        {"2026-06-01 09:30:15Z", june_first(9h, 30min, 15s)},
        // Offsets are converted to UTC, across midnight too.
        {"2026-06-01T11:30:15+02:00", june_first(9h, 30min, 15s)},
        {"2026-06-01T04:00:15-05:30", june_first(9h, 30min, 15s)},
        {"2026-06-02T01:00:00+15:30", june_first(9h, 30min)},
        {"2026-05-31T23:00:00-10:30", june_first(9h, 30min)},
        {"2026-06-01T09:30:15-00:00", june_first(9h, 30min, 15s)},
        // Without seconds.
        {"2026-06-01 09:30", june_first(9h, 30min)},
        {"2026-06-01T09:30", june_first(9h, 30min)},
        {"2026-06-01T09:30Z", june_first(9h, 30min)},
        {"2026-06-01 09:30+01:00", june_first(8h, 30min)},
        // Fractions of one to nine digits.
        {"2026-06-01 09:30:15.5", june_first(9h, 30min, 15s, 500ms)},
        {"2026-06-01T09:30:15.123456Z", june_first(9h, 30min, 15s, 123456us)},
        {"2026-06-01T09:30:15.000000001+00:00", june_first(9h, 30min, 15s, 1ns)},
        {"2026-06-01T09:30:15.987654321-01:00", june_first(10h, 30min, 15s, 987654321ns)},
        // Calendar edges.
        {"2024-02-29T00:00:00Z", Timestamp{sys_days{year{2024} / February / 29}}},
        {"1970-01-01 00:00:00", Timestamp{}},
        {"2026-06-01T23:59:59.999999999Z", june_first(23h, 59min, 59s, 999999999ns)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_timestamp(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(ParseTimestamp, RejectsOtherTexts) {
    const char* const cases[] = {
        "",
        "2026-06-01",            // date alone
        "09:30:15",              // time alone
        "2026-06-01_09:30:15",   // unknown separator
        "2026-06-01  09:30:15",  // two blanks
        "2026-6-1 09:30:15",     // short fields
        "2026-06-01 9:30:15",
        "2026-13-01 09:30:15",  // month out of range
        "2025-02-29 09:30:15",  // no such day
        "2026-06-31T09:30:15Z",
        "2026-06-01T24:00:00Z",  // hour out of range
        "2026-06-01T09:60:00Z",
        "2026-06-01T09:30:60Z",             // no leap seconds
        "2026-06-01T09:30:15.Z",            // point without digits
        "2026-06-01T09:30:15.1234567890Z",  // more than nanoseconds
        "2999-01-01T00:00:00Z",             // past what a nanosecond count holds
        "1600-01-01T00:00:00Z",
        // Partly held by a nanosecond count, but their day's start is not: no format back.
        "1677-12-31T23:59:59.999999999Z", "1678-01-01T00:59:59+01:00", "2262-01-01T00:00:00Z",
        "2261-12-31T23:30:00-01:00",
        "2026-06-01T09:30.5Z",       // fraction without seconds
        "2026-06-01T09:30:15+0200",  // offset without colon
        "2026-06-01T09:30:15+02", "2026-06-01T09:30:15+24:00", "2026-06-01T09:30:15 +02:00",
        "2026-06-01T09:30:15ZZ",
        "2026-06-01T09:30:15Z ",  // trailing blank
        " 2026-06-01T09:30:15Z", "2026-06-01T09:30:15UTC",
        "1780306215",  // epoch seconds are not a text form
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_timestamp(text).has_value());
    }
}

TEST(ParseTimestamp, TheFirstAndLastYearsReadFormatBack) {
    for (const char* text : {"1678-01-01T00:00:00+00:00", "2261-12-31T23:59:59.999999999+00:00"}) {
        const auto parsed = parse_timestamp(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(format_rfc3339(*parsed, UtcSuffix::Offset), text);
    }
}

struct FormatCase {
    Timestamp at;
    UtcSuffix suffix;
    const char* expected;
};

TEST(FormatRfc3339, FractionDigitsAndSuffix) {
    const FormatCase cases[] = {
        {june_first(9h, 30min, 15s), UtcSuffix::Offset, "2026-06-01T09:30:15+00:00"},
        {june_first(9h, 30min, 15s), UtcSuffix::Z, "2026-06-01T09:30:15Z"},
        {june_first(9h, 30min, 15s, 250ms), UtcSuffix::Offset, "2026-06-01T09:30:15.250+00:00"},
        {june_first(9h, 30min, 15s, 1ms), UtcSuffix::Z, "2026-06-01T09:30:15.001Z"},
        {june_first(9h, 30min, 15s, 250100us), UtcSuffix::Z, "2026-06-01T09:30:15.250100Z"},
        {june_first(9h, 30min, 15s, 1us), UtcSuffix::Offset, "2026-06-01T09:30:15.000001+00:00"},
        {june_first(9h, 30min, 15s, 250000001ns), UtcSuffix::Z, "2026-06-01T09:30:15.250000001Z"},
        {june_first(9h, 30min, 15s, 10ns), UtcSuffix::Z, "2026-06-01T09:30:15.000000010Z"},
        {Timestamp{}, UtcSuffix::Z, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_rfc3339(c.at, c.suffix), c.expected);
        // Whatever is written reads back as the same instant.
        EXPECT_EQ(parse_timestamp(format_rfc3339(c.at, c.suffix)), c.at);
    }
}

}  // namespace
}  // namespace kalmora
