/*
 * Tests the commands that read, delete, locally delete and retry the upload of stored recordings,
 * run against the fake core service and test database of the ServiceDataTest fixture. The helpers
 * below insert rows, put a WAV and an Ogg file beside each row, and edit single columns. After
 * each command a test checks the row's columns, the files on disk and the requests the fake
 * service recorded. A failed service deletion must leave the row, its files and the service copy
 * as they were. Retry cases check how the row's state and the consent status in its metadata
 * decide whether the id reaches the upload queue.
 */
#include <filesystem>
#include <functional>
#include <variant>

#include <gtest/gtest.h>

#include "commands/recordings.hpp"
#include "commands/summary.hpp"
#include "support/refused_remote_ids.hpp"
#include "support/service_data_fixture.hpp"

namespace kalmora::commands {
namespace {

using nlohmann::json;
using test::FakeCoreService;
using test::ScriptedReply;

// Fixture adding file, column and deletion helpers on top of ServiceDataTest; `queue` is built
// fresh for each test.
class RecordingManageTest : public test::ServiceDataTest {
  protected:
    // Yields null both for a success and for a failure carrying another alternative such as
    // ArgumentError, so callers can tell an AppError apart from an argument refusal.
    static const AppError* app_error(const CommandResult& result) {
        return result ? nullptr : std::get_if<AppError>(&result.error());
    }
    static void expect_app_error(const CommandResult& result, AppError::Kind kind,
                                 const std::string& text) {
        const auto* error = app_error(result);
        // ASSERT_NE returns from this helper only, so the calling test goes on after a missing
        // error and records just this failure.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind(), kind);
        EXPECT_EQ(error->text(), text);
    }
    static void expect_null(const CommandResult& result) {
        // When the result failed, the message shows the AppError's display text, or "argument
        // error" for any other alternative.
        ASSERT_TRUE(result) << (app_error(result) ? app_error(result)->display()
                                                  : "argument error");
        EXPECT_TRUE(result->is_null());
    }
    // Takes the path by value, so replace_extension changes a copy and the caller's WAV path stays
    // as it was.
    static std::filesystem::path ogg_of(std::filesystem::path wav) {
        return wav.replace_extension("ogg");
    }
    // A row with its WAV and Ogg files on disk.
    void insert_with_files(const std::string& id, const std::string& state,
                           std::optional<std::string> remote_id = std::nullopt) {
        insert({.id = id, .state = state, .remote_id = std::move(remote_id)});
        write_file(wav_path(id), 100);
        write_file(ogg_of(wav_path(id)), 10);
    }
    // Needs both files. files_gone needs neither, so a half-removed pair fails both checks.
    bool files_exist(const std::string& id) const {
        return std::filesystem::exists(wav_path(id)) &&
               std::filesystem::exists(ogg_of(wav_path(id)));
    }
    bool files_gone(const std::string& id) const {
        return !std::filesystem::exists(wav_path(id)) &&
               !std::filesystem::exists(ogg_of(wav_path(id)));
    }
    // The column name is spliced into the SQL and only the value and id are bound, so callers pass
    // fixed column names.
    void set(const std::string& id, const std::string& column, const std::string& value) {
        ASSERT_TRUE(
            pool->execute("UPDATE recordings SET " + column + " = ?1 WHERE id = ?2", {value, id}));
    }
    // Both identifiers are JSON, so tests can pass null, empty text or numbers; the events
    // argument is null.
    CommandResult remove(json local_id, json remote_id) {
        return run(recording_delete(*pool, api, nullptr,
                                    {{"localId", local_id}, {"remoteId", remote_id}}));
    }
    void add_server(const std::string& id) {
        service.add_recording(FakeCoreService::make_recording(id, "2026-05-01T10:00:00Z"));
    }

    upload::UploadQueue queue = upload::make_upload_queue();
};

// Get returns every column of the row under a fixed set of camelCase keys, and still answers for a
// tombstoned row.
TEST_F(RecordingManageTest, GetAnswersTheStoredRowTombstonesIncluded) {
    insert({.id = "r1", .state = "failed", .remote_id = "srv-1", .error_message = "auth_expired"});
    set("r1", "started_at", "2026-06-01 09:30:15");
    set("r1", "metadata_json", R"({"mandant":"M"})");
    set("r1", "title", "Termin");

    const auto got = run(recording_get(*pool, {{"id", "r1"}}));
    ASSERT_TRUE(got);
    std::vector<std::string> keys;
    // Keys are collected in iteration order, so the check below fixes the field order as well as
    // which fields exist.
    for (const auto& [key, value] : got->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "remoteId", "title", "startedAt", "endedAt", "durationSeconds",
                        "localPath", "state", "errorMessage", "uploadProgressPercent",
                        "audioSizeBytes", "metadataJson", "createdAt", "updatedAt"}));
    // The stored "YYYY-MM-DD HH:MM:SS" start comes back as ISO-8601 with a T and a trailing Z.
    EXPECT_EQ((*got)["startedAt"], "2026-06-01T09:30:15Z");
    EXPECT_EQ((*got)["metadataJson"], R"({"mandant":"M"})");
    EXPECT_EQ((*got)["localPath"], wav_path("r1").string());
    EXPECT_EQ((*got)["errorMessage"], "auth_expired");
    EXPECT_EQ((*got)["endedAt"], nullptr);

    // Tombstoning keeps the row and its remote id while clearing the local path, title and
    // metadata, as the next checks show.
    ASSERT_TRUE(db::tombstone_recording(*pool, "r1"));
    const auto tombstone = run(recording_get(*pool, {{"id", "r1"}}));
    ASSERT_TRUE(tombstone);
    EXPECT_EQ((*tombstone)["state"], "deleted");
    EXPECT_EQ((*tombstone)["localPath"], "");
    EXPECT_EQ((*tombstone)["title"], nullptr);
    EXPECT_EQ((*tombstone)["metadataJson"], nullptr);
    EXPECT_EQ((*tombstone)["remoteId"], "srv-1");

    // An unknown id is an Internal error, not InvalidInput.
    expect_app_error(run(recording_get(*pool, {{"id", "nope"}})), AppError::Kind::Internal,
                     "recording not found: nope");
    // A numeric id is refused as an ArgumentError before any lookup is made.
    const auto refused = run(recording_get(*pool, {{"id", 7}}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<ArgumentError>(refused.error()));
}

TEST_F(RecordingManageTest, DeleteRemovesServiceCopyFilesAndLeavesATombstone) {
    sign_in();
    add_server("srv-1");
    insert_with_files("r1", "completed", "srv-1");

    // With both identifiers, one DELETE reaches the service, both files go and the row becomes a
    // tombstone that keeps remote_id.
    expect_null(remove("r1", "srv-1"));
    EXPECT_FALSE(service.recording("srv-1"));
    EXPECT_EQ(service.count("DELETE /v1/recordings/{id}"), 1u);
    EXPECT_TRUE(files_gone("r1"));
    EXPECT_EQ(column("r1", "state"), "deleted");
    EXPECT_EQ(column("r1", "local_path"), "");
    EXPECT_EQ(column("r1", "remote_id"), "srv-1");
}

TEST_F(RecordingManageTest, DeleteWithOneOrNoIdentifier) {
    sign_in();
    add_server("only-remote");
    insert_with_files("keep", "completed");

    // With neither identifier, delete does nothing, answers null and sends no request.
    expect_null(remove(nullptr, nullptr));
    EXPECT_TRUE(service.all_requests().empty());
    // An empty remote id is InvalidInput even next to a valid local id, and neither the service
    // nor the row is touched.
    const auto empty_remote = remove("keep", "");
    ASSERT_NE(app_error(empty_remote), nullptr);
    EXPECT_EQ(app_error(empty_remote)->kind(), AppError::Kind::InvalidInput);
    EXPECT_TRUE(service.all_requests().empty());
    EXPECT_EQ(column("keep", "state"), "completed");

    // With only a remote id, only the service copy goes; "keep" has no remote id, so it and its
    // files stay.
    expect_null(remove(nullptr, "only-remote"));
    EXPECT_FALSE(service.recording("only-remote"));
    EXPECT_EQ(column("keep", "state"), "completed");
    EXPECT_TRUE(files_exist("keep"));

    // The request count is taken here so the local-only steps below can show that they add no
    // request.
    const auto before = service.all_requests().size();
    // An unknown local id with no remote id is no error; "<no row>" shows that no row was created
    // for it.
    expect_null(remove("no-such-row", nullptr));
    EXPECT_EQ(service.all_requests().size(), before);
    EXPECT_EQ(column("no-such-row", "state"), "<no row>");

    // A local id alone removes the files and tombstones the row without any request.
    expect_null(remove("keep", nullptr));
    EXPECT_EQ(service.all_requests().size(), before);
    EXPECT_EQ(column("keep", "state"), "deleted");
    EXPECT_TRUE(files_gone("keep"));
}

TEST_F(RecordingManageTest, DeleteCountsAMissingServiceCopyAsDeletedAndKeepsAllElseOnErrors) {
    sign_in();
    // The service no longer has it: a 404 is the deletion done.
    insert_with_files("r404", "completed", "srv-404");
    expect_null(remove("r404", "srv-404"));
    EXPECT_EQ(column("r404", "state"), "deleted");
    EXPECT_TRUE(files_gone("r404"));

    struct Case {
        ScriptedReply reply;
        AppError::Kind kind;
        std::string text_start;
    };
    const Case cases[] = {
        {ScriptedReply::error(500, "INTERNAL", "kaputt"), AppError::Kind::ApiError,
         "HTTP 500: INTERNAL: kaputt"},
        // A "404" inside another status's message is no 404.
        {ScriptedReply::error(409, "CONFLICT", "recording 404 is locked"), AppError::Kind::ApiError,
         "HTTP 409: CONFLICT: recording 404 is locked"},
        {ScriptedReply::text(502, "Bad Gateway 404"), AppError::Kind::ApiError,
         "HTTP 502: Bad Gateway 404"},
    };
    add_server("srv-1");
    insert_with_files("r1", "completed", "srv-1");
    // One row and one service copy serve every case, which only works because each failure leaves
    // all three untouched.
    for (const auto& c : cases) {
        service.script("DELETE /v1/recordings/{id}", c.reply);
        const auto result = remove("r1", "srv-1");
        const auto* error = app_error(result);
        ASSERT_NE(error, nullptr) << c.text_start;
        EXPECT_EQ(error->kind(), c.kind);
        // Only the start of the text is compared, so anything the error appends after the HTTP
        // status and message is not checked.
        EXPECT_TRUE(error->text().starts_with(c.text_start)) << error->text();
        EXPECT_EQ(column("r1", "state"), "completed");
        EXPECT_TRUE(files_exist("r1"));
        EXPECT_TRUE(service.recording("srv-1"));
    }
    // An api pointed at a port nothing listens on fails while sending; the error text then starts
    // "send: " and nothing local changes.
    const auto unreachable = run(recording_delete(*pool, make_api("https://127.0.0.1:1"), nullptr,
                                                  {{"localId", "r1"}, {"remoteId", "srv-1"}}));
    ASSERT_NE(app_error(unreachable), nullptr);
    EXPECT_TRUE(app_error(unreachable)->text().starts_with("send: "));
    EXPECT_EQ(column("r1", "state"), "completed");
    EXPECT_TRUE(files_exist("r1"));
}

TEST_F(RecordingManageTest, DeleteRefreshesOnceAndStopsOnARefusedSignIn) {
    sign_in();
    add_server("srv-1");
    add_server("srv-2");
    insert_with_files("r1", "completed", "srv-1");
    insert_with_files("r2", "completed", "srv-2");

    // With an expired token the first DELETE is refused, one refresh follows and the DELETE is
    // sent again, giving two DELETE requests and one refresh.
    service.expire_access_tokens();
    expect_null(remove("r1", "srv-1"));
    EXPECT_EQ(service.count("POST /v1/auth/refresh"), 1u);
    EXPECT_EQ(service.count("DELETE /v1/recordings/{id}"), 2u);
    EXPECT_EQ(column("r1", "state"), "deleted");

    service.expire_access_tokens();
    // A refresh refused with 401 ends the command as NotAuthenticated, and the row, its files and
    // the service copy all stay.
    service.script("POST /v1/auth/refresh",
                   ScriptedReply::error(401, "INVALID_REFRESH", "revoked"));
    const auto refused = remove("r2", "srv-2");
    ASSERT_NE(app_error(refused), nullptr);
    EXPECT_EQ(app_error(refused)->kind(), AppError::Kind::NotAuthenticated);
    EXPECT_EQ(column("r2", "state"), "completed");
    EXPECT_TRUE(files_exist("r2"));
    EXPECT_TRUE(service.recording("srv-2"));
}

TEST_F(RecordingManageTest, DeleteSendsAnOddRemoteIdentifierAsOneSegment) {
    sign_in();
    const std::string odd = "a/b?c=d";
    add_server(odd);
    expect_null(remove(nullptr, odd));
    const auto sent = service.requests("DELETE /v1/recordings/{id}").at(0);
    // The id goes out percent-encoded as one path segment: "/" as %2F, "?" as %3F and "=" as %3D.
    EXPECT_EQ(sent.target, "/v1/recordings/a%2Fb%3Fc%3Dd");
    // The fake decoded the segment back to the whole id, so the right service copy was removed.
    EXPECT_FALSE(service.recording(odd));
}

// Every command that puts a service identifier into a path: "." and ".." would name the
// collection or the level above it once a path is normalised.
TEST_F(RecordingManageTest, IdentifiersThatCannotNameARecordingAreRefusedBeforeAnyRequest) {
    // name feeds SCOPED_TRACE, call runs the command with one remote id, and target_suffix is what
    // follows the encoded id in the path.
    struct Command {
        std::string name;
        std::function<CommandResult(const std::string&)> call;
        std::string target_suffix;
    };
    const std::vector<Command> commands = {
        {"recording_delete", [&](const std::string& id) { return remove(nullptr, id); }, ""},
        {"recording_summary",
         [&](const std::string& id) {
             return run(recording_summary(api, {{"remoteId", id}}));
         },
         "/summary"},
        {"recording_update_summary",
         [&](const std::string& id) {
             return run(
                 recording_update_summary(api, {{"remoteId", id}, {"contentMarkdown", "# Neu"}}));
         },
         "/summary"},
        {"recording_ask",
         [&](const std::string& id) {
             return run(recording_ask(
                 api, {{"remoteId", id}, {"question", "Was?"}, {"history", json::array()}}));
         },
         "/ask"},
    };
    sign_in();
    insert_with_files("keep", "completed");
    // Every refused id is tried against every command; all_requests must stay empty throughout, so
    // one request that slips out fails every later check.
    for (const auto& command : commands) {
        for (const auto& [id, text] : test::refused_remote_ids()) {
            SCOPED_TRACE(command.name + " '" + id + "'");
            expect_app_error(command.call(id), AppError::Kind::InvalidInput, text);
            EXPECT_TRUE(service.all_requests().empty());
        }
    }
    // remove(nullptr, id) was tried with each refused id, and the unrelated local row must still
    // be there afterwards.
    EXPECT_EQ(column("keep", "state"), "completed");

    // Three dots name nothing special, yet go out encoded so no path rule can touch them.
    add_server("...");
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        const auto before = service.all_requests().size();
        // The answer is ignored: only the single outgoing request and its target matter here.
        [[maybe_unused]] auto answered = command.call("...");
        const auto sent = service.all_requests();
        ASSERT_EQ(sent.size(), before + 1);
        // Each dot is sent as %2E, so "..." reaches the service as "%2E%2E%2E" followed by the
        // command's own suffix.
        EXPECT_EQ(sent.back().target, "/v1/recordings/%2E%2E%2E" + command.target_suffix);
        // The fake decodes the segment back to "...", so the service sees the id exactly as given.
        EXPECT_EQ(sent.back().id, "...");
    }
}

TEST_F(RecordingManageTest, DeleteLocalKeepsTheServiceCopyAndTheListShowsItUnlinked) {
    sign_in();
    add_server("srv-1");
    insert_with_files("r1", "completed", "srv-1");

    // Local deletion removes the files and tombstones the row but keeps remote_id, and it sends no
    // request at all.
    expect_null(run(recording_delete_local(*pool, nullptr, {{"id", "r1"}})));
    EXPECT_TRUE(files_gone("r1"));
    EXPECT_EQ(column("r1", "state"), "deleted");
    EXPECT_EQ(column("r1", "remote_id"), "srv-1");
    EXPECT_TRUE(service.all_requests().empty());

    // The tombstoned row no longer links to the service item, so the list shows that item keyed by
    // its remote id with localId null.
    const auto listed = run(recordings_list(*pool, api, events, json::object()));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["key"], "srv-1");
    EXPECT_EQ((*listed)[0]["localId"], nullptr);

    expect_app_error(run(recording_delete_local(*pool, nullptr, {{"id", "nope"}})),
                     AppError::Kind::Internal, "recording not found: nope");
}

TEST_F(RecordingManageTest, RetryFollowsTheRowsStateAndConsent) {
    // Consent counts only when its status is exactly "confirmed"; the cases below check missing,
    // "pending" and "Confirmed".
    const std::string confirmed = R"({"consent":{"method":"written","status":"confirmed"}})";
    struct Case {
        std::string state;
        std::optional<std::string> metadata;
        std::string state_after;
        bool queued;
        std::optional<AppError::Kind> refused;
    };
    // Reading the table: failed or encoding with confirmed consent becomes recorded and is queued;
    // without confirmed consent it becomes awaiting_consent and is not queued; completed stays as
    // it is and answers null; recording and deleted are refused as InvalidInput.
    const Case cases[] = {
        {"failed", confirmed, "recorded", true, std::nullopt},
        {"encoding", confirmed, "recorded", true, std::nullopt},
        {"failed", std::nullopt, "awaiting_consent", false, std::nullopt},
        {"failed", R"({"consent":{"status":"pending"}})", "awaiting_consent", false, std::nullopt},
        {"failed", R"({"consent":{"status":"Confirmed"}})", "awaiting_consent", false,
         std::nullopt},
        {"completed", confirmed, "completed", false, std::nullopt},
        {"recording", confirmed, "recording", false, AppError::Kind::InvalidInput},
        {"deleted", confirmed, "deleted", false, AppError::Kind::InvalidInput},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = "r" + std::to_string(++n);
        // Every row starts with an error message, so the check on error_message below shows that
        // retry leaves it in place in each case.
        insert({.id = id, .state = c.state, .error_message = "auth_expired"});
        if (c.metadata) set(id, "metadata_json", *c.metadata);

        const auto result = run(recording_retry_upload(*pool, queue, {{"id", id}}));
        if (c.refused) {
            ASSERT_NE(app_error(result), nullptr) << c.state;
            EXPECT_EQ(app_error(result)->kind(), *c.refused);
            EXPECT_FALSE(app_error(result)->text().empty());
        } else {
            expect_null(result);
        }
        EXPECT_EQ(column(id, "state"), c.state_after) << c.state;
        EXPECT_EQ(column(id, "error_message"), "auth_expired") << c.state;
        // try_receive takes at most one entry, so each case sees only what its own retry queued.
        const auto sent = queue.try_receive();
        EXPECT_EQ(sent.has_value(), c.queued) << c.state << " " << c.metadata.value_or("-");
        if (sent) {
            EXPECT_EQ(*sent, id);
        }
    }
    expect_app_error(run(recording_retry_upload(*pool, queue, {{"id", "nope"}})),
                     AppError::Kind::Internal, "recording not found: nope");
}

TEST_F(RecordingManageTest, RetryIntoAClosedQueueLeavesTheRowRecorded) {
    insert({.id = "r1", .state = "failed"});
    set("r1", "metadata_json", R"({"consent":{"status":"confirmed"}})");
    // With the queue closed, the row is already set to recorded when sending fails, and the
    // command returns the Internal queue error.
    queue.close();
    expect_app_error(run(recording_retry_upload(*pool, queue, {{"id", "r1"}})),
                     AppError::Kind::Internal, "upload queue closed: channel closed");
    EXPECT_EQ(column("r1", "state"), "recorded");
}

}  // namespace
}  // namespace kalmora::commands
