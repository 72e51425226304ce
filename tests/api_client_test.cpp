/*
 * Tests the API client against a fake core service reached over TLS, driving each call to
 * completion on the fixture's runtime. The cases cover the headers and address sent, one refresh
 * and one repeat after a 401, which refresh failures empty the token slots and which keep them,
 * and refreshing early when the expiry is near. They also cover error texts, redirects, connection
 * reuse, and tokens that stay with the address that issued them. The fixture supplies the client,
 * the scripted service, the token slots, the keychain session and a way to sign in, and each check
 * reads their state after the call.
 */
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "fake_service/client_fixture.hpp"
#include "support/log_capture.hpp"

namespace kalmora::api {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// Endpoint keys for the fake service's script, count and request lists: the method, then the
// route, with "{id}" matching any recording id.
const std::string kMe = "GET /v1/me";
const std::string kRefresh = "POST /v1/auth/refresh";
const std::string kDelete = "DELETE /v1/recordings/{id}";
const std::string kVerify = "POST /v1/auth/magic-link/verify";

class ApiClientTest : public test::ApiClientFixture {
  protected:
    // Runs `get_me` on the fixture's client until it finishes and returns its result.
    Result<MeResponse> me() { return run(get_me(client)); }

    ApiRequest plain_request(std::string method, std::string path) {
        ApiRequest request;
        request.method = std::move(method);
        request.path = std::move(path);
        return request;
    }
};

// Waits for an event with a generous deadline; never asserts a duration.
template <typename F>
bool eventually(F condition) {
    // Polls every 5 ms for up to 20 s; the final check after the loop lets a condition that turns
    // true right at the deadline still count.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
        if (condition()) return true;
    }
    return condition();
}

TEST_F(ApiClientTest, SendsFixedHeadersToTheAddressWithoutTrailingSlashes) {
    const auto tokens = sign_in();
    // The three trailing slashes are dropped before the path is joined, so the target is "/v1/me"
    // and not "///v1/me".
    client.set_base_url(service.base_url() + "///");
    ASSERT_TRUE(me());
    const auto sent = service.requests(kMe).at(0);
    EXPECT_EQ(sent.target, "/v1/me");
    EXPECT_EQ(sent.headers.at("user-agent"), "Kalmora-Desktop/0.1.119 (linux)");
    EXPECT_EQ(sent.headers.at("accept"), "*/*");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer " + tokens.access_token);
    EXPECT_EQ(service.count(kRefresh), 0u) << "no expiry known: no refresh before the request";
}

TEST_F(ApiClientTest, OneRefreshAndOneRepeatAfterA401) {
    const auto first = sign_in();
    service.expire_access_tokens();
    // The expired token draws a 401; the client refreshes once and repeats, so /v1/me is counted
    // twice.
    ASSERT_TRUE(me());
    EXPECT_EQ(service.count(kRefresh), 1u);
    EXPECT_EQ(service.count(kMe), 2u);
    const auto repeated = service.requests(kMe).at(1);
    const auto now_held = read_token(access);
    ASSERT_TRUE(now_held);
    EXPECT_NE(*now_held, first.access_token);
    EXPECT_EQ(repeated.headers.at("authorization"), "Bearer " + *now_held);
    // The keychain item mirrors both slots under the keys "jwt" and "refresh_token".
    EXPECT_EQ(session->item().at("jwt"), *now_held);
    EXPECT_EQ(session->item().at("refresh_token"), *read_token(refresh));
    EXPECT_FALSE(service.refresh_token_valid(first.refresh_token)) << "refresh tokens rotate";
    EXPECT_TRUE(client.token_expiry().has_value());
    // The refresh carries the old refresh token in a JSON body and no Authorization header.
    EXPECT_EQ(service.requests(kRefresh).at(0).body,
              R"({"refresh_token":")" + first.refresh_token + R"("})");
    EXPECT_FALSE(service.requests(kRefresh).at(0).headers.contains("authorization"));
}

TEST_F(ApiClientTest, ASecond401AfterTheRefreshIsTheAnswer) {
    sign_in();
    service.script(kMe, ScriptedReply::unauthorized());
    service.script(kMe, ScriptedReply::unauthorized());
    test::LogRecorder log{std::string(kClientLogTarget)};
    auto result = me();
    ASSERT_FALSE(result);
    // The second 401 is returned as not-authenticated with no further refresh, and both 401s are
    // logged.
    EXPECT_EQ(result.error(), AppError::not_authenticated());
    EXPECT_EQ(service.count(kRefresh), 1u);
    EXPECT_EQ(service.count(kMe), 2u);
    EXPECT_EQ(log.count("api.unauthorized"), 2u);
}

TEST_F(ApiClientTest, ARefusedRefreshEmptiesBothSlotsAndKeepsTheStoredAccessToken) {
    const auto tokens = sign_in();
    service.expire_access_tokens();
    service.script(kRefresh, ScriptedReply::unauthorized());
    auto result = me();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::NotAuthenticated);
    EXPECT_FALSE(read_token(access));
    EXPECT_FALSE(read_token(refresh));
    // Both slots are emptied, but the keychain item keeps the access token under "jwt" and loses
    // only the refresh token.
    EXPECT_EQ(session->item(), (std::map<std::string, std::string>{{"jwt", tokens.access_token}}));

    // Signed out now: the next request goes without credential and no refresh is tried.
    auto again = me();
    EXPECT_EQ(again.error().kind(), AppError::Kind::NotAuthenticated);
    EXPECT_EQ(service.count(kRefresh), 1u);
    // With the access slot empty, the request goes out with no Authorization header.
    EXPECT_FALSE(service.requests(kMe).back().headers.contains("authorization"));
}

TEST_F(ApiClientTest, WithoutARefreshTokenNoRefreshIsSent) {
    set_token(access, "stale");
    // The access slot holds "stale" and the refresh slot holds nothing: the call fails as
    // not-authenticated, empties the access slot and sends nothing.
    auto result = run(client.refresh_tokens(std::string("stale")));
    EXPECT_EQ(result.error().kind(), AppError::Kind::NotAuthenticated);
    EXPECT_FALSE(read_token(access));
    EXPECT_EQ(service.count(kRefresh), 0u);
}

TEST_F(ApiClientTest, ARefreshFindingAnotherTokenSendsNothing) {
    sign_in();
    const auto held = read_token(access);
    // The argument is the access token the caller last saw. If the slot holds a different token,
    // or the caller saw none while one is held, the refresh counts as done and nothing is sent.
    EXPECT_TRUE(run(client.refresh_tokens(std::string("older"))));
    EXPECT_TRUE(run(client.refresh_tokens(std::nullopt)));
    EXPECT_EQ(read_token(access), held);
    EXPECT_EQ(service.count(kRefresh), 0u);
}

TEST_F(ApiClientTest, TransientRefreshFailuresKeepTheCredentials) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error_display;
    };
    // Three refresh failures that do not refuse the credentials. The undecodable case is a 200
    // whose body has only an access_token field.
    const std::vector<Case> cases = {
        {"service error", [&] { service.script(kRefresh, ScriptedReply::text(500, "boom")); },
         "Core API error: HTTP 500: boom"},
        {"reply that does not decode",
         [&] { service.script(kRefresh, ScriptedReply::raw(200, R"({"access_token":"x"})")); },
         "Core API error: decode: error decoding response body"},
        {"keychain failure while storing", [&] { session->fail_next_store(); },
         "Internal error: keyring write (retry): locked"},
    };
    // Each case signs in afresh and expires the tokens, so a case starts from the credentials it
    // stores, not from those left by the previous case.
    for (const auto& c : cases) {
        const auto tokens = sign_in();
        const auto item = session->item();
        service.expire_access_tokens();
        c.arrange();
        test::LogRecorder log{std::string(kClientLogTarget)};
        auto result = me();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().display(), c.error_display) << c.name;
        EXPECT_EQ(read_token(access), tokens.access_token) << c.name;
        EXPECT_EQ(read_token(refresh), tokens.refresh_token) << c.name;
        EXPECT_EQ(session->item(), item) << c.name;
        // Exactly one warning per case, whose error field equals the display text returned to the
        // caller.
        const auto warned = log.named("auth.refresh.transient; keeping credentials");
        ASSERT_EQ(warned.size(), 1u) << c.name;
        EXPECT_EQ(warned[0]["fields"]["error"], c.error_display) << c.name;
    }
}

TEST_F(ApiClientTest, RefreshesFirstWhenTheTokenRunsOutWithinAMinute) {
    sign_in();
    // The expiry is given in seconds from now; with 3600 left, no refresh is sent.
    client.set_token_expiry(3600);
    ASSERT_TRUE(me());
    EXPECT_EQ(service.count(kRefresh), 0u);

    client.set_token_expiry(60);  // exactly the margin: refresh
    ASSERT_TRUE(me());
    EXPECT_EQ(service.count(kRefresh), 1u);
    // Each `me()` sends one /v1/me, so two in total means the refresh went out before the request
    // and none was repeated.
    EXPECT_EQ(service.count(kMe), 2u) << "the refresh came before the request, not after a 401";

    // Trace: 346 sets 60 s, so 347 refreshes (2); the reply's -5 is stored as 0, so 348 refreshes
    // again (3).
    service.set_expires_in(-5);  // counts as 0: the next request refreshes again
    client.set_token_expiry(60);
    ASSERT_TRUE(me());
    ASSERT_TRUE(me());
    EXPECT_EQ(service.count(kRefresh), 3u);
}

TEST_F(ApiClientTest, AFailedRefreshBeforeTheRequestIsNotTheRequestsFailure) {
    sign_in();
    client.set_token_expiry(0);
    service.script(kRefresh, ScriptedReply::text(503, "maintenance"));
    // The early refresh fails with 503, and the request still goes out with the old token and
    // succeeds.
    EXPECT_TRUE(me()) << "the old token is still accepted";
}

TEST_F(ApiClientTest, ConcurrentRefusalsLeadToOneRefresh) {
    sign_in();
    service.expire_access_tokens();
    // A slow refresh keeps the others waiting on the refresh lock with their stale token.
    service.script(kRefresh, ScriptedReply::slow(300ms));
    constexpr int kTasks = 20;
    // Slots start as errors, so a thread that never wrote its result fails the check.
    std::vector<Result<MeResponse>> results(kTasks, std::unexpected(AppError::internal("unset")));
    std::vector<std::thread> threads;
    // One copy shared by twenty threads. Copies share tokens and the refresh lock, so all twenty
    // contend for that lock while the slow refresh holds it.
    const ApiClient worker_copy = client;
    for (int i = 0; i < kTasks; ++i) {
        threads.emplace_back([&, i] {
            results[static_cast<std::size_t>(i)] = runtime.block_on(get_me(worker_copy));
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_TRUE(result) << result.error().display();
    // The waiting threads find the token already replaced and send no refresh of their own.
    EXPECT_EQ(service.count(kRefresh), 1u);
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Checks `map_api_error` without a network: the text, the HTTP status and the service code for
// each status and body.
TEST(ApiErrorMapping, TextsAndFields) {
    struct Case {
        long status;
        std::string body;
        std::string text;
        std::optional<std::string> code;
    };
    // Only an "error" object with a string code gives "CODE: message" and a service code; any
    // other body is quoted raw. The last three rows cut at 512 repeated pieces, not 512 bytes: 600
    // two-byte pieces become 512 of them.
    const std::vector<Case> cases = {
        {404, R"({"error":{"code":"NOT_FOUND","message":"gone"}})", "HTTP 404: NOT_FOUND: gone",
         "NOT_FOUND"},
        {404, R"({"error":{"code":7,"message":"gone"}})",
         R"(HTTP 404: {"error":{"code":7,"message":"gone"}})", std::nullopt},
        {422, R"({"error":"CONSENT_REQUIRED"})", R"(HTTP 422: {"error":"CONSENT_REQUIRED"})",
         std::nullopt},
        {502, "Bad Gateway", "HTTP 502: Bad Gateway", std::nullopt},
        {500, "", "HTTP 500: ", std::nullopt},
        {500,
         "a\xff"
         "b",
         "HTTP 500: a\xEF\xBF\xBD"
         "b",
         std::nullopt},
        {400, repeat("\xC3\xBC", 600), "HTTP 400: " + repeat("\xC3\xBC", 512), std::nullopt},
        {400, std::string(600, 'x'), "HTTP 400: " + std::string(512, 'x'), std::nullopt},
        {400, std::string(600, '\xff'), "HTTP 400: " + repeat("\xEF\xBF\xBD", 512), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto error = map_api_error(c.status, c.body);
        EXPECT_EQ(error.kind(), AppError::Kind::ApiError);
        EXPECT_EQ(error.text(), c.text);
        EXPECT_EQ(error.http_status(), static_cast<int>(c.status));
        EXPECT_EQ(error.service_code(), c.code);
    }
}

TEST_F(ApiClientTest, ServiceErrorsOverTheWire) {
    sign_in();
    struct Case {
        ScriptedReply reply;
        std::string text;
        int status;
    };
    const std::vector<Case> cases = {
        {ScriptedReply::error(404, "NOT_FOUND", "no such recording"),
         "HTTP 404: NOT_FOUND: no such recording", 404},
        {ScriptedReply::error(413, "TOO_LARGE", "file too large"),
         "HTTP 413: TOO_LARGE: file too large", 413},
        {ScriptedReply::too_many_requests(30), "HTTP 429: RATE_LIMITED: slow down", 429},
        {ScriptedReply::text(502, "<html>bad gateway</html>"), "HTTP 502: <html>bad gateway</html>",
         502},
        {ScriptedReply::text(500, std::string(2000, 'e')), "HTTP 500: " + std::string(512, 'e'),
         500},
    };
    for (const auto& c : cases) {
        service.script(kMe, c.reply);
        auto result = me();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
        EXPECT_EQ(result.error().http_status(), c.status);
    }
    // None of these statuses is a 401, so no refresh is sent.
    EXPECT_EQ(service.count(kRefresh), 0u);
}

TEST_F(ApiClientTest, RepliesThatCannotBeReadOrDecoded) {
    sign_in();
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::string prefix;
    };
    // These replies carry status 200 or none at all, so the error has no HTTP status. A body over
    // kMaxReplyBytes fails while being read, not while being decoded.
    const std::vector<Case> cases = {
        {"invalid JSON", ScriptedReply::raw(200, "{not json"),
         "decode: error decoding response body"},
        {"empty body", ScriptedReply::raw(200, ""), "decode: error decoding response body"},
        {"text after the value", ScriptedReply::raw(200, R"({"enabled":true,"available":true} x)"),
         "decode: error decoding response body"},
        {"body cut off", ScriptedReply::cut(), "decode: error reading response body"},
        {"huge body", ScriptedReply::raw(200, std::string(kMaxReplyBytes + 1, ' ')),
         "decode: error reading response body"},
        {"connection dropped", ScriptedReply::dropped(),
         "send: error sending request for url (" + service.base_url() + "/v1/me)"},
    };
    for (const auto& c : cases) {
        service.script(kMe, c.reply);
        auto result = me();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), AppError::Kind::ApiError) << c.name;
        EXPECT_TRUE(result.error().text().starts_with(c.prefix))
            << c.name << ": " << result.error().text();
        EXPECT_FALSE(result.error().http_status()) << c.name;
    }
}

TEST_F(ApiClientTest, TimeLimitAndUnreachableServiceGiveSendErrors) {
    sign_in();
    service.script(kMe, ScriptedReply::slow(3s));
    auto request = plain_request("GET", "/v1/me");
    // The per-request limit of 1 s is shorter than the scripted 3 s delay, so the call ends with a
    // send error.
    request.timeout = 1s;
    auto late = run(client.check_response(std::move(request), Credential::Bearer));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().text().starts_with("send: error sending request for url ("))
        << late.error().text();

    // Port 1 on the loopback address; the error text quotes the full URL.
    auto nowhere = make_client("https://127.0.0.1:1");
    auto unreachable = run(get_me(nowhere));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().text().starts_with(
        "send: error sending request for url (https://127.0.0.1:1/v1/me)"));
}

TEST_F(ApiClientTest, OnlyTheConfiguredRootsAreTrusted) {
    sign_in();
    // Default HttpOptions add no extra certificate file, so the fake service's certificate is
    // refused during the handshake and the service records no request.
    auto built = build_api_client(service.base_url(), access, refresh, session, HttpOptions{});
    ASSERT_TRUE(built);
    auto result = run(get_me(*built));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("send: error sending request"))
        << result.error().text();
    EXPECT_EQ(service.count(kMe), 0u);

    HttpOptions missing;
    missing.extra_ca_file = dir / "absent.pem";
    // A named CA file that does not exist fails at client creation as Internal, not later when a
    // request is sent.
    EXPECT_EQ(HttpClient::create(missing).error().kind(), AppError::Kind::Internal);
}

TEST_F(ApiClientTest, TheExtraCertificateFileComesFromTheEnvironment) {
    sign_in();
    ::unsetenv("KALMORA_EXTRA_CA_FILE");
    // Both an unset and an empty variable mean no extra certificate file.
    EXPECT_FALSE(HttpOptions::from_environment().extra_ca_file);
    ::setenv("KALMORA_EXTRA_CA_FILE", "", 1);
    EXPECT_FALSE(HttpOptions::from_environment().extra_ca_file);
    ::setenv("KALMORA_EXTRA_CA_FILE", service.certificate_file().c_str(), 1);
    auto built = build_api_client(service.base_url(), access, refresh, session);
    ::unsetenv("KALMORA_EXTRA_CA_FILE");
    ASSERT_TRUE(built);
    EXPECT_TRUE(run(get_me(*built)));
}

TEST_F(ApiClientTest, RedirectsStayOnTheSameOrigin) {
    sign_in();
    service.script(kMe, ScriptedReply::redirect(302, service.base_url() + "/v1/me"));
    ASSERT_TRUE(me());
    // A same-origin redirect is followed with the Authorization header still attached.
    EXPECT_EQ(service.count(kMe), 2u);
    EXPECT_EQ(service.requests(kMe).at(1).headers.count("authorization"), 1u);

    // Same server, other host name: another origin, refused before anything is sent there.
    const auto port = service.base_url().substr(service.base_url().rfind(':'));
    service.script(kMe, ScriptedReply::redirect(307, "https://localhost" + port + "/v1/me"));
    auto result = me();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "send: error following redirect for url (" + service.base_url() + "/v1/me)");
    // The count rises only for the redirecting reply; the other origin is never contacted.
    EXPECT_EQ(service.count(kMe), 3u);

    // Same host and port, but plain http: a different scheme is also a different origin.
    service.script(kMe, ScriptedReply::redirect(301, "http://127.0.0.1" + port + "/v1/me"));
    EXPECT_TRUE(me().error().text().starts_with("send: error following redirect"));
}

TEST_F(ApiClientTest, ATokenWithALineBreakIsRefusedBeforeSending) {
    set_token(access, "abc\r\nX-Injected: 1");
    auto result = me();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "send: builder error");
    // A token holding CR LF fails as a builder error and no request reaches the service.
    EXPECT_EQ(service.all_requests().size(), 0u);
}

TEST_F(ApiClientTest, DotSegmentsAreSentAsBuilt) {
    sign_in();
    for (const std::string target : {"/v1/recordings/.", "/v1/recordings/.."}) {
        (void)run(client.send_without_body(plain_request("DELETE", target), Credential::Bearer));
        const auto sent = service.requests(kDelete);
        ASSERT_FALSE(sent.empty()) << target;
        // Dot segments are sent as written, not collapsed into the parent path.
        EXPECT_EQ(sent.back().target, target);
    }
}

TEST_F(ApiClientTest, A401WithoutReplyBodyEmptiesOnlyTheTokenThatWasSent) {
    const auto tokens = sign_in();
    service.add_recording(test::FakeCoreService::make_recording("r1", "2026-01-01T00:00:00Z"));

    service.script(kDelete, ScriptedReply::unauthorized());
    auto cleared = run(
        client.send_without_body(plain_request("DELETE", "/v1/recordings/r1"), Credential::Bearer));
    EXPECT_EQ(cleared.error().kind(), AppError::Kind::NotAuthenticated);
    EXPECT_FALSE(read_token(access));
    // A 401 on a request without a reply body empties only the access slot; the refresh token
    // stays.
    EXPECT_EQ(read_token(refresh), tokens.refresh_token);

    // A token stored while the refused request was under way stays.
    set_token(access, tokens.access_token);
    auto slow_refusal = ScriptedReply::unauthorized();
    slow_refusal.delay = 300ms;
    service.script(kDelete, slow_refusal);
    auto pending = std::make_shared<std::optional<Result<void>>>();
    std::thread caller([&] {
        *pending = runtime.block_on(client.send_without_body(
            plain_request("DELETE", "/v1/recordings/r1"), Credential::Bearer));
    });
    // Waits until the second DELETE has reached the service, then stores a new token while its 401
    // is still delayed.
    ASSERT_TRUE(eventually([&] { return service.count(kDelete) == 2; }));
    set_token(access, "stored-meanwhile");
    caller.join();
    EXPECT_EQ(pending->value().error().kind(), AppError::Kind::NotAuthenticated);
    // The access slot is emptied only when it still holds the token that was sent; a token stored
    // while the request was pending is kept.
    EXPECT_EQ(read_token(access), "stored-meanwhile");

    // Through the pattern: the emptied slot never counts as refreshed; the refresh goes out.
    set_token(access, tokens.access_token);
    service.script(kDelete, ScriptedReply::unauthorized());
    EXPECT_TRUE(run(delete_server_recording(client, "r1")));
    // One refresh, then the repeated delete of r1 succeeds.
    EXPECT_EQ(service.count(kRefresh), 1u);
}

TEST_F(ApiClientTest, EmptyReplyIsSuccessOnlyWhenNotRead) {
    sign_in();
    service.script(kMe, ScriptedReply::raw(200, ""));
    // `send_without_body` does not read the reply, so the empty 200 that fails decoding for
    // `get_me` succeeds here.
    EXPECT_TRUE(run(client.send_without_body(plain_request("GET", "/v1/me"), Credential::Bearer)));
}

TEST_F(ApiClientTest, CopiesShareTokensButNotTheAddress) {
    ApiClient copy = client;
    // Changing the address of one copy leaves the other unchanged; the new address loses its
    // trailing slash.
    client.set_base_url("https://elsewhere.example/");
    EXPECT_EQ(copy.base_url(), service.base_url());
    EXPECT_EQ(client.base_url(), "https://elsewhere.example");
    set_token(client.access_token(), "shared");
    EXPECT_EQ(read_token(copy.access_token()), "shared");
    // Both copies use the same refresh lock object, and the expiry set through one is read through
    // the other.
    EXPECT_EQ(&copy.refresh_lock(), &client.refresh_lock());
    copy.set_token_expiry(100);
    EXPECT_EQ(copy.token_expiry(), client.token_expiry());
    EXPECT_FALSE(read_token(client.api_key()));
}

// The list reloads every few seconds: its requests share one open connection. A request the
// service acts on opens a connection of its own, as libcurl sends a request once more on a new
// connection when a reused one dies before the answer.
TEST_F(ApiClientTest, ReadsReuseTheOpenConnectionAndARefreshOpensItsOwn) {
    sign_in();
    ASSERT_TRUE(me());
    ASSERT_TRUE(me());
    const auto first = service.requests(kMe).at(0).remote_port;
    EXPECT_EQ(service.requests(kMe).at(1).remote_port, first);
    // The refresh arrives from a different client port, so it went out on a new connection.
    ASSERT_TRUE(run(client.refresh_tokens(read_token(access))));
    const auto refreshed_on = service.requests(kRefresh).at(0).remote_port;
    EXPECT_NE(refreshed_on, first);
    ASSERT_TRUE(me());
    // A later read may reuse either open connection.
    EXPECT_THAT(service.requests(kMe).at(2).remote_port,
                ::testing::AnyOf(::testing::Eq(first), ::testing::Eq(refreshed_on)));
}

TEST_F(ApiClientTest, ARequestTheServiceActsOnIsSentOnceWhenItsConnectionDies) {
    const auto verify = [&]() -> Result<void> {
        const auto link = service.add_magic_link("anna@example.com");
        auto tokens = run(verify_magic_link(client, MagicLinkVerify{link}));
        if (!tokens) return std::unexpected(tokens.error());
        return {};
    };
    const auto renew = [&] { return run(client.refresh_tokens(read_token(access))); };
    const std::vector<std::pair<std::string, std::function<Result<void>()>>> cases = {
        {kRefresh, renew}, {kVerify, verify}};
    for (const auto& [endpoint, send] : cases) {
        SCOPED_TRACE(endpoint);
        sign_in();
        ASSERT_TRUE(me());  // leaves an open connection behind
        // The service takes the request and the connection dies before its answer.
        service.script(endpoint, ScriptedReply::dropped());
        const auto before = service.count(endpoint);
        auto sent = send();
        ASSERT_FALSE(sent);
        EXPECT_THAT(sent.error().text(), ::testing::StartsWith("send: "));
        // The count rises by exactly one: the request was not resent on a fresh connection after
        // the first one died.
        EXPECT_EQ(service.count(endpoint), before + 1);
    }
}

// The fixture's service (the old address) and another one (the new address), both trusted.
class TwoServicesTest : public ApiClientTest {
  protected:
    // Rebuilds the client at the first service's address, accepting the certificates of both
    // services from a bundle written into other_dir.
    TwoServicesTest() {
        client =
            test::make_client_trusting(service.base_url(), {&service, &other},
                                       other_dir.path() / "both.pem", access, refresh, session);
    }

    // Declared before `other`: members are built in declaration order, and `other` takes its
    // options from this directory's path.
    test::TempDir other_dir;
    test::FakeCoreService other{service_options(other_dir.path())};
};

// A copy taken at the old address answered 401 after the user moved and signed in elsewhere:
// the new tokens are neither sent there, nor refreshed with, nor taken as a refresh.
TEST_F(TwoServicesTest, TokensStayWithTheAddressThatIssuedThem) {
    sign_in();
    ApiClient worker_copy = client;
    auto gate = std::make_shared<test::ReplyGate>();
    service.script(kMe, ScriptedReply::held(gate));
    Result<MeResponse> held = std::unexpected(AppError::internal("unset"));
    std::thread request([&] { held = runtime.block_on(get_me(worker_copy)); });
    // Waits until the copy's request has reached the old service and is held there.
    ASSERT_TRUE(eventually([&] { return service.count(kMe) == 1; }));

    const auto tokens = test::move_and_sign_in(runtime, client, other);
    // Expiring tokens at the old service makes the held reply a 401 once the gate opens.
    service.expire_access_tokens();
    gate->open();
    request.join();

    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), session_elsewhere());
    EXPECT_EQ(service.count(kMe), 1u);
    EXPECT_EQ(service.count(kRefresh), 0u);
    // The new access token was never sent to the old service, and the slots still hold the new
    // pair.
    EXPECT_EQ(service.requests_carrying(tokens.access_token), 0u);
    EXPECT_EQ(read_token(access), tokens.access_token);
    EXPECT_EQ(read_token(refresh), tokens.refresh_token);
    EXPECT_TRUE(other.all_requests().empty());

    // Nothing more leaves for the old address, and the moved client works at the new one.
    EXPECT_EQ(run(get_me(worker_copy)).error(), session_elsewhere());
    EXPECT_EQ(run(worker_copy.refresh_tokens(std::nullopt)).error(), session_elsewhere());
    // After the first refusal the copy contacts the old service no more; the only request recorded
    // there is the held one.
    EXPECT_EQ(service.all_requests().size(), 1u);
    EXPECT_TRUE(run(get_me(client)));
    EXPECT_EQ(other.requests_carrying(tokens.access_token), 1u);
}

}  // namespace
}  // namespace kalmora::api
