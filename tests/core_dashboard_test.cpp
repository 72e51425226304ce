#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "commands/dashboard.hpp"
#include "commands/dispatch.hpp"
#include "commands/system.hpp"
#include "db/database.hpp"
#include "fake_service/client_fixture.hpp"
#include "platform/pulse/backends.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/refused_remote_ids.hpp"

namespace kalmora {
namespace {

using commands::ArgumentError;
using test::ScriptedReply;

constexpr const char* kHandover = "POST /v1/auth/handover/issue";
constexpr const char* kRefresh = "POST /v1/auth/refresh";
constexpr const char* kRecordingFallback =
    "recording_open_in_dashboard: handover failed, falling back to direct URL";
constexpr const char* kListFallback = "open_dashboard: handover failed, falling back to direct URL";
// Every link the fake service hands over carries this; no log line may.
constexpr const char* kOneTimeMark = "one-time-";

// Stands in for the system's URL handler. Like the desktop's, its failure text names the address.
class RecordingOpener : public commands::UrlOpener {
  public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        if (on_open) on_open();
        if (fail) return std::unexpected("no handler opened " + url);
        return {};
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

    bool fail = false;
    std::function<void()> on_open;

  private:
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

class DashboardTest : public test::ApiClientFixture {
  protected:
    void SetUp() override {
        auto opened = db::open_database(dir.path() / "kalmora.db");
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        pool.emplace(std::move(*opened));
        settings::SettingsUpdate update;
        update.dashboard_base_url = "https://dashboard.example//";
        ASSERT_TRUE(settings::save_settings(*pool, update).has_value());
    }

    Result<void> open(const std::string& remote_id, std::optional<std::uint32_t> position) {
        return run(commands::open_in_dashboard(*pool, api, opener, remote_id, position));
    }

    commands::CommandResult open_command(const std::string& args_json) {
        return run(commands::recording_open_in_dashboard(*pool, api, opener,
                                                         nlohmann::json::parse(args_json)));
    }

    std::string last_opened() {
        const auto opened = opener->opened();
        return opened.empty() ? "<nothing opened>" : opened.back();
    }

    std::string last_redirect() {
        const auto sent = service.requests(kHandover);
        if (sent.empty()) return "<no hand-over>";
        return nlohmann::json::parse(sent.back().body).value("redirect_to", "<left out>");
    }

    static void expect_no_link_in(const test::LogRecorder& logs) {
        for (const auto& event : logs.all()) {
            EXPECT_EQ(event.dump().find(kOneTimeMark), std::string::npos) << event.dump();
        }
    }

    static nlohmann::json hand_over(const std::string& url) {
        return {{"url", url}, {"expires_in_seconds", 60}};
    }

    std::optional<db::Pool> pool;
    std::shared_ptr<GuardedApiClient> api = std::make_shared<GuardedApiClient>(client);
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

TEST_F(DashboardTest, OpensTheHandOverLinkForTheRecordingsPage) {
    sign_in();
    test::LogRecorder logs;
    const struct {
        std::string remote_id;
        std::optional<std::uint32_t> position;
        std::string path;
    } cases[] = {
        {"abc", 65, "/app/aufnahmen/abc?t=65&tab=audio"},
        {"abc", std::nullopt, "/app/aufnahmen/abc"},
        {"abc", 0, "/app/aufnahmen/abc?t=0&tab=audio"},
        {"abc", 4294967295u, "/app/aufnahmen/abc?t=4294967295&tab=audio"},
        {"a/b?c d", std::nullopt, "/app/aufnahmen/a%2Fb%3Fc%20d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(open(c.remote_id, c.position).has_value());
        EXPECT_EQ(last_redirect(), c.path);
        EXPECT_TRUE(
            last_opened().starts_with("https://dashboard.example/auth/handover?code=one-time-"))
            << last_opened();
    }
    const auto sent = service.requests(kHandover);
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_TRUE(sent[0].headers.at("authorization").starts_with("Bearer access-"));
    EXPECT_TRUE(logs.all().empty());
}

// The link is a credential: only an absolute https address on the dashboard's own origin,
// without user information, goes to the browser; anything else opens the direct address.
TEST_F(DashboardTest, OnlyLinksOnTheDashboardsOriginAreOpened) {
    sign_in();
    const std::string direct = "https://dashboard.example/app/aufnahmen/abc";
    const struct {
        std::string url;
        bool opened;
    } cases[] = {
        {"https://dashboard.example/auth/handover?code=one-time-a", true},
        {"https://dashboard.example", true},
        {"HTTPS://Dashboard.EXAMPLE:443/auth?code=one-time-b", true},
        {"https://dashboard.example:/auth?code=one-time-c", true},
        {"https://dashboard.example#code=one-time-d", true},
        {"http://dashboard.example/auth?code=one-time-e", false},
        {"https://other.example/auth?code=one-time-f", false},
        {"https://dashboard.example.other.example/auth?code=one-time-g", false},
        {"https://dashboard.example:8443/auth?code=one-time-h", false},
        {"https://dashboard.example:99999/auth?code=one-time-i", false},
        {"https://dashboard.example:44x/auth?code=one-time-j", false},
        {"https://user:secret@dashboard.example/auth?code=one-time-k", false},
        {"https://@dashboard.example/auth?code=one-time-l", false},
        {"https://dashboard.example@other.example/auth?code=one-time-m", false},
        {"https://other.example\\@dashboard.example/auth?code=one-time-n", false},
        {"https://dashboard.example\\.other.example/?code=one-time-o", false},
        {"/auth/handover?code=one-time-p", false},
        {"//dashboard.example/auth?code=one-time-q", false},
        {"dashboard.example/auth?code=one-time-r", false},
        {" https://dashboard.example/auth?code=one-time-s", false},
        {"https://dashboard.example/auth?code=one-time-t\n", false},
        {"https://dash\tboard.example/auth?code=one-time-u", false},
        {"https://dashböard.example/?code=one-time-v", false},
        {"javascript:alert('one-time-w')", false},
        {"https://", false},
        {"https://:443/?code=one-time-x", false},
        {"not a link one-time-y", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        test::LogRecorder logs;
        service.script(kHandover, ScriptedReply::raw(200, hand_over(c.url).dump()));
        ASSERT_TRUE(open("abc", std::nullopt).has_value());
        EXPECT_EQ(last_opened(), c.opened ? c.url : direct);
        if (c.opened) {
            EXPECT_TRUE(logs.all().empty());
        } else {
            const auto warned = logs.named(kRecordingFallback);
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0]["level"], "WARN");
            EXPECT_EQ(warned[0]["fields"]["error"],
                      "Core API error: hand-over link refused: not an https address on the "
                      "dashboard's origin");
        }
        expect_no_link_in(logs);
    }
}

TEST_F(DashboardTest, AFailedHandOverOpensTheDirectAddress) {
    sign_in();
    const std::string direct = "https://dashboard.example/app/aufnahmen/abc?t=7&tab=audio";
    const struct {
        const char* name;
        ScriptedReply reply;
        std::string error;
    } cases[] = {
        {"service error", ScriptedReply::error(500, "INTERNAL", "boom"),
         "Core API error: HTTP 500: INTERNAL: boom"},
        {"plain text", ScriptedReply::text(502, "Bad Gateway"),
         "Core API error: HTTP 502: Bad Gateway"},
        {"undecodable", ScriptedReply::raw(200, R"({"url": 5, "expires_in_seconds": 60})"),
         "Core API error: decode: error decoding response body"},
        {"without expiry", ScriptedReply::raw(200, R"({"url": "https://dashboard.example/x"})"),
         "Core API error: decode: error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogRecorder logs;
        service.script(kHandover, c.reply);
        ASSERT_TRUE(open("abc", 7).has_value());
        EXPECT_EQ(last_opened(), direct);
        const auto warned = logs.named(kRecordingFallback);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["fields"]["error"], c.error);
        EXPECT_EQ(warned[0]["target"], "kalmora_desktop_lib::commands::recordings");
    }
}

TEST_F(DashboardTest, SignedOutOrUnreachableStillOpensTheDashboard) {
    test::LogRecorder logs;
    ASSERT_TRUE(open("abc", std::nullopt).has_value());
    EXPECT_EQ(last_opened(), "https://dashboard.example/app/aufnahmen/abc");
    ASSERT_EQ(service.count(kHandover), 1u);
    EXPECT_FALSE(service.requests(kHandover)[0].headers.contains("authorization"));
    EXPECT_EQ(service.count(kRefresh), 0u);  // no refresh token to try
    ASSERT_EQ(logs.count(kRecordingFallback), 1u);
    EXPECT_EQ(logs.named(kRecordingFallback)[0]["fields"]["error"], "Not authenticated");

    sign_in();
    api->client.move_session("https://127.0.0.1:1");  // nothing listens there
    ASSERT_TRUE(open("abc", std::nullopt).has_value());
    EXPECT_EQ(last_opened(), "https://dashboard.example/app/aufnahmen/abc");
    ASSERT_EQ(logs.count(kRecordingFallback), 2u);
    const auto error = logs.named(kRecordingFallback)[1]["fields"]["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("Core API error: send: ")) << error;
}

TEST_F(DashboardTest, ARefusedTokenIsRefreshedOnceAndTheRequestRepeated) {
    const auto tokens = sign_in();
    service.expire_access_tokens();
    test::LogRecorder logs;
    ASSERT_TRUE(open("abc", 65).has_value());
    EXPECT_TRUE(last_opened().starts_with("https://dashboard.example/auth/handover?code="));
    EXPECT_EQ(service.count(kRefresh), 1u);
    const auto sent = service.requests(kHandover);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_NE(sent[1].headers.at("authorization"), "Bearer " + tokens.access_token);
    EXPECT_EQ(logs.count(kRecordingFallback), 0u);

    // Refused again after the refresh: no third attempt, the direct address instead.
    service.script(kHandover, ScriptedReply::unauthorized());
    service.script(kHandover, ScriptedReply::unauthorized());
    ASSERT_TRUE(open("abc", std::nullopt).has_value());
    EXPECT_EQ(last_opened(), "https://dashboard.example/app/aufnahmen/abc");
    EXPECT_EQ(service.count(kHandover), 4u);
    EXPECT_EQ(service.count(kRefresh), 2u);
    EXPECT_EQ(logs.count(kRecordingFallback), 1u);
    expect_no_link_in(logs);
}

TEST_F(DashboardTest, TheBrowserIsStartedWithoutHoldingTheClient) {
    sign_in();
    bool client_free = false;
    opener->on_open = [&] { client_free = api->mutex.try_lock().has_value(); };
    ASSERT_TRUE(open("abc", std::nullopt).has_value());
    EXPECT_TRUE(client_free);
}

TEST_F(DashboardTest, AFailingOpenerIsTheErrorWithoutTheLink) {
    sign_in();
    opener->fail = true;
    test::LogRecorder logs;
    const auto opened = open("abc", std::nullopt);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(opened.error().text(), "open url: no handler opened <hand-over link>");
    EXPECT_TRUE(last_opened().starts_with("https://dashboard.example/auth/handover?code="));
    expect_no_link_in(logs);

    // The direct address is no secret: the opener's text stays as it is.
    service.script(kHandover, ScriptedReply::error(503, "DOWN", "maintenance"));
    const auto direct = open("abc", std::nullopt);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().text(),
              "open url: no handler opened https://dashboard.example/app/aufnahmen/abc");
}

TEST_F(DashboardTest, UnreadableSettingsFailBeforeAnythingIsSent) {
    sign_in();
    ASSERT_TRUE(pool->execute("DROP TABLE settings").has_value());
    const auto opened = open("abc", std::nullopt);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), AppError::Kind::DatabaseError);
    EXPECT_EQ(service.count(kHandover), 0u);
    EXPECT_TRUE(opener->opened().empty());
}

TEST_F(DashboardTest, AnIdentifierThatCannotNameARecordingOpensNothing) {
    sign_in();
    for (const auto& [id, text] : test::refused_remote_ids()) {
        SCOPED_TRACE(id);
        const auto opened = open_command(nlohmann::json{{"remoteId", id}}.dump());
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(std::get<AppError>(opened.error()), AppError::invalid_input(text));
    }
    EXPECT_EQ(service.count(kHandover), 0u);
    EXPECT_TRUE(opener->opened().empty());

    ASSERT_TRUE(open_command(R"({"remoteId": "..."})").has_value());
    EXPECT_EQ(last_redirect(), "/app/aufnahmen/%2E%2E%2E");
}

TEST_F(DashboardTest, TheCommandReadsItsArgumentsStrictly) {
    sign_in();
    const auto accepted = open_command(R"({"remoteId": "abc", "t": 12})");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(accepted->is_null());
    EXPECT_EQ(last_redirect(), "/app/aufnahmen/abc?t=12&tab=audio");
    ASSERT_TRUE(open_command(R"({"remoteId": "abc", "t": null})").has_value());
    EXPECT_EQ(last_redirect(), "/app/aufnahmen/abc");

    const char* const refused[] = {
        R"({"remoteId": "abc", "t": 12.5})",
        R"({"remoteId": "abc", "t": -1})",
        R"({"remoteId": "abc", "t": 4294967296})",
        R"({"remoteId": "abc", "t": "12"})",
        R"({"t": 12})",
        R"({"remoteId": 5})",
    };
    for (const auto* args : refused) {
        SCOPED_TRACE(args);
        const auto result = open_command(args);
        ASSERT_FALSE(result.has_value());
        ASSERT_TRUE(std::holds_alternative<ArgumentError>(result.error()));
        EXPECT_TRUE(std::get<ArgumentError>(result.error()).text.starts_with("invalid args `"))
            << std::get<ArgumentError>(result.error()).text;
    }
    EXPECT_EQ(service.count(kHandover), 2u);
}

TEST_F(DashboardTest, OpenDashboardAsksForAHandOverWithoutAPath) {
    sign_in();
    test::LogRecorder logs;
    ASSERT_TRUE(run(commands::open_dashboard(*pool, api, opener)).has_value());
    EXPECT_EQ(service.requests(kHandover).at(0).body, "{}");
    EXPECT_TRUE(last_opened().starts_with("https://dashboard.example/auth/handover?code="));

    api::clear_token(access);
    api::clear_token(refresh);
    ASSERT_TRUE(run(commands::open_dashboard(*pool, api, opener)).has_value());
    EXPECT_EQ(last_opened(), "https://dashboard.example/app/aufnahmen");
    ASSERT_EQ(logs.count(kListFallback), 1u);
    EXPECT_EQ(logs.named(kListFallback)[0]["fields"]["error"], "Not authenticated");
    expect_no_link_in(logs);

    opener->fail = true;
    const auto failed = run(commands::open_dashboard(*pool, api, opener));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(std::get<AppError>(failed.error()).text(),
              "open url: no handler opened https://dashboard.example/app/aufnahmen");
}

// The page reaches these commands, and those of summaries and suggestions, by name.
TEST_F(DashboardTest, TheCommandsAreDispatchedByName) {
    sign_in();
    service.add_recording(test::FakeCoreService::make_recording("abc", "2026-03-01T10:00:00Z"));
    service.set_summary("abc", {{"content_markdown", "# A"},
                                {"content_structured", nullptr},
                                {"model_used", "m"},
                                {"prompt_version", "1"}});
    commands::Dispatcher dispatcher(runtime, opener, pulse::audio_backends());
    dispatcher.set_state(std::make_shared<AppState>(AppState{
        .data_dir = dir.path(),
        .db = *pool,
        .settings = *pool,
        .api = api,
        .access_token = access,
        .refresh_token = refresh,
        .upload_tx = upload::make_upload_queue(),
    }));
    const auto call = [&](std::string_view name, std::string_view args) {
        std::promise<commands::CommandResult> answer;
        auto arrived = answer.get_future();
        dispatcher.dispatch(name, args, [&answer](commands::CommandResult result) {
            answer.set_value(std::move(result));
        });
        EXPECT_EQ(arrived.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
        return arrived.get();
    };

    ASSERT_TRUE(call("recording_open_in_dashboard", R"({"remoteId": "abc", "t": 3})").has_value());
    EXPECT_EQ(last_redirect(), "/app/aufnahmen/abc?t=3&tab=audio");
    ASSERT_TRUE(call("open_dashboard", "").has_value());
    EXPECT_EQ(last_redirect(), "<left out>");
    EXPECT_EQ(opener->opened().size(), 2u);

    EXPECT_EQ((*call("recording_summary", R"({"remoteId": "abc"})"))["contentMarkdown"], "# A");
    EXPECT_EQ((*call("recording_update_summary",
                     R"({"remoteId": "abc", "contentMarkdown": "# B"})"))["contentMarkdown"],
              "# B");
    EXPECT_EQ((*call("recording_ask",
                     R"({"remoteId": "abc", "question": "Q", "history": []})"))["answer"],
              "Antwort auf: Q");
    EXPECT_TRUE((*call("recordings_suggestions", "{}")).contains("teilnehmer"));
}

}  // namespace
}  // namespace kalmora
