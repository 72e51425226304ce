/*
 * Tests decode_settings_update, which reads the `updates` value out of a command's JSON arguments
 * into a SettingsUpdate whose fields are each optional. Known keys are carried over as given,
 * while null, absent and unknown keys leave the update empty. Wrong types, values outside u32 and
 * a non-object `updates` are refused, each with a message behind a fixed prefix that names the
 * argument and the command. A repeated key never reaches the decoder, because parse_json_strict
 * refuses it while reading the text.
 */
#include <gtest/gtest.h>

#include "base/json_strict.hpp"
#include "commands/settings.hpp"

namespace kalmora::commands {
namespace {

using nlohmann::json;
using settings::SettingsUpdate;

// The page's arguments around an `updates` value.
std::expected<SettingsUpdate, ArgumentError> decode(const json& updates) {
    // Wrapping the value lets each test give only the inner object, in the shape the command's
    // arguments take.
    return decode_settings_update(json{{"updates", updates}});
}

TEST(DecodeSettingsUpdate, ReadsEveryKnownKey) {
    // 4294967295 is the largest u32, so the top of the range must pass. The padded API address
    // comes back untouched, so trimming is not the decoder's job.
    const auto decoded = decode(json::parse(R"({
        "apiBaseUrl": " https://api.test/ ", "dashboardBaseUrl": "https://dash.test",
        "defaultInputDevice": "USB Mic", "captureSystemAudio": false,
        "autoDeleteLocalAfterUpload": true, "localRetentionDays": 4294967295,
        "enableCalendarPrompts": true, "autoStopOnSilence": false, "autoStopSilenceMinutes": 0})"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    // The values follow the struct's member order, which the JSON above lists key for key.
    const SettingsUpdate expected{" https://api.test/ ",
                                  "https://dash.test",
                                  "USB Mic",
                                  false,
                                  true,
                                  4294967295u,
                                  true,
                                  false,
                                  0u};
    EXPECT_EQ(*decoded, expected);
}

// Null counts as "no change", and keys such as "theme" or "x" are skipped rather than refused.
TEST(DecodeSettingsUpdate, NullAbsentAndUnknownKeysChangeNothing) {
    const auto decoded = decode(json::parse(
        R"({"apiBaseUrl": null, "localRetentionDays": null, "theme": "dark", "x": [1]})"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(*decoded, SettingsUpdate{});

    const auto empty = decode(json::object());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, SettingsUpdate{});
}

// A number assigned in code is stored by nlohmann as a signed integer, while a parsed non-negative
// literal is stored as unsigned, so the decoder has to accept both kinds.
TEST(DecodeSettingsUpdate, IntegersBuiltInCodeAreAcceptedLikeParsedOnes) {
    json updates;
    updates["autoStopSilenceMinutes"] = 5;  // a signed integer, not an unsigned one
    const auto decoded = decode(updates);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(decoded->auto_stop_silence_minutes, 5u);
}

// Each expected text is the prefix followed by the reason. The reason separates a wrong type from
// a right type with a value out of range.
TEST(DecodeSettingsUpdate, RefusesValuesThatDoNotFit) {
    const std::string prefix = "invalid args `updates` for command `settings_update`: ";
    struct Case {
        const char* updates;
        const char* error;
    };
    // -1 and 4294967296 (one above the u32 maximum) are integers and so give "invalid value",
    // whereas 3.5, "7" and true give "invalid type". The last case shows that a valid key beside a
    // bad one does not hide the error.
    const Case cases[] = {
        {R"({"captureSystemAudio": "x"})", R"(invalid type: string "x", expected a boolean)"},
        {R"({"autoStopOnSilence": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"localRetentionDays": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"localRetentionDays": 3.5})", "invalid type: floating point `3.5`, expected u32"},
        {R"({"autoStopSilenceMinutes": 4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"autoStopSilenceMinutes": "7"})", R"(invalid type: string "7", expected u32)"},
        {R"({"localRetentionDays": true})", "invalid type: boolean `true`, expected u32"},
        {R"({"apiBaseUrl": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"defaultInputDevice": ["a"]})", "invalid type: sequence, expected a string"},
        {R"({"dashboardBaseUrl": {}})", "invalid type: map, expected a string"},
        {R"([])", "invalid type: sequence, expected struct SettingsUpdate"},
        {R"(null)", "invalid type: null, expected struct SettingsUpdate"},
        {R"({"autoStopOnSilence": true, "localRetentionDays": -1})",
         "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.updates);
        const auto decoded = decode(json::parse(c.updates));
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().text, prefix + c.error);
    }
}

// The prefix still names `updates` even though the key itself is what is missing.
TEST(DecodeSettingsUpdate, MissingUpdatesIsRefused) {
    const auto decoded = decode_settings_update(json::object());
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(
        decoded.error().text,
        "invalid args `updates` for command `settings_update`: command settings_update missing "
        "required key updates");
}

// The error comes from parsing the text, so decode_settings_update is never called with a repeated
// key.
TEST(DecodeSettingsUpdate, RepeatedKeyInTheArgumentsIsRefusedBeforeDecoding) {
    const auto args = parse_json_strict(
        R"({"updates": {"apiBaseUrl": "https://a.test", "apiBaseUrl": "http://b.test"}})");
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(), "duplicate field `apiBaseUrl`");
}

}  // namespace
}  // namespace kalmora::commands
