/*
 * Tests consent confirmation, metadata updates and the recorder's hand-on to the upload queue,
 * each run to the end on an rt::Runtime through block_on. Confirming merges the consent, and
 * expectedSpeakers when it is not null, into the row's metadata JSON, sets the state to recorded
 * and queues the id. Deleted rows, unknown ids and a missing consent are refused, and a closed
 * queue still leaves the row in recorded. Metadata edits are taken while a stopped recording waits
 * for consent or upload, and ignored once it is uploading.
 */
#include <gtest/gtest.h>

#include "commands/recording.hpp"
#include "rt/runtime.hpp"
#include "support/recordings_fixture.hpp"

namespace kalmora::commands {
namespace {

using nlohmann::json;

class ConfirmConsentTest : public test::DataFolderTest {
  protected:
    // Runs the command on the fixture's runtime and blocks until it has finished.
    CommandResult confirm(const json& args) {
        return runtime.block_on(recording_confirm_consent(*pool, queue, args));
    }

    // Also sets the title to 'T', so tests can show whether a command changed or kept it.
    void set_metadata(const std::string& id, const char* metadata) {
        ASSERT_TRUE(
            pool->execute("UPDATE recordings SET metadata_json = ?1, title = 'T' WHERE id = ?2",
                          {std::string(metadata), id}));
    }

    rt::Runtime runtime;
    upload::UploadQueue queue = upload::make_upload_queue();
    const json consent = json::parse(R"({"status":"confirmed","method":"verbal_recorded"})");
};

TEST_F(ConfirmConsentTest, KeepsStoredKeysReleasesTheRecordingAndQueuesIt) {
    insert({.id = "r1", .state = "awaiting_consent"});
    set_metadata("r1", R"({"attendees":["A"],"expected_speakers":3,"mandant":"M"})");

    // A null expectedSpeakers keeps the stored expected_speakers of 3 rather than clearing it.
    const auto result =
        confirm({{"id", "r1"}, {"consent", consent}, {"expectedSpeakers", nullptr}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, nullptr);
    // Stored keys are kept and come out in sorted order, with consent added among them.
    EXPECT_EQ(column("r1", "metadata_json"),
              R"({"attendees":["A"],"consent":{"method":"verbal_recorded","status":"confirmed"},)"
              R"("expected_speakers":3,"mandant":"M"})");
    EXPECT_EQ(column("r1", "title"), "T");
    EXPECT_EQ(column("r1", "state"), "recorded");
    // The expected value is spelled out as the nested optional that try_receive returns, holding
    // the row id.
    EXPECT_EQ(queue.try_receive(), std::optional<std::optional<std::string>>("r1"));
}

TEST_F(ConfirmConsentTest, UnreadableMetadataIsReplacedAndAnyConsentValueIsStored) {
    insert({.id = "r1", .state = "awaiting_consent"});
    set_metadata("r1", "{broken");

    // Unparseable metadata is replaced by a new object, and the consent value is stored as given
    // even when it is plain text.
    ASSERT_TRUE(confirm({{"id", "r1"}, {"consent", "ja"}, {"expectedSpeakers", 2}}).has_value());
    EXPECT_EQ(column("r1", "metadata_json"), R"({"consent":"ja","expected_speakers":2})");
}

TEST_F(ConfirmConsentTest, ARecordingDeletedWhileItsDialogWasOpenStaysDeleted) {
    insert({.id = "r1", .state = "deleted"});

    // Confirming a deleted row is InvalidInput: the tombstone stays and nothing reaches the queue.
    const auto refused = confirm({{"id", "r1"}, {"consent", consent}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<AppError>(refused.error()).kind(), AppError::Kind::InvalidInput);
    EXPECT_EQ(column("r1", "state"), "deleted");
    EXPECT_EQ(queue.try_receive(), std::nullopt);
}

TEST_F(ConfirmConsentTest, MetadataForAStoppedRecordingIsTakenUntilItLeavesForTheService) {
    const auto update = [&](const json& args) {
        return runtime.block_on(
            recording_update_metadata(recording::RecorderContext{.db = *pool}, args));
    };
    // The title's spaces are trimmed on storing ("Besprechung"), and the notes replace the stored
    // ones rather than being appended.
    const json typed = {{"title", " Besprechung "}, {"notes", "Zweiter Teil: Frist 15.01."}};
    const struct {
        const char* state;
        bool taken;
    } cases[] = {{"awaiting_consent", true}, {"recorded", true}, {"uploading", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        insert({.id = c.state, .state = c.state});
        set_metadata(c.state, R"({"notes":"Erster Teil."})");
        auto args = typed;
        args["id"] = c.state;
        // Even when the update is not taken, as for "uploading", the command answers null instead
        // of failing.
        const auto result = update(args);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, nullptr);
        EXPECT_EQ(
            column(c.state, "metadata_json"),
            c.taken ? R"({"notes":"Zweiter Teil: Frist 15.01."})" : R"({"notes":"Erster Teil."})");
        EXPECT_EQ(column(c.state, "title"), c.taken ? "Besprechung" : "T");
        EXPECT_EQ(column(c.state, "state"), c.state);
    }
    // Without an id it concerns the running recording, and none runs.
    ASSERT_TRUE(update(typed).has_value());
    EXPECT_EQ(column("uploading", "title"), "T");
}

TEST_F(ConfirmConsentTest, TheRecorderHandsStoppedRecordingsOnToTheUploadQueue) {
    // No row exists for "r1" or "r2" here, and the context's upload_tx is the fixture's queue.
    const auto context = recorder_context(AppState{.data_dir = dir.path(),
                                                   .db = *pool,
                                                   .settings = *pool,
                                                   .api = nullptr,
                                                   .access_token = api::TokenSlot(),
                                                   .refresh_token = api::TokenSlot(),
                                                   .upload_tx = queue});
    ASSERT_TRUE(runtime.block_on(context.hand_on("r1")).has_value());
    EXPECT_EQ(queue.try_receive(), std::optional<std::optional<std::string>>("r1"));
    queue.close();
    // After close, hand_on fails with the same Internal queue error that confirm and retry give.
    const auto closed = runtime.block_on(context.hand_on("r2"));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), AppError::internal("upload queue closed: channel closed"));
}

TEST_F(ConfirmConsentTest, FailuresAndRefusals) {
    const auto missing = confirm({{"id", "nope"}, {"consent", consent}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(std::get<AppError>(missing.error()), AppError::internal("recording not found: nope"));

    // A missing consent key is an ArgumentError whose text names both the key and the command.
    const auto no_consent = confirm({{"id", "r1"}});
    ASSERT_FALSE(no_consent.has_value());
    EXPECT_EQ(std::get<ArgumentError>(no_consent.error()).text,
              "invalid args `consent` for command `recording_confirm_consent`: command "
              "recording_confirm_consent missing required key consent");

    insert({.id = "r2", .state = "awaiting_consent"});
    queue.close();
    const auto closed = confirm({{"id", "r2"}, {"consent", consent}});
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(std::get<AppError>(closed.error()),
              AppError::internal("upload queue closed: channel closed"));
    // Even with the queue closed, the row has already moved to recorded.
    EXPECT_EQ(column("r2", "state"), "recorded");
}

}  // namespace
}  // namespace kalmora::commands
