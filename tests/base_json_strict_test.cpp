/*
 * Tests parse_json_strict, which yields either a parsed nlohmann::json or an error text. Ordinary
 * documents parse exactly as nlohmann::json::parse would. The function refuses, with fixed
 * messages, repeated keys within one object at any depth, nesting past 64 levels, numbers out of
 * range, trailing text and broken documents.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_strict.hpp"

namespace kalmora {
namespace {

TEST(ParseJsonStrict, AcceptsOrdinaryDocuments) {
    const char* documents[] = {
        R"({"updates":{"apiBaseUrl":"https://a","localRetentionDays":7}})",
        R"(  [ {"a":1}, {"a":2} ]  )",
        "\n{\"a\":{\"a\":{\"a\":null}}}\n",
        R"("text")",
        "0",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const auto parsed = parse_json_strict(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // Equality with the library's own parse shows the strict checks add refusals but never
        // change an accepted value.
        EXPECT_EQ(*parsed, nlohmann::json::parse(text));
    }
}

TEST(ParseJsonStrict, RefusesRepeatedKeysAtAnyDepth) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The error names the repeated key. The last case shows that a repeat is refused even when
    // both values are equal.
    const Case cases[] = {
        {R"({"apiBaseUrl":"https://a","apiBaseUrl":"http://b"})", "duplicate field `apiBaseUrl`"},
        {R"({"updates":{"localRetentionDays":1,"x":0,"localRetentionDays":2}})",
         "duplicate field `localRetentionDays`"},
        {R"([{"ok":1},{"deep":{"k":1,"k":1}}])", "duplicate field `k`"},
        {R"({"a":{"b":1},"a":{"b":1}})", "duplicate field `a`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_json_strict(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(ParseJsonStrict, RefusesNestingDeeperThan64LevelsAndHugeNumbers) {
    const auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    // Sixty-four levels pass and sixty-five fail, counting the enclosing object. Brackets inside
    // strings, even after an escaped quote, are not counted. A hundred thousand levels get the
    // same depth message.
    const std::vector<Case> cases = {
        {nested(64), std::nullopt},
        {R"({"a":)" + nested(63) + "}", std::nullopt},
        {R"({"a":"[[[[)" + std::string(100, '[') + R"("})", std::nullopt},
        {R"({"a":"\"[[[[","b":)" + nested(63) + "}", std::nullopt},
        {nested(65), "nested deeper than 64 levels"},
        {R"({"a":)" + nested(64) + "}", "nested deeper than 64 levels"},
        {nested(100'000), "nested deeper than 64 levels"},
        {std::string(100'000, '{'), "nested deeper than 64 levels"},
        {"1e400", "number overflow parsing '1e400'"},
        {R"({"a":[-1e400]})", "number overflow parsing '-1e400'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 70));
        const auto parsed = parse_json_strict(c.text);
        if (!c.error) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), *c.error);
        }
    }
}

// A key counts as repeated only within one object. Here "k" appears in three different objects and
// is accepted.
TEST(ParseJsonStrict, SameKeyInSiblingObjectsIsNoRepeat) {
    const auto parsed = parse_json_strict(R"({"a":{"k":1},"b":{"k":2},"k":3})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ((*parsed)["b"]["k"], 2);
}

TEST(ParseJsonStrict, RefusesTrailingTextAndBrokenDocuments) {
    const char* documents[] = {R"({"a":1} x)", R"({"a":1}{"b":2})", "1 2", "",
                               "{\"a\":}",     "{\"a\":1"};
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const auto parsed = parse_json_strict(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_FALSE(parsed.error().empty());
        // Failures must carry the function's own wording, not the library's raw exception text.
        EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
    }
}

}  // namespace
}  // namespace kalmora
