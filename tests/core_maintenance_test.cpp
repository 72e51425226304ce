/*
 * Tests the start-up maintenance routines over recordings rows and their files in a temporary data
 * folder. These cover recovery of rows left in the recording state, pruning of local audio and
 * tombstones by retention days, and the orphan-file sweep. They also cover the return of consent
 * refusals to awaiting consent and requeueing of uploads stopped by an expired sign-in. Rows are
 * inserted with times as offsets from now, files are written beside them, and each routine runs
 * once. Outcomes are read back through column() as text, with "<null>" and "<no row>" for missing
 * values. A LogRecorder made before each run captures the structured events whose names, levels,
 * fields and order are checked.
 */
#include <array>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "core/maintenance.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/recordings_fixture.hpp"

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using test::DataFolderTest;
using test::LogRecorder;

class MaintenanceTest : public DataFolderTest {};

// A recording file as a killed writer leaves it: sizes of 0 in the header (never refreshed) and
// half a frame at the end.
void write_interrupted_wav(const fs::path& path, std::uint16_t channels, std::size_t frames) {
    {
        // The inner scope closes the writer, so its finalised file is complete before it is
        // reopened for patching.
        auto writer = audio::WavWriter::create(path, {16'000, channels});
        ASSERT_TRUE(writer);
        // Every sample has the same nonzero value. 40000 stereo frames of 16-bit samples make
        // 40000 × 2 × 2 = 160000 data bytes.
        const std::vector<std::int16_t> samples(frames * channels, 1234);
        ASSERT_TRUE(writer->write_frames(samples));
        ASSERT_TRUE(writer->finalize());
    }
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::array<char, 4> zero{};
    // In the 44-byte header, offset 4 holds the RIFF size and offset 40 the data size. Zeroing
    // both matches a writer that never updated them.
    file.seekp(4);
    file.write(zero.data(), 4);
    file.seekp(40);
    file.write(zero.data(), 4);
    file.seekp(0, std::ios::end);
    // One stray byte is less than a whole stereo frame, so recovery has to drop it.
    file.put('\x01');
}

// Rows start at different times so the order of log events can be checked; "finished" is already
// recorded and must stay untouched.
TEST_F(MaintenanceTest, InterruptedRecordingsAreKeptUnlessTheirFileIsGone) {
    insert({.id = "full", .state = "recording", .started_offset = "-2 hours"});
    write_interrupted_wav(wav_path("full"), 2, 40'000);
    insert({.id = "not-a-wav", .state = "recording", .started_offset = "-90 minutes"});
    // One byte more than a header, but not readable as one.
    write_file(wav_path("not-a-wav"), audio::kWavHeaderBytes + 1);
    // Killed before its first samples, with the header written, partly written, or not at all.
    insert({.id = "header-only", .state = "recording", .started_offset = "-3 hours"});
    write_interrupted_wav(wav_path("header-only"), 2, 0);
    write_file(recordings_dir() / "header-only.ogg", 5000);
    insert({.id = "part-header", .state = "recording", .started_offset = "-170 minutes"});
    // Exactly the header's size with no samples, which counts as empty like the zero-byte file.
    write_file(wav_path("part-header"), audio::kWavHeaderBytes);
    insert({.id = "empty-file", .state = "recording", .started_offset = "-160 minutes"});
    write_file(wav_path("empty-file"), 0);
    insert({.id = "no-file", .state = "recording", .started_offset = "-1 hours"});
    insert({.id = "finished", .state = "recorded"});

    LogRecorder log;
    maintenance::recover_interrupted_recordings(*pool).join();

    // Everything that reached the file counts: 2.5 s of stereo, the half frame cut off.
    EXPECT_EQ(column("full", "state"), "recorded");
    EXPECT_EQ(column("full", "ended_at"), "<null>");
    // 40000 frames at 16000 Hz are 2.5 s, stored as 2.
    EXPECT_EQ(column("full", "duration_seconds"), "2");
    // 160000 bytes of data, the stray byte excluded. The file size of 44 + 160000 below shows the
    // file was cut and its header rewritten.
    EXPECT_EQ(column("full", "audio_size_bytes"), "160000");
    auto read = audio::read_wav(wav_path("full"));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->frames(), 40'000u);
    EXPECT_EQ(fs::file_size(wav_path("full")), 44u + 160'000u);
    // A file whose header cannot be read, with more bytes than a header, is kept as it is.
    EXPECT_EQ(column("not-a-wav", "state"), "recorded");
    for (const auto* field : {"ended_at", "duration_seconds", "audio_size_bytes"}) {
        EXPECT_EQ(column("not-a-wav", field), "<null>") << field;
    }
    EXPECT_EQ(fs::file_size(wav_path("not-a-wav")), audio::kWavHeaderBytes + 1);
    // The unreadable file still becomes recorded, but one WARN event names it.
    const auto unrepaired = log.named("recording.header_repair_failed");
    ASSERT_EQ(unrepaired.size(), 1u);
    EXPECT_EQ(unrepaired[0]["fields"]["recording_id"], "not-a-wav");
    EXPECT_EQ(unrepaired[0]["level"], "WARN");

    // A recording that began but holds no audio stays in the list, saying so.
    for (const auto* id : {"header-only", "part-header", "empty-file"}) {
        EXPECT_EQ(column(id, "state"), "failed") << id;
        EXPECT_EQ(column(id, "duration_seconds"), "0") << id;
        EXPECT_EQ(column(id, "audio_size_bytes"), "0") << id;
        EXPECT_EQ(column(id, "error_message"),
                  "Die Aufnahme wurde beendet, bevor Ton aufgezeichnet war.")
            << id;
        EXPECT_EQ(column(id, "local_path"), wav_path(id).string()) << id;
        EXPECT_TRUE(fs::exists(wav_path(id))) << id;
    }
    EXPECT_TRUE(fs::exists(recordings_dir() / "header-only.ogg"));
    // A row with no file at all is marked deleted and its path cleared.
    EXPECT_EQ(column("no-file", "state"), "deleted");
    EXPECT_EQ(column("no-file", "local_path"), "");
    EXPECT_EQ(column("finished", "state"), "recorded");

    // Oldest first.
    const auto empty = log.named("recording.recovered_empty");
    // Three events in started-at order, oldest first.
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty[0]["fields"]["recording_id"], "header-only");
    EXPECT_EQ(empty[1]["fields"]["recording_id"], "part-header");
    EXPECT_EQ(empty[2]["fields"]["recording_id"], "empty-file");
    EXPECT_EQ(empty[0]["level"], "WARN");
    const auto discarded = log.named("recording.discarded_empty");
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(discarded[0]["fields"]["recording_id"], "no-file");
    const auto recovered = log.named("recording.recovered");
    ASSERT_EQ(recovered.size(), 2u);
    EXPECT_EQ(recovered[0]["fields"]["recording_id"], "full");
    EXPECT_EQ(recovered[1]["fields"]["recording_id"], "not-a-wav");
}

// The trigger makes the database abort any update of "older". Recovery logs that row's failure
// with the database error text and still recovers "newer".
TEST_F(MaintenanceTest, AFailingRecoveryDoesNotStopTheNextRow) {
    insert({.id = "older", .state = "recording", .started_offset = "-2 hours"});
    write_file(wav_path("older"), 4096);
    insert({.id = "newer", .state = "recording", .started_offset = "-1 hours"});
    write_file(wav_path("newer"), 4096);
    ASSERT_TRUE(
        pool->execute("CREATE TRIGGER refuse BEFORE UPDATE ON recordings WHEN OLD.id = 'older' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));

    LogRecorder log;
    maintenance::recover_interrupted_recordings(*pool).join();

    EXPECT_EQ(column("older", "state"), "recording");
    EXPECT_EQ(column("newer", "state"), "recorded");
    const auto failed = log.named("recording.recover_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["fields"]["recording_id"], "older");
    EXPECT_NE(failed[0]["fields"]["error"].get<std::string>().find("Database error: "),
              std::string::npos);
}

// A row and whether a 7-day prune should delete it.
struct PruneCase {
    test::RowSpec row;
    bool pruned;
};

// With 7 days, a completed row with no remote id and failed rows older than 7 × 24 = 168 hours are
// pruned (169 hours yes, 167 no). A remote id, the recorded state or an auth_expired error keep
// the row, and the single log event counts 2.
TEST_F(MaintenanceTest, LocalRecordingsArePrunedAfterTheRetentionPeriod) {
    const PruneCase cases[] = {
        {{.id = "completed-8d", .state = "completed", .started_offset = "-8 days"}, true},
        {{.id = "uploaded-8d",
          .state = "completed",
          .started_offset = "-8 days",
          .remote_id = "r1"},
         false},
        {{.id = "recorded-8d", .state = "recorded", .started_offset = "-8 days"}, false},
        {{.id = "failed-7d1h",
          .state = "failed",
          .started_offset = "-169 hours",
          .error_message = "HTTP 400: x"},
         true},
        {{.id = "failed-6d23h", .state = "failed", .started_offset = "-167 hours"}, false},
        // Waiting for the next sign-in: never left the machine, so never pruned.
        {{.id = "auth-expired-30d",
          .state = "failed",
          .started_offset = "-30 days",
          .error_message = "auth_expired"},
         false},
    };
    for (const auto& c : cases) {
        insert(c.row);
        write_file(wav_path(c.row.id), 2048);
    }

    LogRecorder log;
    // A retention of 0 prunes nothing, so 0 means no limit rather than everything.
    maintenance::prune_local_recordings(*pool, 0);
    for (const auto& c : cases) EXPECT_NE(column(c.row.id, "state"), "deleted") << c.row.id;

    maintenance::prune_local_recordings(*pool, 7);
    for (const auto& c : cases) {
        EXPECT_EQ(column(c.row.id, "state") == "deleted", c.pruned) << c.row.id;
        EXPECT_EQ(fs::exists(wav_path(c.row.id)), !c.pruned) << c.row.id;
    }
    const auto pruned = log.named("recording.local_pruned");
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0]["fields"]["pruned"], 2);
    EXPECT_EQ(pruned[0]["fields"]["retention_days"], 7);
}

// Only deleted rows whose updated_at is older than 7 days are removed; a live row of any age
// stays, and 0 again purges nothing.
TEST_F(MaintenanceTest, TombstonesArePurgedAfterTheRetentionPeriod) {
    insert({.id = "old", .state = "deleted", .updated_offset = "-8 days"});
    insert({.id = "recent", .state = "deleted", .updated_offset = "-6 days"});
    insert({.id = "live", .state = "completed", .updated_offset = "-30 days"});

    LogRecorder log;
    maintenance::purge_tombstones(*pool, 0);
    EXPECT_EQ(column("old", "state"), "deleted");

    maintenance::purge_tombstones(*pool, 7);
    EXPECT_EQ(column("old", "state"), "<no row>");
    EXPECT_EQ(column("recent", "state"), "deleted");
    EXPECT_EQ(column("live", "state"), "completed");
    ASSERT_EQ(log.count("recording.tombstones_purged"), 1u);
    EXPECT_EQ(log.named("recording.tombstones_purged")[0]["fields"]["purged"], 1);
}

TEST_F(MaintenanceTest, RetentionOfManyDaysNeverPrunesEverything) {
    insert({.id = "completed", .state = "completed", .started_offset = "-8 days"});
    insert({.id = "tombstone", .state = "deleted", .updated_offset = "-8 days"});
    // 4294967295 is the largest 32-bit unsigned value. Taking that many days from now must not
    // wrap into a cutoff that makes every row old.
    maintenance::prune_local_recordings(*pool, 4294967295u);
    maintenance::purge_tombstones(*pool, 4294967295u);
    EXPECT_EQ(column("completed", "state"), "completed");
    EXPECT_EQ(column("tombstone", "state"), "deleted");
}

// Rows still protect their files when the folder is reached through a symbolic link, including the
// .ogg beside a live wav. Files with no row, or of a deleted row, are removed: two in all.
TEST_F(MaintenanceTest, OrphanSweepKeepsFilesOfLiveRowsEvenThroughAnotherPath) {
    insert({.id = "live", .state = "recorded"});
    write_file(wav_path("live"), 2048);
    write_file(recordings_dir() / "live.ogg", 100);
    write_file(wav_path("orphan"), 2048);
    insert({.id = "gone", .state = "deleted"});
    write_file(wav_path("gone"), 2048);

    // The same data folder reached through a symbolic link.
    const auto alias = dir.path().parent_path() / (dir.path().filename().string() + "-alias");
    fs::create_directory_symlink(dir.path(), alias);
    LogRecorder log;
    maintenance::run_orphan_sweep(*pool, alias);
    // The alias is removed right after the sweep, so later checks see only the real folder.
    fs::remove(alias);

    EXPECT_TRUE(fs::exists(wav_path("live")));
    EXPECT_TRUE(fs::exists(recordings_dir() / "live.ogg"));
    EXPECT_FALSE(fs::exists(wav_path("orphan")));
    EXPECT_FALSE(fs::exists(wav_path("gone")));
    ASSERT_EQ(log.count("recording.orphan_files_swept"), 1u);
    EXPECT_EQ(log.named("recording.orphan_files_swept")[0]["fields"]["removed"], 2);
}

// Only the row failed with the 403 consent_required error moves back to awaiting_consent, with its
// message cleared and updated_at unchanged. The HTTP 500 failure stays failed.
TEST_F(MaintenanceTest, ConsentRefusalsReturnToAwaitingConsentWithoutTouchingUpdatedAt) {
    insert({.id = "refused",
            .state = "failed",
            .error_message = "HTTP 403: consent_required: missing",
            .updated_offset = "-2 days"});
    insert({.id = "other", .state = "failed", .error_message = "HTTP 500: boom"});
    const auto updated_before = column("refused", "updated_at");

    LogRecorder log;
    maintenance::normalize_consent_failures(*pool);

    EXPECT_EQ(column("refused", "state"), "awaiting_consent");
    EXPECT_EQ(column("refused", "error_message"), "<null>");
    EXPECT_EQ(column("refused", "updated_at"), updated_before);
    EXPECT_EQ(column("other", "state"), "failed");
    ASSERT_EQ(log.count("recording.consent_failures_normalized"), 1u);
    EXPECT_EQ(log.named("recording.consent_failures_normalized")[0]["fields"]["converted"], 1);
}

// Only rows whose error is exactly auth_expired and that have no remote id go back to recorded and
// into the queue; "auth_expired twice" shows the match is exact. Entries are sorted before the
// comparison.
TEST_F(MaintenanceTest, AuthExpiredUploadsAreQueuedAgainInOrder) {
    insert({.id = "a", .state = "failed", .error_message = "auth_expired"});
    insert({.id = "b", .state = "failed", .error_message = "auth_expired"});
    insert(
        {.id = "uploaded", .state = "failed", .remote_id = "r", .error_message = "auth_expired"});
    insert({.id = "longer", .state = "failed", .error_message = "auth_expired twice"});

    rt::Runtime runtime;
    auto queue = upload::make_upload_queue();
    LogRecorder log;
    runtime.block_on(maintenance::requeue_auth_expired_uploads(*pool, queue));

    std::vector<std::string> queued;
    while (auto entry = queue.try_receive()) queued.push_back(entry->value_or("<stop>"));
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(column("a", "state"), "recorded");
    EXPECT_EQ(column("a", "error_message"), "<null>");
    EXPECT_EQ(column("uploaded", "state"), "failed");
    EXPECT_EQ(column("longer", "state"), "failed");
    // One event per requeued row.
    EXPECT_EQ(log.count("startup.requeue_auth_stranded"), 2u);
}

// The queue is closed before the run, so each row's failed send is logged separately. The row is
// still set to recorded, so the state change does not depend on the queue accepting it.
TEST_F(MaintenanceTest, AClosedQueueIsLoggedForEachRecording) {
    insert({.id = "a", .state = "failed", .error_message = "auth_expired"});
    insert({.id = "b", .state = "failed", .error_message = "auth_expired"});
    rt::Runtime runtime;
    auto queue = upload::make_upload_queue();
    queue.close();

    LogRecorder log;
    runtime.block_on(maintenance::requeue_auth_expired_uploads(*pool, queue));

    const auto failed = log.named("startup.requeue_enqueue_failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0]["fields"]["error"], "Internal error: upload queue closed: channel closed");
    EXPECT_EQ(column("a", "state"), "recorded");
}

}  // namespace
}  // namespace kalmora
