/*
 * Tests the recordings list: the display status of each state, mandant extraction from metadata,
 * recency ordering and the merging of local rows with the service's page. The list reads local
 * rows and asks the fake service for one page, waiting at most kListServiceWait. Any service
 * failure falls back to the local rows with a logged warning, and a lapsed session also emits
 * auth:expired. A page that arrives after the wait is kept for the next call and announced as an
 * event, which is why several tests run calls on other threads and poll with eventually. Further
 * tests cover limits, argument checks, the shownHash short answer and routing through the
 * Dispatcher.
 */
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "commands/consents.hpp"
#include "commands/dispatch.hpp"
#include "commands/recordings.hpp"
#include "platform/pulse/backends.hpp"
#include "support/log_capture.hpp"
#include "support/service_data_fixture.hpp"

namespace kalmora::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::FakeCoreService;
using test::ScriptedReply;

// Collects the log records written under kRecordingsLogTarget, for the recordings commands.
struct RecordingsLog : test::LogRecorder {
    RecordingsLog() : LogRecorder(std::string(kRecordingsLogTarget)) {}

    // Whether a list came back without the service's answer because its wait ran out.
    bool gave_up_waiting() const {
        // Only a fallback warning whose error field is this exact text marks a lapsed wait;
        // fallbacks with other causes do not count.
        for (const auto& failure :
             named("recordings.list: server fetch failed; showing local-only")) {
            if (failure["fields"]["error"] == "no answer within the list's wait") return true;
        }
        return false;
    }
};

// Waits for what another thread brings about, with a limit no loaded machine reaches.
bool eventually(const std::function<bool()>& holds) {
    // Polls every 10 ms and gives up after 60 s, returning false so the test fails instead of
    // hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(DisplayStatus, MapsLocalAndServiceStates) {
    // Text naming no known state, including wrong case and the empty string, shows as
    // "processing", and so does "deleted".
    const std::pair<const char*, const char*> cases[] = {
        {"recording", "recording"},
        {"recorded", "uploading"},
        {"encoding", "uploading"},
        {"uploading", "uploading"},
        {"awaiting_consent", "awaiting_consent"},
        {"uploaded", "processing"},
        {"processing", "processing"},
        {"completed", "completed"},
        {"failed", "failed"},
        {"deleted", "processing"},
        {"transcribing", "processing"},
        {"Completed", "processing"},
        {"", "processing"},
    };
    for (const auto& [state, status] : cases) {
        EXPECT_EQ(display_status(db::recording_state_from_text(state)), status) << state;
    }
}

TEST(MetadataMandant, TrimsAndRefusesWhatIsNoText) {
    // A mandant is taken only from a string under "mandant" in an object; whitespace-only text
    // yields none, and trimming also removes Unicode spaces such as the no-break space and the em
    // space.
    const std::pair<std::optional<json>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {json::array({"mandant"}), std::nullopt},
        {json::object(), std::nullopt},
        {json{{"mandant", nullptr}}, std::nullopt},
        {json{{"mandant", 42}}, std::nullopt},
        {json{{"mandant", " \t\n"}}, std::nullopt},
        {json{{"mandant", "\u00a0 Kanzlei Berg \u2003"}}, "Kanzlei Berg"},
        {json{{"mandant", "Müller GmbH"}, {"notes", "x"}}, "Müller GmbH"},
    };
    for (const auto& [metadata, mandant] : cases) {
        EXPECT_EQ(metadata_mandant(metadata), mandant) << (metadata ? metadata->dump() : "<none>");
    }
}

TEST(CompareRecency, AppliesOffsetsAndPutsUnparsableFirst) {
    RecordingsLog log;
    const auto item = [](std::string created_at) {
        RecordingListItem one;
        one.created_at = std::move(created_at);
        return one;
    };
    // 12:00+02:00 is 10:00 UTC: earlier than 11:00Z, later than 09:59:59.999Z.
    EXPECT_TRUE(compare_recency(item("2026-05-01T11:00:00Z"), item("2026-05-01T12:00:00+02:00")));
    // compare_recency(a, b) is true when a is the newer one, so lists come newest first.
    EXPECT_TRUE(
        compare_recency(item("2026-05-01T12:00:00+02:00"), item("2026-05-01T09:59:59.999Z")));
    // Equal instants are not ordered, whatever their fraction digits, so the comparison stays
    // strict.
    EXPECT_FALSE(compare_recency(item("2026-05-01T10:00:00.000Z"), item("2026-05-01T10:00:00Z")));
    EXPECT_EQ(log.count("recordings.sort: unparseable timestamp"), 0u);

    // Text without an offset, an impossible date, a year of 9999 and other text all count as
    // unparseable and sort ahead of any parsed time, logging one warning each.
    for (const char* bad : {"2026-05-01T12:00:00", "2026-05-01 12:00", "gestern", "",
                            "2026-02-30T10:00:00Z", "9999-12-31T23:59:59Z"}) {
        EXPECT_TRUE(compare_recency(item(bad), item("2200-01-01T00:00:00Z"))) << bad;
    }
    const auto warnings = log.named("recordings.sort: unparseable timestamp");
    // Six bad values give exactly six warnings, each naming its value and a non-empty error.
    ASSERT_EQ(warnings.size(), 6u);
    EXPECT_EQ(warnings[0]["fields"]["value"], "2026-05-01T12:00:00");
    EXPECT_FALSE(warnings[0]["fields"]["error"].get<std::string>().empty());
}

class RecordingsListTest : public test::ServiceDataTest {
  protected:
    CommandResult list(json args = json::object()) {
        return run(recordings_list(*pool, api, events, std::move(args)));
    }
    // On failure the test is marked and an empty ordered_json is returned, so the calling test can
    // go on.
    ordered_json list_ok(json args = json::object()) {
        auto result = list(std::move(args));
        EXPECT_TRUE(result.has_value());
        return result ? *result : ordered_json();
    }
    // The first list the service's answer reaches: on a loaded machine the answer can come after
    // a list's wait, and then goes to the next call.
    ordered_json list_with_the_service_answer() {
        ordered_json items;
        EXPECT_TRUE(eventually([&] {
            // A fresh log for each attempt, so a lapsed wait from an earlier attempt does not
            // count against this one.
            RecordingsLog log;
            items = list_ok();
            return !log.gave_up_waiting();
        }));
        return items;
    }
    static std::vector<std::pair<std::string, ordered_json>> announced_rows() {
        // The single event that marks a late page: kRecordingsServiceRows with a null payload.
        return {{std::string(event::kRecordingsServiceRows), nullptr}};
    }
    static std::vector<std::string> keys(const ordered_json& items) {
        std::vector<std::string> found;
        for (const auto& item : items) found.push_back(item["key"]);
        return found;
    }
    // db::Param lets tests store integers as well as text.
    void set(const std::string& id, const std::string& column, db::Param value) {
        ASSERT_TRUE(pool->execute("UPDATE recordings SET " + column + " = ?1 WHERE id = ?2",
                                  {std::move(value), id}));
    }
    void add_server(const std::string& id, const std::string& created_at,
                    const std::string& state = "completed") {
        service.add_recording(FakeCoreService::make_recording(id, created_at, state));
    }
    // `count` local rows, one minute apart, the newest first.
    void insert_many(int count) {
        for (int i = 0; i < count; ++i) {
            // Row i starts i+1 minutes ago, so "l0" is the newest local row.
            insert({.id = "l" + std::to_string(i),
                    .state = "recorded",
                    .started_offset = std::to_string(-i - 1) + " minutes"});
        }
    }
    std::size_t server_lists() const { return service.count("GET /v1/recordings"); }
    // Signed in, a local row "local" in `state`, and a service page holding "srv" that comes
    // after `delay`.
    void local_row_and_slow_page(const char* state, std::chrono::milliseconds delay) {
        sign_in();
        insert({.id = "local", .state = state});
        add_server("srv", "2026-05-01T10:00:00Z");
        // The list request answers only after `delay`, which is what lets the wait tests run out
        // first.
        service.script("GET /v1/recordings", ScriptedReply::slow(delay));
    }
    std::string last_list_target() const {
        return service.requests("GET /v1/recordings").back().target;
    }
};

TEST_F(RecordingsListTest, MergesServerItemsWithTheirLocalRowsNewestFirst) {
    sign_in();
    // This row links to srv-1, so it merges into the item keyed "srv-1" with localId "uploaded".
    insert({.id = "uploaded", .state = "completed", .remote_id = "srv-1"});
    set("uploaded", "started_at", "2026-05-01T09:00:00+00:00");
    insert({.id = "failed", .state = "failed", .error_message = "auth_expired"});
    set("failed", "started_at", "2026-05-01T10:00:00.120+00:00");
    set("failed", "metadata_json", R"({"mandant":"  Kanzlei Berg  "})");
    set("failed", "title", "Erstgespräch");
    set("failed", "audio_size_bytes", std::int64_t{1234});
    insert({.id = "waiting", .state = "awaiting_consent"});
    set("waiting", "started_at", "2026-05-01T08:00:00+00:00");
    set("waiting", "metadata_json", "{kein json");
    // This row links to an id the service does not list; with the service reachable, it does not
    // appear in the result.
    insert({.id = "elsewhere", .state = "completed", .remote_id = "srv-not-listed"});
    set("elsewhere", "started_at", "2026-05-01T11:00:00+00:00");
    add_server("srv-1", "2026-05-01T09:00:30Z");
    auto other =
        FakeCoreService::make_recording("srv-2", "2026-05-01T12:00:00+02:00", "transcribing");
    other["source_type"] = "upload";
    other["extra_metadata"] = nullptr;
    other["error_message"] = "still busy";
    service.add_recording(other);

    // srv-1 at 09:00:30 comes before the waiting row at 08:00.
    const auto items = list_ok();
    // srv-2 is 10:00 UTC, as is the failed row's 10:00:00.120 only later: it comes first.
    EXPECT_EQ(keys(items), (std::vector<std::string>{"failed", "srv-2", "srv-1", "waiting"}));
    // A local-only failed row: canRetry is true, canOpen false without a remote id, the mandant is
    // trimmed and the source is "desktop".
    EXPECT_EQ(items[0].dump(), ordered_json({{"key", "failed"},
                                             {"localId", "failed"},
                                             {"remoteId", nullptr},
                                             {"title", "Erstgespräch"},
                                             {"status", "failed"},
                                             {"rawState", "failed"},
                                             {"createdAt", "2026-05-01T10:00:00.120+00:00"},
                                             {"source", "desktop"},
                                             {"mandant", "Kanzlei Berg"},
                                             {"audioFormat", nullptr},
                                             {"sizeBytes", 1234},
                                             {"canOpen", false},
                                             {"canRetry", true},
                                             {"errorMessage", "auth_expired"},
                                             {"consentPending", false}})
                                   .dump());
    // A service-only item: the local fields are null, "transcribing" shows as processing, and the
    // service's error_message is not shown.
    EXPECT_EQ(items[1].dump(), ordered_json({{"key", "srv-2"},
                                             {"localId", nullptr},
                                             {"remoteId", "srv-2"},
                                             {"title", "Besprechung srv-2"},
                                             {"status", "processing"},
                                             {"rawState", "transcribing"},
                                             {"createdAt", "2026-05-01T12:00:00+02:00"},
                                             {"source", "upload"},
                                             {"mandant", nullptr},
                                             {"audioFormat", "ogg"},
                                             {"sizeBytes", 480000},
                                             {"canOpen", true},
                                             {"canRetry", false},
                                             {"errorMessage", nullptr},
                                             {"consentPending", false}})
                                   .dump());
    // The merged item takes its mandant from the service's metadata and cannot be retried.
    EXPECT_EQ(items[2]["localId"], "uploaded");
    EXPECT_EQ(items[2]["mandant"], "Müller GmbH");
    EXPECT_EQ(items[2]["canRetry"], false);
    // The waiting row's metadata cannot be read, so its mandant is null while consentPending is
    // set.
    EXPECT_EQ(items[3]["consentPending"], true);
    EXPECT_EQ(items[3]["status"], "awaiting_consent");
    EXPECT_EQ(items[3]["mandant"], nullptr);
    // A successful fetch in time emits no event.
    EXPECT_TRUE(events->all().empty());
}

// A row uploaded to another service address keeps its identifier in the core only: here it is a
// local row, linked to nothing the service lists under the same identifier, and nothing the page
// could open, ask about or delete at this address.
TEST_F(RecordingsListTest, ARowOfAnotherAddressShowsAsLocalOnly) {
    sign_in();
    insert({.id = "moved", .state = "completed", .remote_id = "srv-1"});
    set("moved", "remote_base_url", "https://old.example.test");
    set("moved", "started_at", "2026-05-01T11:00:00+00:00");
    add_server("srv-1", "2026-05-01T09:00:00Z");

    const auto items = list_ok();
    // moved (11:00) sorts ahead of srv-1 (09:00), and the two are not merged.
    EXPECT_EQ(keys(items), (std::vector<std::string>{"moved", "srv-1"}));
    EXPECT_EQ(items[0]["remoteId"], nullptr);
    EXPECT_EQ(items[0]["canOpen"], false);
    EXPECT_EQ(items[1]["localId"], nullptr);
}

TEST_F(RecordingsListTest, EqualInstantsKeepServerItemsAheadAndLocalQueryOrder) {
    sign_in();
    for (const char* id : {"a", "b"}) {
        insert({.id = id, .state = "recorded"});
        set(id, "started_at", "2026-05-01T10:00:00+00:00");
    }
    add_server("srv", "2026-05-01T12:00:00+02:00");
    const auto items = list_ok();
    ASSERT_EQ(items.size(), 3u);
    // srv (10:00 UTC) matches both local rows, and the service item goes ahead of them.
    EXPECT_EQ(items[0]["key"], "srv");
    // Rows of equal start keep the order the database returned them in.
    const auto rows = pool->fetch_all(
        "SELECT id FROM recordings WHERE state <> 'deleted' ORDER BY started_at DESC");
    ASSERT_TRUE(rows);
    EXPECT_EQ(items[1]["key"], *rows->at(0).text("id"));
    EXPECT_EQ(items[2]["key"], *rows->at(1).text("id"));
}

TEST_F(RecordingsListTest, UnreachableServiceShowsEveryLocalRowWithoutEvent) {
    sign_in();
    insert({.id = "elsewhere", .state = "completed", .remote_id = "srv-1"});
    insert({.id = "gone", .state = "deleted"});
    auto unreachable = make_api("https://127.0.0.1:1");
    RecordingsLog log;

    auto result = run(recordings_list(*pool, unreachable, events, json::object()));
    ASSERT_TRUE(result);
    // The deleted row is left out, while the linked row keeps its remoteId and can be opened,
    // unlike when the service answers without it.
    EXPECT_EQ(keys(*result), std::vector<std::string>{"elsewhere"});
    EXPECT_EQ((*result)[0]["canOpen"], true);
    EXPECT_EQ((*result)[0]["remoteId"], "srv-1");
    const auto warnings = log.named("recordings.list: server fetch failed; showing local-only");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(
        warnings[0]["fields"]["error"].get<std::string>().starts_with("Core API error: send: "));
    EXPECT_TRUE(events->all().empty());
}

TEST_F(RecordingsListTest, ServiceErrorsFallBackToLocalRows) {
    sign_in();
    insert({.id = "local", .state = "recorded"});
    add_server("srv", "2026-05-01T10:00:00Z");
    // An error status, a 200 body the decoder rejects and a cut connection each fall back to the
    // local row with one warning carrying the given prefix.
    const std::pair<ScriptedReply, std::string> faults[] = {
        {ScriptedReply::error(500, "INTERNAL", "kaputt"),
         "Core API error: HTTP 500: INTERNAL: kaputt"},
        {ScriptedReply::raw(200, R"({"items":[{"id":"x"}]})"),
         "Core API error: decode: error decoding response body"},
        {ScriptedReply::cut(), "Core API error: decode: "},
    };
    for (const auto& [fault, error] : faults) {
        // A fresh log per fault, so each case counts only its own warning.
        RecordingsLog log;
        service.script("GET /v1/recordings", fault);
        EXPECT_EQ(keys(list_ok()), std::vector<std::string>{"local"}) << error;
        const auto warnings = log.named("recordings.list: server fetch failed; showing local-only");
        ASSERT_EQ(warnings.size(), 1u) << error;
        EXPECT_TRUE(warnings[0]["fields"]["error"].get<std::string>().starts_with(error))
            << warnings[0]["fields"]["error"];
    }
    EXPECT_TRUE(events->all().empty());
}

TEST_F(RecordingsListTest, SignedOutEmitsAuthExpiredAndShowsLocalRows) {
    insert({.id = "local", .state = "recorded", .remote_id = "srv"});
    add_server("srv", "2026-05-01T10:00:00Z");
    RecordingsLog log;

    // The wait could otherwise lapse and hide the auth result, so the helper retries until the
    // service's answer was used.
    const auto items = list_with_the_service_answer();
    EXPECT_EQ(keys(items), std::vector<std::string>{"local"});
    EXPECT_EQ(server_lists(), 1u);
    // Signed out, the list request still goes out, without an authorization header and with no
    // refresh attempted.
    EXPECT_FALSE(service.requests("GET /v1/recordings")[0].headers.contains("authorization"));
    EXPECT_EQ(service.count("POST /v1/auth/refresh"), 0u);
    EXPECT_EQ(log.count("recordings.list: session expired; showing local-only"), 1u);
    const auto emitted = events->all();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, "auth:expired");
    EXPECT_TRUE(emitted[0].second.is_null());
}

TEST_F(RecordingsListTest, RefusedRefreshEmitsAuthExpiredAndAcceptedOneListsTheService) {
    sign_in();
    add_server("srv", "2026-05-01T10:00:00Z");
    service.expire_access_tokens();
    // The expired token is refreshed once and the list succeeds without any event.
    EXPECT_EQ(keys(list_ok()), std::vector<std::string>{"srv"});
    EXPECT_EQ(service.count("POST /v1/auth/refresh"), 1u);
    EXPECT_TRUE(events->all().empty());

    service.expire_access_tokens();
    service.script("POST /v1/auth/refresh",
                   ScriptedReply::error(401, "INVALID_REFRESH", "revoked"));
    // No local rows exist, so a refused refresh yields an empty list plus one auth:expired event.
    EXPECT_TRUE(list_ok().empty());
    ASSERT_EQ(events->all().size(), 1u);
    EXPECT_EQ(events->all()[0].first, "auth:expired");
    // Without listeners the fallback still answers.
    auto quiet = run(recordings_list(*pool, api, nullptr, json::object()));
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->empty());
}

TEST_F(RecordingsListTest, LimitBoundsBothSidesAndOffsetIsIgnored) {
    sign_in();
    // 120 rows on each side, so every limit below actually cuts both lists.
    insert_many(120);
    for (int i = 0; i < 120; ++i) {
        add_server("s" + std::to_string(100 + i), "2020-01-01T00:00:00Z");
    }
    struct Case {
        json args;
        std::size_t local;
        std::size_t server;
        std::string target;
    };
    // The default is 50, 250 is capped to 100, a null offset is accepted, and 0 gives no local
    // rows while the service is still asked for 1 item and that item is shown.
    const Case cases[] = {
        {json::object(), 50, 50, "/v1/recordings?limit=50"},
        {{{"limit", 250}}, 100, 100, "/v1/recordings?limit=100"},
        {{{"limit", 7}, {"offset", nullptr}}, 7, 7, "/v1/recordings?limit=7"},
        {{{"limit", 0}}, 0, 1, "/v1/recordings?limit=1"},
    };
    for (const auto& c : cases) {
        const auto items = list_ok(c.args);
        std::size_t local = 0;
        for (const auto& item : items) local += item["localId"].is_null() ? 0 : 1;
        EXPECT_EQ(local, c.local) << c.args.dump();
        EXPECT_EQ(items.size() - local, c.server) << c.args.dump();
        EXPECT_EQ(last_list_target(), c.target);
    }
    // Offset has no effect: the answers match and the newest local row stays first.
    EXPECT_EQ(list_ok({{"offset", 20}}), list_ok({{"offset", 0}}));
    EXPECT_EQ(list_ok({{"offset", 20}})[0]["key"], "l0");
}

TEST_F(RecordingsListTest, ArgumentsOfTheWrongTypeAreRefusedBeforeAnything) {
    // A negative limit, a limit given as text, a fractional offset and an offset one past the
    // largest 32-bit unsigned value are all ArgumentErrors.
    for (const json& args : {json{{"limit", -1}}, json{{"limit", "50"}}, json{{"offset", 1.5}},
                             json{{"offset", 4294967296LL}}}) {
        const auto result = list(args);
        ASSERT_FALSE(result) << args.dump();
        EXPECT_TRUE(std::holds_alternative<ArgumentError>(result.error())) << args.dump();
    }
    // None of the refused calls reached the service.
    EXPECT_EQ(server_lists(), 0u);
}

TEST_F(RecordingsListTest, DatabaseFailureIsTheOnlyError) {
    sign_in();
    // Dropping the table makes the local read fail, and that failure is returned as a
    // DatabaseError instead of a fallback.
    ASSERT_TRUE(pool->execute("DROP TABLE recordings"));
    const auto result = list();
    ASSERT_FALSE(result);
    const auto* error = std::get_if<AppError>(&result.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), AppError::Kind::DatabaseError);
}

TEST_F(RecordingsListTest, ASilentServiceGivesTheLocalRowsAfterTheWaitAndItsPageToTheNextCall) {
    using namespace std::chrono_literals;
    local_row_and_slow_page("recording", 5s);
    // The recording ends while the service keeps the list waiting.
    auto stop = std::async(std::launch::async, [this] {
        return eventually([this] { return server_lists() == 1; }) &&
               pool->execute("UPDATE recordings SET state = 'recorded' WHERE id = 'local'");
    });

    const auto began = std::chrono::steady_clock::now();
    // A longer wait than the list's own is cut to it: the page, 5 s away, is not in the answer.
    const auto first = list_ok({{"serviceWaitMs", 60'000}});
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(stop.get());
    // The 60 s asked for is cut to kListServiceWait, and the call lasts at least that long.
    EXPECT_GE(waited, kListServiceWait);
    EXPECT_EQ(keys(first), std::vector<std::string>{"local"});
    // The first answer shows the state set during the wait ("recorded" shows as "uploading"), so
    // the local rows are read after the service wait.
    EXPECT_EQ(first[0]["status"], "uploading");
    EXPECT_TRUE(events->all().empty());

    // The page arrives meanwhile.
    EXPECT_TRUE(eventually([this] { return !events->all().empty(); }));
    EXPECT_EQ(events->all(), announced_rows());
    // The next call merges the kept page, and server_lists staying at 1 shows it made no second
    // fetch.
    const auto second = list_ok();
    EXPECT_EQ(keys(second), (std::vector<std::string>{"local", "srv"}));
    EXPECT_EQ(server_lists(), 1u);
}

TEST_F(RecordingsListTest, AShortWaitGivesTheLocalRowsAtOnceAndAnnouncesTheLatePage) {
    using namespace std::chrono_literals;
    local_row_and_slow_page("completed", 2s);

    const auto began = std::chrono::steady_clock::now();
    // A 200 ms wait answers well before the 2 s page, with the local row only.
    const auto first = list_ok({{"serviceWaitMs", 200}});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(keys(first), std::vector<std::string>{"local"});
    EXPECT_TRUE(events->all().empty());

    // Polls for the announcement for at most 10 s after the start.
    while (events->all().empty() && std::chrono::steady_clock::now() - began < 10s) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(events->all(), announced_rows());
    // A zero wait is enough once the page is kept, and no new request is made.
    const auto merged = list_ok({{"serviceWaitMs", 0}});
    EXPECT_EQ(keys(merged), (std::vector<std::string>{"local", "srv"}));
    EXPECT_EQ(server_lists(), 1u);
}

TEST_F(RecordingsListTest, APageFetchedAheadServesTheFirstListWithoutWaiting) {
    sign_in();
    add_server("srv", "2026-05-01T10:00:00Z");
    // Fetching ahead uses the default limit of 50 and announces the page because no list is
    // waiting for it.
    run(fetch_recordings_page_ahead(api, events));
    // Nobody waits for the page fetched ahead, so its arrival is announced.
    ASSERT_TRUE(eventually([this] { return !events->all().empty(); }));
    EXPECT_EQ(events->all(), announced_rows());
    ASSERT_EQ(server_lists(), 1u);
    EXPECT_EQ(last_list_target(), "/v1/recordings?limit=50");
    EXPECT_EQ(keys(list_ok({{"serviceWaitMs", 0}})), std::vector<std::string>{"srv"});
    EXPECT_EQ(server_lists(), 1u);
}

TEST_F(RecordingsListTest, APageTakenInTimeIsNotAnnounced) {
    using namespace std::chrono_literals;
    sign_in();
    add_server("srv", "2026-05-01T10:00:00Z");
    service.script("GET /v1/recordings", ScriptedReply::slow(1s));
    // One call gives up, another waiting meanwhile takes the page.
    auto patient = std::async(std::launch::async, [this] { return list_ok(); });
    // This call gives up after 100 ms and, with no local rows, answers empty.
    EXPECT_EQ(list_ok({{"serviceWaitMs", 100}}).size(), 0u);
    EXPECT_EQ(keys(patient.get()), std::vector<std::string>{"srv"});
    // Leaves time for an announcement that must not come, since the waiting call took the page.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events->all().empty());
}

TEST_F(RecordingsListTest, AHangingListHoldsUpNoOtherServiceCommand) {
    using namespace std::chrono_literals;
    sign_in();
    service.script("GET /v1/recordings", ScriptedReply::slow(6s));
    auto hanging = std::async(std::launch::async, [this] { return list(); });
    while (server_lists() == 0) std::this_thread::sleep_for(10ms);

    const auto began = std::chrono::steady_clock::now();
    // Another service command answers in under 2 s while the list request hangs for 6 s.
    const auto enabled = run(voice_recognition_enabled(api));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(hanging.get());
}

TEST_F(RecordingsListTest, EmptyEverywhereIsAnEmptyArray) {
    sign_in();
    const auto items = list_ok();
    // Empty on both sides is an empty array, not null or an object.
    EXPECT_TRUE(items.is_array());
    EXPECT_TRUE(items.empty());
}

TEST_F(RecordingsListTest, TheShownHashLeavesOutRowsThatDidNotChange) {
    sign_in();
    insert({.id = "local", .state = "recorded"});
    add_server("srv", "2026-05-01T10:00:00Z");
    const auto rows = list_ok();

    // Without one the rows come as they always did; with "" (nothing shown yet) they come with
    // their hash.
    const auto first = list_ok({{"shownHash", ""}});
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["rows"], rows);
    const std::string hash = first["hash"];
    EXPECT_FALSE(hash.empty());
    EXPECT_EQ(list_ok({{"shownHash", nullptr}}), rows);

    // The same rows again: the hash alone.
    EXPECT_EQ(list_ok({{"shownHash", hash}}), ordered_json({{"hash", hash}}));

    // A change on either side brings the rows and a new hash, which then holds them back again.
    const auto changed = [&](const std::string& shown, const std::string& what) {
        // A change makes the shown hash stale, so the answer brings rows equal to a fresh list and
        // a new hash.
        const auto answer = list_ok({{"shownHash", shown}});
        EXPECT_EQ(answer["rows"], list_ok()) << what;
        EXPECT_NE(answer["hash"], shown) << what;
        EXPECT_EQ(list_ok({{"shownHash", answer["hash"]}}),
                  ordered_json({{"hash", answer["hash"]}}))
            << what;
        return answer["hash"].get<std::string>();
    };
    set("local", "title", "Erstgespräch");
    const auto retitled = changed(hash, "a local title");
    service.add_recording(FakeCoreService::make_recording("srv-2", "2026-05-02T10:00:00Z"));
    const auto added = changed(retitled, "a row on the service");
    set("local", "state", "failed");
    changed(added, "a local state");
    // A hash the rows never had.
    EXPECT_TRUE(list_ok({{"shownHash", "0000000000000000"}}).contains("rows"));
    // A non-string shownHash is refused.
    EXPECT_FALSE(list({{"shownHash", 5}}));
}

TEST_F(RecordingsListTest, DispatcherRunsTheRecordingAndConsentCommands) {
    sign_in();
    insert({.id = "r1", .state = "completed"});
    service.add_consent("Anna");
    Dispatcher dispatcher(runtime, nullptr, pulse::audio_backends());
    dispatcher.set_state(std::make_shared<AppState>(AppState{
        .data_dir = dir.path(),
        .db = *pool,
        .settings = *pool,
        .api = api,
        .access_token = access,
        .refresh_token = refresh,
        .upload_tx = upload::make_upload_queue(),
        .events = events,
    }));
    // Blocks on a promise until the dispatcher's callback hands over the result; the arguments go
    // in as JSON text.
    const auto call = [&dispatcher](std::string_view name, std::string_view args) {
        std::promise<CommandResult> answer;
        auto arrived = answer.get_future();
        dispatcher.dispatch(
            name, args, [&answer](CommandResult result) { answer.set_value(std::move(result)); });
        return arrived.get();
    };
    // Order matters: local deletion tombstones r1, and the later delete of that tombstone with a
    // null remoteId still answers null.
    const std::tuple<const char*, const char*, ordered_json> answers[] = {
        {"recordings_list", R"({"limit": 10, "offset": 0})", nullptr},
        {"recording_get", R"({"id": "r1"})", nullptr},
        {"recording_retry_upload", R"({"id": "r1"})", nullptr},
        {"consents_list", "{}", ordered_json::array({"Anna"})},
        {"consents_add", R"({"name": "Ben", "method": "written"})", nullptr},
        {"voice_recognition_enabled", "", true},
        {"recording_delete_local", R"({"id": "r1"})", nullptr},
        {"recording_delete", R"({"localId": "r1", "remoteId": null})", nullptr},
    };
    for (const auto& [name, args, expected] : answers) {
        const auto result = call(name, args);
        ASSERT_TRUE(result) << name;
        if (std::string_view(name) == "recordings_list") {
            EXPECT_EQ(keys(*result), std::vector<std::string>{"r1"});
        } else if (std::string_view(name) == "recording_get") {
            EXPECT_EQ((*result)["id"], "r1");
        } else {
            EXPECT_EQ(*result, expected) << name;
        }
    }
    EXPECT_EQ(column("r1", "state"), "deleted");
    // consents_add sent exactly one POST to the service.
    EXPECT_EQ(service.count("POST /v1/consents"), 1u);
    // A numeric id is refused as an ArgumentError through the dispatcher too.
    const auto refused = call("recording_get", R"({"id": 5})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<ArgumentError>(refused.error()));
}

}  // namespace
}  // namespace kalmora::commands
