/*
 * Tests the summary and question commands against a fake core service. Each test signs in, drives
 * a command coroutine through the fixture's `run` with a JSON argument object, and then checks two
 * things: the camelCase JSON the command returns and the requests the fake service recorded. SetUp
 * seeds recording "r1". One GuardedApiClient wraps the fixture's client for the whole test, so
 * token state from sign-in, refresh or clearing carries across calls. A failed result holds either
 * an AppError, which comes from the service or from decoding, or an ArgumentError, which is a
 * refusal made before any request; `app_error` and the argument test tell the two apart.
 */
#include <gtest/gtest.h>

#include "commands/summary.hpp"
#include "fake_service/client_fixture.hpp"

namespace kalmora {
namespace {

using commands::ArgumentError;
using commands::CommandResult;
using test::FakeCoreService;
using test::ScriptedReply;

// Keys keep a literal {id} placeholder, and the fake files requests under these keys whatever id
// was in the path; `requests(kGet)` below still finds the request made for the id "a/b?c".
constexpr const char* kGet = "GET /v1/recordings/{id}/summary";
constexpr const char* kPatch = "PATCH /v1/recordings/{id}/summary";
constexpr const char* kAsk = "POST /v1/recordings/{id}/ask";

// Collects top-level keys in insertion order; with ordered_json this lets tests assert the exact
// key order a command emits, not only the set of keys.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
}

class SummaryTest : public test::ApiClientFixture {
  protected:
    void SetUp() override {
        service.add_recording(FakeCoreService::make_recording("r1", "2026-03-01T10:00:00Z"));
    }

    using Command = rt::Task<CommandResult> (*)(std::shared_ptr<GuardedApiClient>, nlohmann::json);

    // Parses the argument text and blocks on the returned task; text that is not valid JSON would
    // throw from parse instead of reaching the command as a refusal.
    CommandResult call(Command command, const std::string& args_json) {
        return run(command(api, nlohmann::json::parse(args_json)));
    }

    // Maps a success or an ArgumentError to an internal error with a marker text, so a wrong
    // outcome shows up as a failed kind or text expectation rather than a bad variant access.
    static AppError app_error(const CommandResult& result) {
        if (result) return AppError::internal("<succeeded>");
        if (!std::holds_alternative<AppError>(result.error()))
            return AppError::internal("<refused>");
        return std::get<AppError>(result.error());
    }

    // Service-side summary in snake_case; is_edited is deliberately absent so the read test sees
    // the command's default of false.
    static nlohmann::json summary(std::string markdown) {
        return {{"content_markdown", std::move(markdown)},
                {"content_structured", {{"topics", {"Budget", "Termine"}}}},
                {"model_used", "m-7"},
                {"prompt_version", "3"}};
    }

    std::shared_ptr<GuardedApiClient> api = std::make_shared<GuardedApiClient>(client);
};

TEST_F(SummaryTest, ReadsAndStoresTheSummaryAsTheDetailViewShowsIt) {
    sign_in();
    service.set_summary("r1", summary("# Alt"));
    const auto read = call(commands::recording_summary, R"({"remoteId": "r1"})");
    ASSERT_TRUE(read.has_value());
    // model_used and prompt_version from the service are dropped; only these three keys reach the
    // page, in this order.
    EXPECT_EQ(keys(*read),
              (std::vector<std::string>{"contentMarkdown", "contentStructured", "isEdited"}));
    EXPECT_EQ((*read)["contentMarkdown"], "# Alt");
    EXPECT_EQ((*read)["contentStructured"],
              nlohmann::ordered_json({{"topics", {"Budget", "Termine"}}}));
    EXPECT_EQ((*read)["isEdited"], false);  // the service left it out

    // Sent exactly as typed: the core neither trims nor checks the text.
    const auto updated =
        call(commands::recording_update_summary,
             R"({"remoteId": "r1", "contentMarkdown": "  # Neu\n\n- Punkt \u00e4 "})");
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ((*updated)["contentMarkdown"], "  # Neu\n\n- Punkt ä ");
    EXPECT_EQ((*updated)["isEdited"], true);
    EXPECT_EQ(service.requests(kPatch).at(0).body,
              R"({"content_markdown":"  # Neu\n\n- Punkt ä "})");
    // The request carries the access token obtained by sign_in.
    EXPECT_TRUE(service.requests(kPatch).at(0).headers.at("authorization").starts_with("Bearer "));
}

TEST_F(SummaryTest, TheIdentifierIsOnePathSegment) {
    sign_in();
    service.add_recording(FakeCoreService::make_recording("a/b?c", "2026-03-02T10:00:00Z"));
    service.set_summary("a/b?c", summary("x"));
    ASSERT_TRUE(call(commands::recording_summary, R"({"remoteId": "a/b?c"})").has_value());
    // Both '/' and '?' are percent-encoded, so an id can neither add a path segment nor start a
    // query string.
    EXPECT_EQ(service.requests(kGet).at(0).target, "/v1/recordings/a%2Fb%3Fc/summary");
    ASSERT_TRUE(
        call(commands::recording_ask, R"({"remoteId": "a/b?c", "question": "?", "history": []})"));
    EXPECT_EQ(service.requests(kAsk).at(0).target, "/v1/recordings/a%2Fb%3Fc/ask");
}

TEST_F(SummaryTest, ServiceErrorsReachThePageUnchanged) {
    sign_in();
    // Each case gives one reply to both GET and PATCH and expects the read and the save to report
    // it alike; a nullopt reply keeps the fake's default, which for r1 without a summary is 404
    // with SUMMARY_NOT_READY.
    const struct {
        const char* name;
        std::optional<ScriptedReply> reply;
        AppError::Kind kind;
        std::string text;
    } cases[] = {
        {"no summary yet", std::nullopt, AppError::Kind::ApiError,
         "HTTP 404: SUMMARY_NOT_READY: no summary yet"},
        {"plain text", ScriptedReply::text(500, "oops"), AppError::Kind::ApiError,
         "HTTP 500: oops"},
        {"markdown missing",
         ScriptedReply::raw(
             200,
             R"({"summary": {"content_structured": null, "model_used": "m", "prompt_version": "1"}})"),
         AppError::Kind::ApiError, "decode: error decoding response body"},
        {"structured missing",
         ScriptedReply::raw(
             200,
             R"({"summary": {"content_markdown": "x", "model_used": "m", "prompt_version": "1"}})"),
         AppError::Kind::ApiError, "decode: error decoding response body"},
    };
    // The unscripted case comes first; the later cases each script a fresh reply before their
    // calls.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* endpoint : {kGet, kPatch}) {
            if (c.reply) service.script(endpoint, *c.reply);
        }
        const auto read = app_error(call(commands::recording_summary, R"({"remoteId": "r1"})"));
        const auto saved = app_error(call(commands::recording_update_summary,
                                          R"({"remoteId": "r1", "contentMarkdown": "x"})"));
        for (const auto& error : {read, saved}) {
            EXPECT_EQ(error.kind(), c.kind);
            // Only a prefix is compared, since the text may carry more detail after it.
            EXPECT_TRUE(error.text().starts_with(c.text)) << error.text();
        }
    }
    // After the last case the fake answers with its default 404 again, so each scripted reply was
    // used up by the request it answered; the status is also available apart from the text.
    EXPECT_EQ(app_error(call(commands::recording_summary, R"({"remoteId": "r1"})")).http_status(),
              404);
}

// A present-but-null content_structured decodes and passes through as null, unlike a missing key,
// which the error table above shows failing to decode.
TEST_F(SummaryTest, NullStructuredSummaryStaysNull) {
    sign_in();
    auto with_null = summary("x");
    with_null["content_structured"] = nullptr;
    with_null["is_edited"] = true;
    service.set_summary("r1", with_null);
    const auto read = call(commands::recording_summary, R"({"remoteId": "r1"})");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE((*read)["contentStructured"].is_null());
    EXPECT_EQ((*read)["isEdited"], true);
}

// After the tokens expire, the first PATCH is refused; the client refreshes once and sends the
// same body again, which gives two PATCH requests and one refresh.
TEST_F(SummaryTest, ARefusedTokenRepeatsTheSameChangeOnce) {
    sign_in();
    service.set_summary("r1", summary("# Alt"));
    service.expire_access_tokens();
    const auto updated = call(commands::recording_update_summary,
                              R"({"remoteId": "r1", "contentMarkdown": "# Neu"})");
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ((*updated)["contentMarkdown"], "# Neu");
    const auto sent = service.requests(kPatch);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(service.count("POST /v1/auth/refresh"), 1u);

    // Signed out: the refresh is impossible, nothing is repeated.
    api::clear_token(access);
    api::clear_token(refresh);
    const auto signed_out = app_error(call(commands::recording_summary, R"({"remoteId": "r1"})"));
    EXPECT_EQ(signed_out.kind(), AppError::Kind::NotAuthenticated);
    // Exactly one GET went out; it was neither followed by a refresh nor repeated.
    EXPECT_EQ(service.count(kGet), 1u);
    EXPECT_EQ(service.count("POST /v1/auth/refresh"), 1u);
}

// remoteId goes only into the path; the body holds question and history.
TEST_F(SummaryTest, AQuestionCarriesTheConversationAndGetsCitations) {
    sign_in();
    const auto first =
        call(commands::recording_ask, R"({"remoteId": "r1", "question": "Was?", "history": []})");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(nlohmann::json::parse(service.requests(kAsk).at(0).body),
              nlohmann::json::parse(R"({"question": "Was?", "history": []})"));
    EXPECT_EQ(keys(*first), (std::vector<std::string>{"answer", "citations", "retrieved"}));
    EXPECT_EQ((*first)["answer"], "Antwort auf: Was?");
    EXPECT_EQ((*first)["retrieved"], 1);
    const auto& citation = (*first)["citations"].at(0);
    EXPECT_EQ(keys(citation), (std::vector<std::string>{"recordingId", "recordingTitle", "mandant",
                                                        "speaker", "start", "end", "quote"}));
    EXPECT_EQ(citation["recordingId"], "r1");
    EXPECT_EQ(citation["recordingTitle"], "Besprechung r1");
    EXPECT_TRUE(citation["mandant"].is_null());
    EXPECT_EQ(citation["speaker"], "Anna");
    // start stays a float even when it is whole, so the page gets 12.0 and not 12.
    EXPECT_TRUE(citation["start"].is_number_float());
    EXPECT_EQ(citation["start"], 12.0);
    EXPECT_EQ(citation["end"], 15.5);
    EXPECT_EQ(citation["quote"], "Wir vertagen das.");

    // Further keys of a turn (the page keeps the citations there) are not sent.
    const auto second = call(commands::recording_ask, R"({"remoteId": "r1", "question": " Und? ",
        "history": [{"question": "Was?", "answer": "Dies.", "citations": [1]}, {"answer": "B", "question": "A"}]})");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(nlohmann::json::parse(service.requests(kAsk).at(1).body),
              nlohmann::json::parse(R"({"question": " Und? ", "history": [
                  {"question": "Was?", "answer": "Dies."}, {"question": "A", "answer": "B"}]})"));
}

// With an empty list the command returns an empty citations array, not null, and retrieved 0.
TEST_F(SummaryTest, AnswersAreConvertedCitationByCitation) {
    sign_in();
    service.script(
        kAsk, ScriptedReply::raw(200, R"({"answer": "Nichts.", "citations": [], "retrieved": 0})"));
    const auto none =
        call(commands::recording_ask, R"({"remoteId": "r1", "question": "?", "history": []})");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ((*none)["citations"], nlohmann::ordered_json::array());
    EXPECT_EQ((*none)["retrieved"], 0);

    // The first citation lacks speaker; the second lacks mandant and has an explicit null speaker.
    // All of these must come out as null. An integer end is accepted.
    service.script(kAsk, ScriptedReply::raw(200, R"({"answer": "A", "retrieved": 2, "citations": [
        {"recording_id": "r1", "recording_title": "T1", "mandant": "M", "start": 1.5, "end": 2, "quote": "q1"},
        {"recording_id": "r2", "recording_title": "T2", "speaker": null, "start": 3, "end": 4, "quote": "q2"}]})"));
    const auto two =
        call(commands::recording_ask, R"({"remoteId": "r1", "question": "?", "history": []})");
    ASSERT_TRUE(two.has_value());
    const auto& citations = (*two)["citations"];
    ASSERT_EQ(citations.size(), 2u);
    EXPECT_EQ(citations[0]["mandant"], "M");
    EXPECT_TRUE(citations[0]["speaker"].is_null());
    EXPECT_EQ(citations[1]["recordingId"], "r2");
    EXPECT_TRUE(citations[1]["mandant"].is_null());
    EXPECT_TRUE(citations[1]["speaker"].is_null());

    // A single citation without quote fails decoding of the whole answer; no partial answer is
    // returned.
    service.script(kAsk, ScriptedReply::raw(200, R"({"answer": "A", "retrieved": 1, "citations": [
        {"recording_id": "r1", "recording_title": "T1", "start": 1, "end": 2}]})"));
    const auto without_quote = app_error(
        call(commands::recording_ask, R"({"remoteId": "r1", "question": "?", "history": []})"));
    EXPECT_EQ(without_quote.text(), "decode: error decoding response body");
}

// Each table row is refused with an ArgumentError whose text names the field and the command. The
// decoder detail after the colon is checked only for the two history type cases. The cases cover a
// missing field, a null field, a field of the wrong type and badly shaped history items.
TEST_F(SummaryTest, IllFormedArgumentsAreRefusedBeforeAnyRequest) {
    sign_in();
    const struct {
        Command command;
        const char* args;
        const char* refusal;
    } cases[] = {
        {commands::recording_summary, R"({})",
         "invalid args `remoteId` for command `recording_summary`: "},
        {commands::recording_summary, R"({"remoteId": 7})",
         "invalid args `remoteId` for command `recording_summary`: "},
        {commands::recording_update_summary, R"({"remoteId": "r1"})",
         "invalid args `contentMarkdown` for command `recording_update_summary`: "},
        {commands::recording_update_summary, R"({"remoteId": "r1", "contentMarkdown": null})",
         "invalid args `contentMarkdown` for command `recording_update_summary`: "},
        {commands::recording_ask, R"({"remoteId": "r1", "question": "?"})",
         "invalid args `history` for command `recording_ask`: "},
        {commands::recording_ask, R"({"remoteId": "r1", "question": "?", "history": null})",
         "invalid args `history` for command `recording_ask`: invalid type: null, expected a "
         "sequence"},
        {commands::recording_ask,
         R"({"remoteId": "r1", "question": "?", "history": {"question": "a", "answer": "b"}})",
         "invalid args `history` for command `recording_ask`: invalid type: object, expected a "
         "sequence"},
        {commands::recording_ask,
         R"({"remoteId": "r1", "question": "?", "history": [{"question": "a"}]})",
         "invalid args `history` for command `recording_ask`: "},
        {commands::recording_ask,
         R"({"remoteId": "r1", "question": "?", "history": [{"question": "a", "answer": 3}]})",
         "invalid args `history` for command `recording_ask`: "},
        {commands::recording_ask, R"({"remoteId": "r1", "question": "?", "history": ["a"]})",
         "invalid args `history` for command `recording_ask`: "},
        {commands::recording_ask, R"({"remoteId": "r1", "history": []})",
         "invalid args `question` for command `recording_ask`: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto result = call(c.command, c.args);
        ASSERT_FALSE(result.has_value());
        ASSERT_TRUE(std::holds_alternative<ArgumentError>(result.error()));
        EXPECT_TRUE(std::get<ArgumentError>(result.error()).text.starts_with(c.refusal))
            << std::get<ArgumentError>(result.error()).text;
    }
    // Even though the test is signed in, no refusal produced any request.
    EXPECT_TRUE(service.all_requests().empty());
}

}  // namespace
}  // namespace kalmora
