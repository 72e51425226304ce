/*
 * Checks validate_base_url and trim_trailing_slashes against tables of inputs and their expected
 * results. Each table runs once per label, because every error text is the label followed by a
 * fixed German sentence. Each accepted value is the input with its surrounding whitespace trimmed.
 */
#include <gtest/gtest.h>

#include "settings/urls.hpp"

namespace kalmora::settings {
namespace {

// The suffix shared by every plain-http case, whatever the host.
constexpr const char* kHttpsOnly =
    " muss HTTPS verwenden. Unverschlüsselte Verbindungen sind nur für localhost in "
    "Entwicklungs-Builds erlaubt.";

TEST(ValidateBaseUrl, AcceptsHttpsAddressesTrimmed) {
    struct Case {
        const char* value;
        const char* accepted;
    };
    const Case cases[] = {
        {"https://api.example.test", "https://api.example.test"},
        {"  https://api.example.test/ \t\n", "https://api.example.test/"},
        {"https://", "https://"},
        {"\xC2\xA0https://nbsp.example\xE3\x80\x80", "https://nbsp.example"},
        {"https://x/path with inner blank", "https://x/path with inner blank"},
    };
    for (const char* label : {"API-URL", "Dashboard-URL"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << label << " " << c.value);
            const auto result = validate_base_url(c.value, label);
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(*result, c.accepted);
        }
    }
}

TEST(ValidateBaseUrl, RejectsWithTheLabelledGermanMessage) {
    struct Case {
        const char* value;
        const char* message_after_label;
    };
    // Trimming comes before the empty check, so whitespace alone counts as empty. Plain http gets
    // its own message, even for localhost and 127.0.0.1. Any other prefix, an uppercase scheme or
    // "https:/" gets the prefix message instead.
    const Case cases[] = {
        {"", " darf nicht leer sein."},
        {" \t\r\n ", " darf nicht leer sein."},
        {"http://localhost:8080", kHttpsOnly},
        {"  http://127.0.0.1", kHttpsOnly},
        {"http://api.example.test", kHttpsOnly},
        {"HTTPS://api.example.test", " muss mit https:// beginnen."},
        {"Http://localhost", " muss mit https:// beginnen."},
        {"ftp://files.example.test", " muss mit https:// beginnen."},
        {"api.example.test", " muss mit https:// beginnen."},
        {"https:/", " muss mit https:// beginnen."},
    };
    for (const char* label : {"API-URL", "Dashboard-URL"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << label << " '" << c.value << "'");
            const auto result = validate_base_url(c.value, label);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), AppError::Kind::InvalidInput);
            EXPECT_EQ(result.error().text(), std::string(label) + c.message_after_label);
        }
    }
}

TEST(TrimTrailingSlashes, RemovesEverySlashAtTheEndOnly) {
    EXPECT_EQ(trim_trailing_slashes("https://a.test/v1///"), "https://a.test/v1");
    EXPECT_EQ(trim_trailing_slashes("https://a.test/v1"), "https://a.test/v1");
    EXPECT_EQ(trim_trailing_slashes("https://"), "https:");
    EXPECT_EQ(trim_trailing_slashes("///"), "");
    EXPECT_EQ(trim_trailing_slashes(""), "");
}

}  // namespace
}  // namespace kalmora::settings
