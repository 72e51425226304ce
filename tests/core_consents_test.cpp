#include <variant>

#include <gtest/gtest.h>

#include "commands/consents.hpp"
#include "support/log_capture.hpp"
#include "support/service_data_fixture.hpp"

namespace kalmora::commands {
namespace {

using nlohmann::json;
using test::ScriptedReply;

class ConsentsTest : public test::ServiceDataTest {
  protected:
    std::shared_ptr<GuardedApiClient> unreachable() { return make_api("https://127.0.0.1:1"); }
    CommandResult add(const json& args) { return run(consents_add(api, args)); }
};

TEST_F(ConsentsTest, ListAnswersTheNamesAsSent) {
    sign_in();
    service.add_consent(" Anna Berg ");
    service.add_consent("anna berg");
    service.add_consent(" Anna Berg ");
    const auto names = run(consents_list(api));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, json::array({" Anna Berg ", "anna berg", " Anna Berg "}));
}

TEST_F(ConsentsTest, ListAnswersAnEmptyArrayOnEveryFailure) {
    test::LogRecorder log;
    const auto expect_empty = [this](std::shared_ptr<GuardedApiClient> client, const char* why) {
        const auto names = run(consents_list(std::move(client)));
        ASSERT_TRUE(names) << why;
        EXPECT_TRUE(names->is_array()) << why;
        EXPECT_TRUE(names->empty()) << why;
    };
    service.add_consent("Anna");
    expect_empty(api, "signed out");
    expect_empty(unreachable(), "unreachable");
    sign_in();
    service.script("GET /v1/consents", ScriptedReply::error(503, "DOWN", "maintenance"));
    expect_empty(api, "503");
    service.script("GET /v1/consents", ScriptedReply::raw(200, R"({"items":[{"id":"x"}]})"));
    expect_empty(api, "undecodable");
    // Nothing of its own in the log, only the client's note on the refused call.
    for (const auto& event : log.all()) {
        EXPECT_EQ(event["fields"]["message"], "api.unauthorized") << event.dump();
    }
    EXPECT_TRUE(events->all().empty());
}

TEST_F(ConsentsTest, AddSendsBothTextsInKeyOrder) {
    sign_in();
    const auto added = add({{"name", ""}, {"method", "verbal_recorded"}});
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->is_null());
    const auto sent = service.requests("POST /v1/consents").at(0);
    EXPECT_EQ(sent.body, R"({"method":"verbal_recorded","name":""})");
    EXPECT_EQ(sent.headers.at("content-type"), "application/json");
    EXPECT_EQ(*run(consents_list(api)), json::array({""}));
}

TEST_F(ConsentsTest, AddPassesTheServicesErrorOn) {
    sign_in();
    const json args = {{"name", "Anna"}, {"method", "written"}};
    struct Case {
        ScriptedReply reply;
        std::string text;
    };
    const Case cases[] = {
        {ScriptedReply::error(422, "VALIDATION_ERROR", "method unknown"),
         "HTTP 422: VALIDATION_ERROR: method unknown"},
        {ScriptedReply::raw(201, ""), "decode: error decoding response body"},
        {ScriptedReply::raw(201, "created"), "decode: error decoding response body"},
    };
    for (const auto& c : cases) {
        service.script("POST /v1/consents", c.reply);
        const auto result = add(args);
        ASSERT_FALSE(result) << c.text;
        const auto* error = std::get_if<AppError>(&result.error());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind(), AppError::Kind::ApiError);
        EXPECT_TRUE(error->text().starts_with(c.text)) << error->text();
    }
    const auto unreachable_result = run(consents_add(unreachable(), args));
    ASSERT_FALSE(unreachable_result);
    EXPECT_TRUE(std::get<AppError>(unreachable_result.error()).text().starts_with("send: "));
    service.script("POST /v1/consents", ScriptedReply::raw(201, R"({"id":"c1"})"));
    EXPECT_TRUE(add(args));
}

TEST_F(ConsentsTest, AddRefreshesOnceThenReportsARefusedSignIn) {
    sign_in();
    service.expire_access_tokens();
    ASSERT_TRUE(add({{"name", "Anna"}, {"method", "written"}}));
    EXPECT_EQ(service.count("POST /v1/auth/refresh"), 1u);
    const auto posts = service.requests("POST /v1/consents");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, posts[1].body);

    service.expire_access_tokens();
    service.script("POST /v1/auth/refresh",
                   ScriptedReply::error(401, "INVALID_REFRESH", "revoked"));
    const auto refused = add({{"name", "Ben"}, {"method", "written"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<AppError>(refused.error()), AppError::not_authenticated());
    EXPECT_TRUE(events->all().empty());
}

TEST_F(ConsentsTest, AddRefusesMissingOrMistypedArgumentsBeforeSending) {
    sign_in();
    for (const json& args :
         {json{{"name", "Anna"}}, json{{"method", "written"}},
          json{{"name", nullptr}, {"method", "written"}}, json{{"name", "Anna"}, {"method", 3}}}) {
        const auto result = add(args);
        ASSERT_FALSE(result) << args.dump();
        EXPECT_TRUE(std::holds_alternative<ArgumentError>(result.error())) << args.dump();
    }
    EXPECT_EQ(service.count("POST /v1/consents"), 0u);
}

TEST_F(ConsentsTest, VoiceRecognitionAnswersEnabledAndFalseOnFailure) {
    const auto enabled = [this](std::shared_ptr<GuardedApiClient> client) {
        const auto answer = run(voice_recognition_enabled(std::move(client)));
        EXPECT_TRUE(answer);
        EXPECT_TRUE(answer->is_boolean());
        return answer->get<bool>();
    };
    EXPECT_FALSE(enabled(api)) << "signed out";
    EXPECT_FALSE(enabled(unreachable()));
    sign_in();
    service.set_voice_recognition(true, false);
    EXPECT_TRUE(enabled(api));
    service.set_voice_recognition(false, true);
    EXPECT_FALSE(enabled(api));
    service.script("GET /v1/tenants/current/voice-recognition",
                   ScriptedReply::raw(200, R"({"enabled":true})"));
    EXPECT_FALSE(enabled(api));
    service.script("GET /v1/tenants/current/voice-recognition",
                   ScriptedReply::error(500, "INTERNAL", "kaputt"));
    EXPECT_FALSE(enabled(api));
}

}  // namespace
}  // namespace kalmora::commands
