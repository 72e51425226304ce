/*
 * Exercises the authentication commands end to end against a fake core service, an in-memory
 * keychain and a temporary data folder holding the recordings database. The fixture builds the
 * shared AppState: its API client and the state share two token slots and a session store over the
 * fake keychain, and the tests drain its upload queue to see what was requeued. Tests cover status
 * with one refresh on expiry, requesting and verifying magic links, requeueing uploads stopped by
 * an expired sign-in, and the last confirmed account. They also cover logout with background
 * revocation, logout-and-wipe, races between a worker's refresh and sign-out or a new sign-in, and
 * the same commands reached through the dispatcher.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/keychain_session.hpp"
#include "audio/wav.hpp"
#include "commands/auth.hpp"
#include "commands/dispatch.hpp"
#include "fake_service/fake_service.hpp"
#include "platform/pulse/backends.hpp"
#include "rt/runtime.hpp"
#include "support/fake_keychain.hpp"
#include "support/log_capture.hpp"
#include "support/recordings_fixture.hpp"
#include "upload/worker.hpp"

namespace kalmora {
namespace {

using commands::ArgumentError;
using commands::CommandResult;
using Json = nlohmann::ordered_json;
using test::FakeCoreService;
using test::ScriptedReply;

// Request keys in the fake service's method-and-path form, used to count, script and inspect the
// calls to each endpoint.
constexpr const char* kMe = "GET /v1/me";
constexpr const char* kRefresh = "POST /v1/auth/refresh";
constexpr const char* kLogout = "POST /v1/auth/logout";
constexpr const char* kVerify = "POST /v1/auth/magic-link/verify";
constexpr const char* kRequestLink = "POST /v1/auth/magic-link/request";

// Returns the AppError of a failed result, or a fixed internal placeholder when the result
// succeeded or failed with an ArgumentError. Assertions on kind or text can then run without
// checking the variant first. The placeholder is a function-local static, so the returned
// reference stays valid.
const AppError& app_error(const CommandResult& result) {
    static const AppError none = AppError::internal("<no AppError>");
    if (result || !std::holds_alternative<AppError>(result.error())) return none;
    return std::get<AppError>(result.error());
}

std::string argument_error(const CommandResult& result) {
    if (result || !std::holds_alternative<ArgumentError>(result.error())) return "<none>";
    return std::get<ArgumentError>(result.error()).text;
}

// Waits with a generous deadline for something another thread does.
template <typename Condition>
bool eventually(Condition condition) {
    // Polls every 5 ms for up to 20 seconds and returns false on timeout, so callers can ASSERT on
    // it instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The shared state as start-up builds it, against the fake service and an in-memory keychain.
class AuthCommandsTest : public test::DataFolderTest {
  protected:
    // The logs folder must exist because the wipe test writes log files into it. The client gets
    // the same access and refresh slots and session store as the state, so tokens it rotates are
    // what the tests read back with api::read_token.
    void SetUp() override {
        DataFolderTest::SetUp();
        std::filesystem::create_directories(dir.path() / "logs");
        api::HttpOptions options;
        options.extra_ca_file = service.certificate_file();
        auto client = api::build_api_client(
            service.base_url(), access, refresh,
            std::make_shared<api::KeychainSessionPersistence>(store), options);
        // A fatal failure here skips the test body, so no test runs against a null state.
        ASSERT_TRUE(client.has_value());
        // db and settings both use the fixture's pool, so rows and settings such as last_account
        // land in the database the tests query.
        state = std::make_shared<AppState>(AppState{
            .data_dir = dir.path(),
            .db = *pool,
            .settings = *pool,
            .api = std::make_shared<GuardedApiClient>(std::move(*client)),
            .access_token = access,
            .refresh_token = refresh,
            .upload_tx = upload::make_upload_queue(),
            .session = store,
        });
    }

    // The fake service gets a temporary folder of its own, apart from the data folder the wipe
    // tests empty.
    static FakeCoreService::Options service_options(const std::filesystem::path& folder) {
        FakeCoreService::Options options;
        options.dir = folder;
        return options;
    }

    // Drives a command coroutine to completion on the fixture's runtime and hands its result back
    // on the test thread.
    CommandResult run(rt::Task<CommandResult> task) { return runtime.block_on(std::move(task)); }

    // Signed in as start-up finds it: tokens in the item and the slots.
    test::IssuedTokens sign_in(api::SessionMap extra = {}) {
        // Extra entries such as api_key are written into the keychain item alongside jwt and
        // refresh_token, which is how the logout tests check that api_key survives.
        auto tokens = service.sign_in();
        api::set_token(access, tokens.access_token);
        api::set_token(refresh, tokens.refresh_token);
        extra["jwt"] = tokens.access_token;
        extra["refresh_token"] = tokens.refresh_token;
        EXPECT_TRUE(store.write_session_item(extra).has_value());
        return tokens;
    }

    // value() throws if the keychain read fails, which fails the test.
    api::SessionMap item() const { return store.read_session_item().value(); }

    // Drains, without waiting, every entry now in the upload queue, so a second call sees only
    // later entries. Entries are recording ids, or nullopt as the wipe tests expect.
    std::vector<std::optional<std::string>> queued() const {
        std::vector<std::optional<std::string>> entries;
        while (auto entry = state->upload_tx.try_receive()) entries.push_back(std::move(*entry));
        return entries;
    }

    // The exact auth_status reply when no one is signed in, with the keys in this order.
    static Json signed_out() {
        return Json{{"authenticated", false}, {"user", nullptr}, {"tenant", nullptr}};
    }
    // The command's view of the fake service's signed-in user. The fields are mapped to id, email
    // and displayName, and the tenant is reduced to id and name.
    static Json anna() {
        return Json{{"id", "user-1"},
                    {"email", "anna@example.com"},
                    {"displayName", "Anna Beispiel"},
                    {"tenant", {{"id", "tenant-1"}, {"name", "Kanzlei Beispiel"}}}};
    }

    // Declared before service because members are built in declaration order: the folder exists
    // when the service is built and outlives it.
    test::TempDir service_dir;
    FakeCoreService service{service_options(service_dir.path())};
    rt::Runtime runtime{rt::RuntimeOptions{4, 64}};
    // Shared with store so tests can make keychain calls fail and read its raw text, where nullopt
    // means the item is gone.
    std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    api::SessionStore store{keychain};
    // Both slots start empty; tests fill them through sign_in or set_token.
    api::TokenSlot access;
    api::TokenSlot refresh;
    std::shared_ptr<AppState> state;
};

// With only a refresh token held, status answers signed out without any request and leaves the
// refresh token unspent. A missing access token alone decides the result.
TEST_F(AuthCommandsTest, StatusWithoutAccessTokenIsSignedOutWithoutARequest) {
    api::set_token(refresh, "refresh-kept");
    ASSERT_TRUE(store.write_session_item({{"refresh_token", "refresh-kept"}}));
    EXPECT_EQ(run(commands::auth_status(state)), signed_out());
    EXPECT_TRUE(service.all_requests().empty());
    EXPECT_EQ(api::read_token(refresh), "refresh-kept");
}

TEST_F(AuthCommandsTest, StatusSignedInCarriesTheTenantTwice) {
    sign_in();
    const auto status = run(commands::auth_status(state));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status,
              (Json{{"authenticated", true}, {"user", anna()}, {"tenant", anna()["tenant"]}}));
    EXPECT_EQ(status->dump(), Json::parse(status->dump()).dump()) << "keys in their fixed order";
    // The status request sends the slot's access token as a bearer header.
    EXPECT_EQ(service.requests(kMe).at(0).headers.at("authorization"),
              "Bearer " + *api::read_token(access));

    // A raw reply in the service's own shape, with a null name and extra fields. A null name
    // becomes a null displayName, and the tenant keeps only id and name.
    service.script(kMe,
                   ScriptedReply::raw(200, R"({"user": {"id": "u-2", "email": "ben@example.com",
        "name": null, "role": "member", "is_active": true},
        "tenant": {"id": "t-2", "name": "Praxis", "slug": "praxis"}})"));
    const auto nameless = run(commands::auth_status(state));
    ASSERT_TRUE(nameless.has_value());
    EXPECT_EQ((*nameless)["user"]["displayName"], nullptr);
    EXPECT_EQ((*nameless)["user"]["tenant"], (Json{{"id", "t-2"}, {"name", "Praxis"}}));
    // The top-level tenant is the same object as user.tenant.
    EXPECT_EQ((*nameless)["tenant"], (*nameless)["user"]["tenant"]);
}

// After expiry the first GET /v1/me is refused. One refresh follows and the retried GET succeeds,
// which gives two status requests and one refresh.
TEST_F(AuthCommandsTest, StatusAfterExpiryRefreshesOnceOrSignsOut) {
    const auto first = sign_in();
    service.expire_access_tokens();
    const auto refreshed = run(commands::auth_status(state));
    ASSERT_TRUE(refreshed.has_value()) << app_error(refreshed).display();
    EXPECT_EQ((*refreshed)["authenticated"], true);
    EXPECT_EQ(service.count(kMe), 2u);
    EXPECT_EQ(service.count(kRefresh), 1u);
    // The rotated pair replaces the old one in both slots and in the keychain item.
    EXPECT_NE(api::read_token(access), first.access_token);
    EXPECT_EQ(item().at("jwt"), api::read_token(access));
    EXPECT_EQ(item().at("refresh_token"), api::read_token(refresh));

    // The service refuses the refresh: signed out, both slots empty, "jwt" stays in the item.
    service.expire_access_tokens();
    service.script(kRefresh, ScriptedReply::error(401, "INVALID_REFRESH", "revoked"));
    EXPECT_EQ(run(commands::auth_status(state)), signed_out());
    EXPECT_EQ(api::read_token(access), std::nullopt);
    EXPECT_EQ(api::read_token(refresh), std::nullopt);
    EXPECT_TRUE(item().contains("jwt"));
    EXPECT_FALSE(item().contains("refresh_token"));
}

// Only a sign-in refusal leads to signed-out. A dropped reply, a 503 and an undecodable 200 each
// surface as ApiError, carrying the HTTP status when there was one. The access token is left in
// place each time.
TEST_F(AuthCommandsTest, StatusFailuresOtherThanASignInRefusalAreErrors) {
    const auto tokens = sign_in();
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string text_start;
        std::optional<int> status;
    };
    const Case cases[] = {
        {"unreachable", ScriptedReply::dropped(), "send: ", std::nullopt},
        {"server error", ScriptedReply::error(503, "MAINTENANCE", "later"),
         "HTTP 503: MAINTENANCE: later", 503},
        {"undecodable", ScriptedReply::raw(200, R"({"user": {}})"),
         "decode: error decoding response body", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.script(kMe, c.reply);
        const auto status = run(commands::auth_status(state));
        const auto& error = app_error(status);
        EXPECT_EQ(error.kind(), AppError::Kind::ApiError);
        EXPECT_TRUE(error.text().starts_with(c.text_start)) << error.text();
        EXPECT_EQ(error.http_status(), c.status);
        EXPECT_EQ(api::read_token(access), tokens.access_token);
    }
}

// The address goes out exactly as given, spaces included, and without an authorization header. The
// command answers null.
TEST_F(AuthCommandsTest, RequestingALinkSendsTheAddressUnchanged) {
    const auto sent = run(commands::auth_request_magic_link(state, {{"email", "  no address "}}));
    ASSERT_TRUE(sent.has_value()) << app_error(sent).display();
    EXPECT_EQ(*sent, nullptr);
    EXPECT_EQ(service.requested_emails(), std::vector<std::string>{"  no address "});
    EXPECT_FALSE(service.requests(kRequestLink).at(0).headers.contains("authorization"));

    // A 422 becomes an ApiError whose text joins status, code and message, with the code also
    // exposed as service_code.
    service.script(kRequestLink, ScriptedReply::error(422, "VALIDATION_ERROR", "invalid email"));
    const auto refused = run(commands::auth_request_magic_link(state, {{"email", "x"}}));
    EXPECT_EQ(app_error(refused).text(), "HTTP 422: VALIDATION_ERROR: invalid email");
    EXPECT_EQ(app_error(refused).service_code(), "VALIDATION_ERROR");

    // A missing or non-string email is refused as an argument error before any request is made,
    // which the count of two link requests below confirms.
    EXPECT_EQ(argument_error(run(commands::auth_request_magic_link(state, Json::object()))),
              "invalid args `email` for command `auth_request_magic_link`: command "
              "auth_request_magic_link missing required key email");
    EXPECT_NE(argument_error(run(commands::auth_request_magic_link(state, {{"email", 5}}))),
              "<none>");
    EXPECT_EQ(service.count(kRequestLink), 2u);
}

// Seeds four failed rows: two plain auth_expired rows, one auth_expired row that already has a
// remote id, and one that failed for another reason. Verifying requeues only the first two, in
// order: they go back to recorded with the error cleared, while the other two stay as they were.
TEST_F(AuthCommandsTest, VerifyingStoresTheTokensAndRequeuesUploadsStoppedByAnExpiredSignIn) {
    // An unrelated api_key entry must survive: after verifying, the item holds it plus jwt and
    // refresh_token.
    ASSERT_TRUE(store.write_session_item({{"api_key", "key-1"}}));
    insert({.id = "a", .state = "failed", .error_message = "auth_expired"});
    insert({.id = "b", .state = "failed", .error_message = "auth_expired"});
    insert(
        {.id = "remote", .state = "failed", .remote_id = "r-1", .error_message = "auth_expired"});
    insert({.id = "other", .state = "failed", .error_message = "Core API error: HTTP 500: x"});
    test::LogRecorder logs;

    const auto link = service.add_magic_link("anna@example.com");
    const auto user = run(commands::auth_verify_magic_link(state, {{"token", link}}));
    ASSERT_TRUE(user.has_value()) << app_error(user).display();
    EXPECT_EQ(*user, anna());
    EXPECT_EQ(user->dump(), anna().dump());

    const auto jwt = api::read_token(access);
    ASSERT_TRUE(jwt.has_value());
    EXPECT_TRUE(api::read_token(refresh).has_value());
    EXPECT_EQ(item(), (api::SessionMap{{"api_key", "key-1"},
                                       {"jwt", *jwt},
                                       {"refresh_token", *api::read_token(refresh)}}));
    // Verifying also gives the client a token expiry.
    EXPECT_TRUE(state->api->client.token_expiry().has_value());
    EXPECT_FALSE(service.requests(kVerify).at(0).headers.contains("authorization"));

    EXPECT_EQ(queued(), (std::vector<std::optional<std::string>>{"a", "b"}));
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(column(id, "state"), "recorded");
        EXPECT_EQ(column(id, "error_message"), "<null>");
    }
    EXPECT_EQ(column("remote", "state"), "failed");
    EXPECT_EQ(column("other", "error_message"), "Core API error: HTTP 500: x");
    // Neither requeue failure event is logged when the queue and the scan both work.
    EXPECT_EQ(logs.count("auth.verify.requeue_enqueue_failed"), 0u);
    EXPECT_EQ(logs.count("auth.verify.requeue_scan_failed"), 0u);

    // The signed-in status answers from the stored token.
    EXPECT_EQ((*run(commands::auth_status(state)))["authenticated"], true);
}

// Three refusals in turn: a dropped reply, an unknown token the service answers with 400, and a
// 401 that becomes NotAuthenticated instead of ApiError. Afterwards nothing is stored: the slots,
// keychain item and expiry stay empty, and the failed row is not requeued.
TEST_F(AuthCommandsTest, RefusedVerificationStoresNothing) {
    insert({.id = "a", .state = "failed", .error_message = "auth_expired"});
    struct Case {
        const char* name;
        std::optional<ScriptedReply> reply;
        AppError::Kind kind;
        std::optional<int> status;
    };
    const Case cases[] = {
        // First: curl retries a dropped reused connection on its own.
        {"unreachable", ScriptedReply::dropped(), AppError::Kind::ApiError, std::nullopt},
        {"unknown token", std::nullopt, AppError::Kind::ApiError, 400},
        {"refused", ScriptedReply::unauthorized(), AppError::Kind::NotAuthenticated, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no reply scripted, the fake service checks the token itself and rejects the unknown
        // one.
        if (c.reply) service.script(kVerify, *c.reply);
        const auto refused =
            run(commands::auth_verify_magic_link(state, {{"token", "magic-wrong"}}));
        EXPECT_EQ(app_error(refused).kind(), c.kind);
        EXPECT_EQ(app_error(refused).http_status(), c.status);
    }
    EXPECT_EQ(api::read_token(access), std::nullopt);
    EXPECT_EQ(api::read_token(refresh), std::nullopt);
    EXPECT_EQ(keychain->text(), std::nullopt);
    EXPECT_EQ(state->api->client.token_expiry(), std::nullopt);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(column("a", "state"), "failed");
    // A null token is refused as an argument error that names the expected type.
    EXPECT_EQ(argument_error(run(commands::auth_verify_magic_link(state, {{"token", nullptr}}))),
              "invalid args `token` for command `auth_verify_magic_link`: invalid type: null, "
              "expected a string");
}

// The keychain read fails with "locked", and the command reports an internal keyring read error.
// The tokens it received never reach the slots, so the earlier access token stays, no refresh
// token appears and no upload is requeued.
TEST_F(AuthCommandsTest, KeychainFailureWhileVerifyingKeepsTheSlotsAndQueuesNothing) {
    api::set_token(access, "access-before");
    insert({.id = "a", .state = "failed", .error_message = "auth_expired"});
    keychain->fail({.get = {"locked"}});
    const auto failed =
        run(commands::auth_verify_magic_link(state, {{"token", service.add_magic_link("a@b.c")}}));
    EXPECT_EQ(app_error(failed), AppError::internal("keyring read: locked"));
    EXPECT_EQ(api::read_token(access), "access-before");
    EXPECT_EQ(api::read_token(refresh), std::nullopt);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(column("a", "state"), "failed");

    // Without any keychain the same holds.
    state->session.reset();
    const auto no_keychain =
        run(commands::auth_verify_magic_link(state, {{"token", service.add_magic_link("a@b.c")}}));
    EXPECT_EQ(app_error(no_keychain).kind(), AppError::Kind::Internal);
    EXPECT_EQ(api::read_token(access), "access-before");
}

// Closing the upload queue makes each enqueue fail. The rows are still set back to recorded, each
// failure is logged once as a WARN (two in all), and the sign-in succeeds.
TEST_F(AuthCommandsTest, VerifyingAfterTheWorkerStoppedStillSignsIn) {
    insert({.id = "a", .state = "failed", .error_message = "auth_expired"});
    insert({.id = "b", .state = "failed", .error_message = "auth_expired"});
    state->upload_tx.close();
    test::LogRecorder logs;
    const auto user =
        run(commands::auth_verify_magic_link(state, {{"token", service.add_magic_link("a@b.c")}}));
    ASSERT_TRUE(user.has_value()) << app_error(user).display();
    const auto failures = logs.named("auth.verify.requeue_enqueue_failed");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0]["level"], "WARN");
    EXPECT_EQ(failures[0]["fields"]["error"],
              "Internal error: upload queue closed: channel closed");
    EXPECT_EQ(column("a", "state"), "recorded");

    // A failed scan is only logged as well.
    ASSERT_TRUE(pool->execute("DROP TABLE recordings"));
    const auto again =
        run(commands::auth_verify_magic_link(state, {{"token", service.add_magic_link("a@b.c")}}));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(logs.count("auth.verify.requeue_scan_failed"), 1u);
}

// The account named while the service cannot be reached: the last one it confirmed, kept until
// the session ends here, and only what the page shows of it.
TEST_F(AuthCommandsTest, TheLastConfirmedAccountIsKeptUntilSignOut) {
    // Before any account is confirmed the answer is null.
    EXPECT_EQ(run(commands::auth_last_account(state)), Json(nullptr));
    const auto verified =
        run(commands::auth_verify_magic_link(state, {{"token", service.add_magic_link("a@b.c")}}));
    ASSERT_TRUE(verified.has_value());
    // A successful verification stores the account in status shape, with authenticated set to
    // true.
    EXPECT_EQ(
        run(commands::auth_last_account(state)),
        (Json{{"authenticated", true}, {"user", *verified}, {"tenant", (*verified)["tenant"]}}))
        << "a sign-in confirms the account";
    const auto tokens = sign_in();
    const auto confirmed = run(commands::auth_status(state));
    ASSERT_TRUE(confirmed.has_value());
    // A later successful status replaces it with that status reply.
    EXPECT_EQ(run(commands::auth_last_account(state)), *confirmed);

    service.script(kMe, ScriptedReply::error(503, "MAINTENANCE", "later"));
    EXPECT_FALSE(run(commands::auth_status(state)).has_value());
    EXPECT_EQ(run(commands::auth_last_account(state)), *confirmed) << "a failure keeps it";
    // The account is kept as a single last_account row in settings, and its text contains neither
    // token.
    const auto kept = pool->fetch_all("SELECT value FROM settings WHERE key = 'last_account'");
    ASSERT_EQ(kept->size(), 1u);
    const auto stored = kept->front().text("value").value();
    EXPECT_EQ(stored.find(tokens.access_token), std::string::npos);
    EXPECT_EQ(stored.find(tokens.refresh_token), std::string::npos);

    // Logout clears the stored account back to null.
    ASSERT_TRUE(run(commands::auth_logout(state)).has_value());
    EXPECT_EQ(run(commands::auth_last_account(state)), Json(nullptr));
}

// Logout answers null at once, and revocation of the refresh token runs in the background, so the
// test waits for it. The access, refresh and client api_key slots are all cleared, yet the
// keychain keeps the api_key entry. Recordings, audio files and the queue are untouched.
TEST_F(AuthCommandsTest, LogoutRevokesAndForgetsButKeepsTheApiKeyAndLocalData) {
    const auto tokens = sign_in({{"api_key", "key-1"}});
    api::set_token(state->api->client.api_key(), "key-1");
    insert({.id = "a", .state = "recorded"});
    write_file(wav_path("a"), 10);

    const auto out = run(commands::auth_logout(state));
    ASSERT_TRUE(out.has_value()) << app_error(out).display();
    EXPECT_EQ(*out, nullptr);
    // The revocation follows in the background.
    ASSERT_TRUE(eventually([&] { return service.count(kLogout) == 1; }));
    const auto revoke = service.requests(kLogout);
    ASSERT_EQ(revoke.size(), 1u);
    // The revocation body carries only the refresh token and goes out without a bearer header.
    EXPECT_EQ(Json::parse(revoke[0].body), (Json{{"refresh_token", tokens.refresh_token}}));
    EXPECT_FALSE(revoke[0].headers.contains("authorization"));
    // The service counts a request before it has handled it.
    EXPECT_TRUE(eventually([&] { return !service.refresh_token_valid(tokens.refresh_token); }));
    EXPECT_EQ(api::read_token(access), std::nullopt);
    EXPECT_EQ(api::read_token(refresh), std::nullopt);
    EXPECT_EQ(api::read_token(state->api->client.api_key()), std::nullopt);
    EXPECT_EQ(item(), (api::SessionMap{{"api_key", "key-1"}}));
    EXPECT_EQ(column("a", "state"), "recorded");
    EXPECT_TRUE(std::filesystem::exists(wav_path("a")));
    EXPECT_TRUE(queued().empty());
}

// With no refresh token there is nothing to revoke, so no request is made at all.
TEST_F(AuthCommandsTest, LogoutWithoutRefreshTokenSendsNothing) {
    api::set_token(access, "access-only");
    ASSERT_TRUE(store.write_session_item({{"jwt", "access-only"}}));
    ASSERT_TRUE(run(commands::auth_logout(state)).has_value());
    EXPECT_TRUE(service.all_requests().empty());
    EXPECT_EQ(api::read_token(access), std::nullopt);
    EXPECT_EQ(keychain->text(), std::nullopt) << "the emptied item is deleted";
}

// Each failure kind runs after a fresh sign-in: a dropped reply, a 401 and a plain-text 502. Each
// yields exactly one WARN, whose text starts with "Not authenticated" for the 401 and "Core API
// error: " otherwise, and the local sign-out still completes.
TEST_F(AuthCommandsTest, FailedRevocationIsLoggedAndTheSignOutGoesOn) {
    const ScriptedReply failures[] = {ScriptedReply::dropped(), ScriptedReply::unauthorized(),
                                      ScriptedReply::text(502, "bad gateway")};
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.status);
        sign_in();
        service.script(kLogout, failure);
        // A new recorder for each iteration, so every round counts only its own warning.
        test::LogRecorder logs;
        ASSERT_TRUE(run(commands::auth_logout(state)).has_value());
        ASSERT_TRUE(eventually([&] { return logs.count("auth.logout.revoke_failed") == 1; }));
        const auto warned = logs.named("auth.logout.revoke_failed");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["level"], "WARN");
        EXPECT_TRUE(warned[0]["fields"]["error"].get<std::string>().starts_with(
            failure.status == 401 ? "Not authenticated" : "Core API error: "));
        EXPECT_EQ(api::read_token(access), std::nullopt);
        EXPECT_EQ(api::read_token(refresh), std::nullopt);
        EXPECT_EQ(keychain->text(), std::nullopt);
    }
}

// Sign-out removes jwt first and then refresh_token. Where the keychain fails, the steps before it
// have taken effect and the later ones have not. The client's api_key slot survives both failures.
TEST_F(AuthCommandsTest, KeychainFailuresStopTheSignOutWhereTheyHappen) {
    // Removing "jwt" fails: both tokens stay.
    const auto tokens = sign_in();
    api::set_token(state->api->client.api_key(), "key-1");
    // A failing keychain read makes the jwt removal fail at once, so nothing changes and no
    // revocation is sent.
    keychain->fail({.get = {"locked"}});
    const auto first = run(commands::auth_logout(state));
    EXPECT_EQ(app_error(first), AppError::internal("keyring read: locked"));
    EXPECT_EQ(api::read_token(access), tokens.access_token);
    EXPECT_EQ(api::read_token(refresh), tokens.refresh_token);
    EXPECT_EQ(api::read_token(state->api->client.api_key()), "key-1");
    EXPECT_EQ(service.count(kLogout), 0u) << "a session still held here is not revoked";

    // Removing "refresh_token" (which deletes the then empty item) fails: the access token is gone.
    keychain->fail({.remove = {"denied"}});
    const auto second = run(commands::auth_logout(state));
    EXPECT_EQ(app_error(second), AppError::internal("keyring delete: denied"));
    EXPECT_EQ(api::read_token(access), std::nullopt);
    EXPECT_EQ(api::read_token(refresh), tokens.refresh_token);
    EXPECT_EQ(item(), (api::SessionMap{{"refresh_token", tokens.refresh_token}}));
    EXPECT_EQ(api::read_token(state->api->client.api_key()), "key-1");
}

// Three rows are removed. rec.wav, rec.ogg, done.wav and the unreferenced orphan.wav make four
// files removed, while a non-audio file stays. A log file whose modification time is set 72 hours
// back is swept and a fresh one stays. The log event counts two soft deletes, the rows not already
// deleted.
TEST_F(AuthCommandsTest, WipeRemovesRowsFilesAndOldLogs) {
    sign_in({{"api_key", "key-1"}});
    insert({.id = "rec", .state = "recorded"});
    insert({.id = "done", .state = "completed", .remote_id = "r-1"});
    insert({.id = "tomb", .state = "deleted"});
    ASSERT_TRUE(pool->execute("UPDATE recordings SET title = 'Mandant X', metadata_json = '{}'"));
    write_file(wav_path("rec"), 10);
    write_file(recordings_dir() / "rec.ogg", 10);
    write_file(wav_path("done"), 10);
    write_file(recordings_dir() / "orphan.wav", 10);
    write_file(recordings_dir() / "notes.txt", 10);
    const auto logs_dir = dir.path() / "logs";
    write_file(logs_dir / "kalmora.log.2026-01-01", 10);
    std::filesystem::last_write_time(
        logs_dir / "kalmora.log.2026-01-01",
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(72));
    write_file(logs_dir / "kalmora.log.2026-12-14", 10);
    test::LogRecorder logs;

    const auto wiped = run(commands::auth_logout_and_wipe(state));
    ASSERT_TRUE(wiped.has_value()) << app_error(wiped).display();
    EXPECT_EQ(wiped->dump(), R"({"recordingsRemoved":3,"filesRemoved":4})");
    EXPECT_EQ(test::names_in(recordings_dir()), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(test::names_in(logs_dir), std::vector<std::string>{"kalmora.log.2026-12-14"});
    EXPECT_TRUE(pool->fetch_all("SELECT id FROM recordings")->empty());

    const auto done = logs.named("auth.logout_and_wipe");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["level"], "INFO");
    EXPECT_EQ(done[0]["fields"]["soft_deleted"], 2);
    EXPECT_EQ(done[0]["fields"]["rows_deleted"], 3);
    EXPECT_EQ(done[0]["fields"]["files_removed"], 4);
    EXPECT_EQ(done[0]["fields"]["logs_removed"], 1);

    // The wipe puts nullopt on the upload queue, and revocation follows in the background as it
    // does for logout.
    EXPECT_EQ(queued(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_TRUE(eventually([&] { return service.count(kLogout) == 1; }));
    EXPECT_EQ(keychain->text(), std::nullopt) << "api_key is removed as well";
    EXPECT_EQ(api::read_token(access), std::nullopt);
    EXPECT_EQ(api::read_token(refresh), std::nullopt);
}

// An upload on its way when the user wipes: it is ended before anything is deleted, so it can
// neither write an upload file after the sweep nor send a recording the user wiped.
TEST_F(AuthCommandsTest, WipeEndsTheRunningUploadBeforeItDeletesAnything) {
    sign_in();
    insert({.id = "up", .state = "recorded"});
    ASSERT_TRUE(pool->execute(
        R"(UPDATE recordings SET metadata_json = '{"consent":{"status":"confirmed"}}')"));
    {
        auto wav = audio::WavWriter::create(wav_path("up"), audio::WavSpec{16'000, 1});
        ASSERT_TRUE(wav.has_value());
        ASSERT_TRUE(wav->write_frames(std::vector<std::int16_t>(16'000, 1000)).has_value());
        ASSERT_TRUE(wav->finalize().has_value());
    }
    // The slow reply holds the upload request open for five seconds, long enough for the wipe to
    // start while it runs.
    service.script("POST /v1/recordings", ScriptedReply::slow(std::chrono::seconds(5)));
    // A real worker on the same runtime, sharing the state's in-flight task map, so the wipe can
    // find the running upload and end it.
    auto worker = upload::make_upload_context(*pool, state->api->client, false, nullptr);
    worker.in_flight = state->upload_tasks;
    state->upload_tx = upload::start_upload_worker(runtime, worker);
    ASSERT_TRUE(runtime.block_on(upload::enqueue_upload(state->upload_tx, "up")).has_value());
    // The upload counts as in flight once the service has seen its request and the task map holds
    // its id.
    ASSERT_TRUE(eventually([&] { return service.count("POST /v1/recordings") == 1; }));
    ASSERT_TRUE(state->upload_tasks->contains("up"));

    const auto wiped = run(commands::auth_logout_and_wipe(state));
    ASSERT_TRUE(wiped.has_value()) << app_error(wiped).display();
    // Ended, not merely asked to end: nothing of it runs while or after the files go.
    EXPECT_EQ(state->upload_tasks->size(), 0u);
    // The single row and both files go, leaving the recordings folder empty.
    EXPECT_EQ(wiped->dump(), R"({"recordingsRemoved":1,"filesRemoved":2})");
    EXPECT_TRUE(test::names_in(recordings_dir()).empty());
    EXPECT_TRUE(pool->fetch_all("SELECT id FROM recordings")->empty());
}

// With a closed queue and no rows the wipe still succeeds and removes the stray file. With no
// refresh token held, nothing is sent to the service.
TEST_F(AuthCommandsTest, WipeOfAnEmptyDatabaseAfterTheWorkerEnded) {
    state->upload_tx.close();
    write_file(recordings_dir() / "left.ogg", 10);
    const auto wiped = run(commands::auth_logout_and_wipe(state));
    ASSERT_TRUE(wiped.has_value()) << app_error(wiped).display();
    EXPECT_EQ(*wiped, (Json{{"recordingsRemoved", 0}, {"filesRemoved", 1}}));
    EXPECT_TRUE(service.all_requests().empty());
}

// The keychain fails after the database step has run. The row is marked deleted with title,
// metadata and error set to null and local_path emptied, and nullopt is queued. The audio file and
// refresh token stay, and no completion event is logged.
TEST_F(AuthCommandsTest, WipeStoppedByTheKeychainHasClearedThePersonalColumnsOnly) {
    const auto tokens = sign_in();
    insert({.id = "rec", .state = "recorded"});
    ASSERT_TRUE(
        pool->execute("UPDATE recordings SET title = 'Mandant X', metadata_json = '{}', "
                      "error_message = 'x'"));
    write_file(wav_path("rec"), 10);
    keychain->fail({.get = {"locked"}});
    test::LogRecorder logs;

    const auto failed = run(commands::auth_logout_and_wipe(state));
    EXPECT_EQ(app_error(failed), AppError::internal("keyring read: locked"));
    EXPECT_EQ(queued(), (std::vector<std::optional<std::string>>{std::nullopt}));
    for (const char* name : {"title", "metadata_json", "error_message"}) {
        EXPECT_EQ(column("rec", name), "<null>") << name;
    }
    EXPECT_EQ(column("rec", "state"), "deleted");
    EXPECT_EQ(column("rec", "local_path"), "");
    EXPECT_TRUE(std::filesystem::exists(wav_path("rec")));
    EXPECT_EQ(api::read_token(refresh), tokens.refresh_token);
    EXPECT_EQ(logs.count("auth.logout_and_wipe"), 0u);
}

// A refresh still waiting for the service when the user signs out must not sign the user in
// again when it ends: sign-out waits for it, forgets the token it brought and revokes that one.
TEST_F(AuthCommandsTest, SignOutWaitsForARefreshInFlight) {
    const auto tokens = sign_in();
    service.expire_access_tokens();
    service.script(kRefresh, ScriptedReply::slow(std::chrono::milliseconds(1500)));
    // The upload worker's copy of the client, which refreshes without the commands' mutex.
    api::ApiClient worker = state->api->client;
    // Runs the refresh on its own thread so the test can sign out while that refresh waits on the
    // slow reply.
    auto refreshing = std::async(std::launch::async, [&] {
        return runtime.block_on(worker.refresh_tokens(tokens.access_token));
    });
    // Once the service has seen the refresh, the logout begins while the refresh is still pending.
    ASSERT_TRUE(eventually([&] { return service.count(kRefresh) == 1; }));

    ASSERT_TRUE(run(commands::auth_logout(state)).has_value());
    // The refresh itself succeeds. Logout waited for it and then cleared the tokens it brought, as
    // the checks below show.
    ASSERT_TRUE(refreshing.get().has_value());

    EXPECT_EQ(api::read_token(access), std::nullopt);
    EXPECT_EQ(api::read_token(refresh), std::nullopt);
    EXPECT_EQ(keychain->text(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return service.count(kLogout) == 1; }));
    const auto revoked = service.requests(kLogout);
    ASSERT_EQ(revoked.size(), 1u);
    const auto revoked_token = Json::parse(revoked[0].body)["refresh_token"].get<std::string>();
    EXPECT_NE(revoked_token, tokens.refresh_token) << "the rotated token is the one revoked";
    EXPECT_TRUE(eventually([&] { return !service.refresh_token_valid(revoked_token); }));
}

// The worker's refresh started with the old token is refused only after the user signed in
// again: the new sign-in stays, in the slots and in the keychain.
TEST_F(AuthCommandsTest, ALateRefusedRefreshLeavesANewSignIn) {
    const auto old_tokens = sign_in();
    service.expire_access_tokens();
    // An unauthorized reply delayed by 1.5 seconds, so the new sign-in completes before the
    // refusal arrives.
    auto late_refusal = ScriptedReply::unauthorized();
    late_refusal.delay = std::chrono::milliseconds(1500);
    service.script(kRefresh, late_refusal);
    api::ApiClient worker = state->api->client;
    auto refreshing = std::async(std::launch::async, [&] {
        return runtime.block_on(worker.refresh_tokens(old_tokens.access_token));
    });
    ASSERT_TRUE(eventually([&] { return service.count(kRefresh) == 1; }));

    const auto link = service.add_magic_link("anna@example.com");
    ASSERT_TRUE(
        run(commands::auth_verify_magic_link(state, nlohmann::json{{"token", link}})).has_value());
    const auto new_access = api::read_token(access);
    const auto new_refresh = api::read_token(refresh);
    ASSERT_TRUE(new_access && new_refresh);
    // The new refresh token must differ from the old one, or the checks below could not tell the
    // two sign-ins apart.
    ASSERT_NE(*new_refresh, old_tokens.refresh_token);

    const auto refused = refreshing.get();
    ASSERT_FALSE(refused.has_value());
    // The refusal reaches only the worker's call; the slots and the keychain still hold the new
    // pair.
    EXPECT_EQ(refused.error().kind(), AppError::Kind::NotAuthenticated);
    EXPECT_EQ(api::read_token(access), new_access);
    EXPECT_EQ(api::read_token(refresh), new_refresh);
    EXPECT_EQ(item().at("jwt"), *new_access);
    EXPECT_EQ(item().at("refresh_token"), *new_refresh);
}

// The page reaches every command through the dispatcher: sign in with the mailed token, read the
// status, sign out.
TEST_F(AuthCommandsTest, SignInAndOutThroughTheDispatcher) {
    // The dispatcher is built on the fixture's runtime and given the same AppState, so its
    // commands see the same slots, keychain and service.
    commands::Dispatcher dispatcher(runtime, nullptr, pulse::audio_backends());
    dispatcher.set_state(state);
    // Wraps the callback-based dispatch in a promise, so each call blocks until its result
    // arrives. Arguments are raw JSON text, and an empty string is accepted for auth_status.
    const auto call = [&](std::string_view name, std::string_view args) {
        std::promise<CommandResult> answer;
        auto arrived = answer.get_future();
        dispatcher.dispatch(
            name, args, [&answer](CommandResult result) { answer.set_value(std::move(result)); });
        return arrived.get();
    };
    EXPECT_EQ(call("auth_status", ""), signed_out());
    ASSERT_TRUE(call("auth_request_magic_link", R"({"email": "anna@example.com"})").has_value());
    const auto token = service.add_magic_link("anna@example.com");
    const auto user = call("auth_verify_magic_link", Json{{"token", token}}.dump());
    ASSERT_TRUE(user.has_value()) << app_error(user).display();
    EXPECT_EQ((*call("auth_status", "{}"))["user"], anna());
    EXPECT_EQ(*call("auth_logout", "{}"), nullptr);
    EXPECT_EQ(call("auth_status", "{}"), signed_out());
    // After sign-out the wipe finds nothing to remove.
    EXPECT_EQ(*call("auth_logout_and_wipe", "{}"),
              (Json{{"recordingsRemoved", 0}, {"filesRemoved", 0}}));
    // A numeric token is refused as an argument error through the dispatcher as well.
    EXPECT_NE(argument_error(call("auth_verify_magic_link", R"({"token": 1})")), "<none>");
}

}  // namespace
}  // namespace kalmora
