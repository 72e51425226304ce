/*
 * Checks the two consent metadata helpers. consent_confirmed reads optional JSON text and reports
 * true only for an object whose consent member is itself an object with status equal to the string
 * "confirmed". build_metadata_json trims text fields and drops empty ones, then serialises what is
 * left with keys in sorted order, or yields nullopt when nothing remains.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consent/metadata.hpp"

namespace kalmora::consent {
namespace {

using nlohmann::json;

TEST(ConsentConfirmed, OnlyAConsentObjectWithStatusConfirmedCounts) {
    struct Case {
        std::optional<std::string> metadata;
        bool confirmed;
    };
    // The refused cases cover no text, empty text, bad JSON, an array root, a missing key, consent
    // as a string, a boolean status, different case and a leading space, so the match is exact and
    // case-sensitive.
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {"{not json", false},
        {R"([{"consent":{"status":"confirmed"}}])", false},
        {R"({"mandant":"M"})", false},
        {R"({"consent":"confirmed"})", false},
        {R"({"consent":{"status":true}})", false},
        {R"({"consent":{"status":"Confirmed"}})", false},
        {R"({"consent":{"status":" confirmed"}})", false},
        {R"({"consent":{"status":"confirmed"}})", true},
        {R"({"consent":{"method":"written","status":"confirmed","x":[1]},"notes":"n"})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(consent_confirmed(c.metadata), c.confirmed) << c.metadata.value_or("<null>");
    }
}

TEST(BuildMetadataJson, TrimsDropsAndOrdersKeys) {
    EXPECT_EQ(
        build_metadata_json(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
        std::nullopt);
    // Every argument here is dropped, including a zero speaker count and a consent given as a bare
    // string, so the result is nullopt.
    EXPECT_EQ(
        build_metadata_json("  ", std::vector<std::string>{}, "\xC2\xA0", json("confirmed"), 0u),
        std::nullopt);

    const auto consent = json::parse(R"({"status":"confirmed","method":"written"})");
    // Attendees are trimmed one by one: blank ones vanish and duplicates stay. Consent keys come
    // out sorted, not in the order given. 99 speakers are kept, while 100 in the next call is
    // dropped.
    EXPECT_EQ(
        build_metadata_json(" Kanzlei Berg ", std::vector<std::string>{" ", "Frau A", "Frau A "},
                            " Notiz ", consent, 99u),
        R"({"attendees":["Frau A","Frau A"],"consent":{"method":"written","status":"confirmed"},)"
        R"("expected_speakers":99,"mandant":"Kanzlei Berg","notes":"Notiz"})");
    EXPECT_EQ(build_metadata_json("M", std::nullopt, std::nullopt, std::nullopt, 100u),
              R"({"mandant":"M"})");
}

}  // namespace
}  // namespace kalmora::consent
