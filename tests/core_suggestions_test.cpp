/*
 * Tests recordings_suggestions, which fetches recordings and speaker profiles through a
 * GuardedApiClient and answers a JSON object holding two name lists. The lists are "mandanten",
 * taken from each recording's extra_metadata.mandant, and "teilnehmer", taken from attendees plus
 * profile names. The fixture's fake service holds the recordings and profiles, can be scripted to
 * fail a route, and counts requests per route. The tests cover how names are cleaned and ordered,
 * and show that a failed profile fetch is ignored silently. They also show that a failed
 * recordings fetch gives two empty lists and one warning without asking for profiles, and that one
 * token refresh serves both requests.
 */
#include <gtest/gtest.h>

#include "commands/suggestions.hpp"
#include "fake_service/client_fixture.hpp"
#include "support/log_capture.hpp"

namespace kalmora {
namespace {

using test::FakeCoreService;
using test::ScriptedReply;

constexpr const char* kList = "GET /v1/recordings";
constexpr const char* kProfiles = "GET /v1/speaker-profiles";
// The warning text and log target the command uses when the recordings fetch fails.
constexpr const char* kFetchFailed = "recordings_suggestions: server fetch failed; returning empty";
constexpr const char* kTarget = "kalmora_desktop_lib::commands::recordings";

using Names = std::vector<std::string>;

class SuggestionsTest : public test::ApiClientFixture {
  protected:
    // The answer as its two lists, after checking that it has exactly these keys in this order.
    std::pair<Names, Names> suggestions() {
        // A failed command records a test failure and returns two empty lists, so the caller can
        // go on.
        const auto answer = run(commands::recordings_suggestions(api));
        if (!answer) {
            ADD_FAILURE() << "the command failed";
            return {};
        }
        std::vector<std::string> keys;
        for (const auto& [key, value] : answer->items()) keys.push_back(key);
        EXPECT_EQ(keys, (Names{"mandanten", "teilnehmer"}));
        return {(*answer)["mandanten"].get<Names>(), (*answer)["teilnehmer"].get<Names>()};
    }

    void add_recording(const std::string& id, nlohmann::json metadata) {
        // Appending the single-digit id to the timestamp gives each recording its own start time.
        auto recording = FakeCoreService::make_recording(id, "2026-03-01T10:00:0" + id + "Z");
        // A discarded value is used as the marker for leaving extra_metadata out entirely.
        if (metadata.is_discarded()) {
            recording.erase("extra_metadata");
        } else {
            recording["extra_metadata"] = std::move(metadata);
        }
        service.add_recording(recording);
    }

    std::shared_ptr<GuardedApiClient> api = std::make_shared<GuardedApiClient>(client);
};

TEST_F(SuggestionsTest, NamesAreTrimmedUniqueAndInByteOrder) {
    sign_in();
    using nlohmann::json;
    // Non-string entries and non-string mandants are dropped. So are attendees given as one
    // string, whether or not it contains a comma, and metadata that is not an object. Trimming
    // also removes Unicode spaces such as the no-break and em space around "Dora", and names that
    // end up empty vanish. Comparison is case-sensitive, so "Müller GmbH" and "müller gmbh" both
    // stay, while "Ben" and "Zoe" from both sources appear once. In byte order, capitals come
    // first and the UTF-8 "Ärger" and "Öz" come last.
    add_recording(
        "1", {{"mandant", "  Müller GmbH "}, {"attendees", {"Anna", 5, nullptr, " Ben ", "Zoe"}}});
    add_recording("2", {{"mandant", "Müller GmbH"},
                        {"attendees", {"anna", "Öz", "\u00a0Dora\u2003", "   "}}});
    add_recording("3", {{"mandant", "müller gmbh"}, {"attendees", "Eva, Finn"}});
    add_recording("4", {{"mandant", 42}, {"attendees", json::array({json{{"name", "Gerd"}}})}});
    add_recording("5", {{"mandant", "\t\n"}});
    add_recording("6", json::array({"Hans"}));
    add_recording("7", "Ida");
    add_recording("8", nullptr);
    add_recording("9", json(json::value_t::discarded));
    for (const char* name : {"Ben", " Carla ", "", "Zoe", "Ärger"})
        service.add_speaker_profile(name);

    const auto [mandanten, teilnehmer] = suggestions();
    EXPECT_EQ(mandanten, (Names{"Müller GmbH", "müller gmbh"}));
    EXPECT_EQ(teilnehmer, (Names{"Anna", "Ben", "Carla", "Dora", "Zoe", "anna", "Ärger", "Öz"}));
    // Only one page of up to 100 recordings is requested.
    EXPECT_EQ(service.requests(kList).at(0).target, "/v1/recordings?limit=100");
    EXPECT_EQ(service.count(kProfiles), 1u);
}

TEST_F(SuggestionsTest, NothingOnTheServiceGivesTwoEmptyLists) {
    sign_in();
    test::LogRecorder logs(kTarget);
    const auto [mandanten, teilnehmer] = suggestions();
    EXPECT_TRUE(mandanten.empty());
    EXPECT_TRUE(teilnehmer.empty());
    EXPECT_TRUE(logs.all().empty());
}

TEST_F(SuggestionsTest, WithoutSpeakerProfilesTheRecordingsStillServeQuietly) {
    sign_in();
    add_recording("1", {{"mandant", "Kanzlei"}, {"attendees", {"Anna"}}});
    service.add_speaker_profile("Ben");
    // An error reply and this raw reply both leave "Ben" out of the answer, and neither is logged.
    const ScriptedReply failures[] = {
        ScriptedReply::error(500, "INTERNAL", "boom"),
        ScriptedReply::raw(200, R"({"items": [{"name": "Ben"}]})"),
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.body);
        test::LogRecorder logs(kTarget);
        service.script(kProfiles, failure);
        const auto [mandanten, teilnehmer] = suggestions();
        EXPECT_EQ(mandanten, Names{"Kanzlei"});
        EXPECT_EQ(teilnehmer, Names{"Anna"});
        EXPECT_TRUE(logs.all().empty());
    }
}

TEST_F(SuggestionsTest, AFailedRecordingsFetchAnswersEmptyListsAndWarns) {
    add_recording("1", {{"mandant", "Kanzlei"}, {"attendees", {"Anna"}}});
    service.add_speaker_profile("Ben");

    // Signed out: the refresh is impossible, and the profiles are not asked for.
    {
        test::LogRecorder logs(kTarget);
        const auto [mandanten, teilnehmer] = suggestions();
        EXPECT_TRUE(mandanten.empty());
        EXPECT_TRUE(teilnehmer.empty());
        const auto warned = logs.named(kFetchFailed);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["level"], "WARN");
        EXPECT_EQ(warned[0]["fields"]["error"], "Not authenticated");
        EXPECT_EQ(service.count(kProfiles), 0u);
    }

    sign_in();
    const struct {
        ScriptedReply reply;
        std::string error;
    } cases[] = {
        {ScriptedReply::error(503, "DOWN", "maintenance"),
         "Core API error: HTTP 503: DOWN: maintenance"},
        {ScriptedReply::raw(200, R"({"next_cursor": null})"),
         "Core API error: decode: error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        test::LogRecorder logs(kTarget);
        service.script(kList, c.reply);
        const auto [mandanten, teilnehmer] = suggestions();
        EXPECT_TRUE(mandanten.empty());
        EXPECT_TRUE(teilnehmer.empty());
        ASSERT_EQ(logs.count(kFetchFailed), 1u);
        EXPECT_EQ(logs.named(kFetchFailed)[0]["fields"]["error"], c.error);
    }
    // The profiles are requested only after the recordings succeed.
    EXPECT_EQ(service.count(kProfiles), 0u);
}

TEST_F(SuggestionsTest, AnExpiredTokenIsRefreshedOnceForBothRequests) {
    sign_in();
    add_recording("1", {{"mandant", "Kanzlei"}, {"attendees", {"Anna"}}});
    service.add_speaker_profile("Ben");
    service.expire_access_tokens();
    const auto [mandanten, teilnehmer] = suggestions();
    EXPECT_EQ(mandanten, Names{"Kanzlei"});
    EXPECT_EQ(teilnehmer, (Names{"Anna", "Ben"}));
    // The list is requested twice, first with the expired token and then after the single refresh.
    // The profiles need only one request because they already use the new token.
    EXPECT_EQ(service.count(kList), 2u);
    EXPECT_EQ(service.count(kProfiles), 1u);
    EXPECT_EQ(service.count("POST /v1/auth/refresh"), 1u);
}

}  // namespace
}  // namespace kalmora
