/*
 * Tests how recording rows are stored and read back: each test opens a fresh database in its own
 * temporary directory, writes rows through raw SQL with every column set, then reads them through
 * the recordings functions or as raw column text. The checks cover decoding of every field, the
 * JSON form, the ten state texts, which states each guarded update may change, tombstoning, upload
 * listing and decoding errors. `insert`, `row_in`, `get` and `column_text` in the fixture share
 * the one `pool_` opened in `SetUp`, so every helper call depends on `SetUp` having succeeded
 * first.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/recordings.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::db {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a UTC Timestamp from calendar parts: the day's midnight plus the hours, minutes, seconds
// and fraction. For example, 9h, 30min, 15s and 250ms add 34215.25 seconds to that midnight.
Timestamp utc(int y, unsigned mo, unsigned d, hours h, minutes m, seconds s,
              nanoseconds fraction = 0ns) {
    return Timestamp{sys_days{year{y} / month{mo} / day{d}}} + h + m + s + fraction;
}

// Every column given, so each field of the decoded row has a known value.
struct Insert {
    std::string id = "0197a1b2-0000-7000-8000-000000000001";
    // A Param holds either a value or nullptr; nullptr is the NULL case and decodes to an empty
    // optional.
    Param remote_id = std::string("rem-1");
    Param title = std::string("Quartalsgespräch");
    // Stored with milliseconds and an explicit +00:00 offset, while `created_at` below uses the
    // space-separated form with no offset; both forms must decode, which `expected_full_row`
    // relies on.
    std::string started_at = "2026-06-01T09:30:15.250+00:00";
    Param ended_at = std::string("2026-06-01T10:00:00+00:00");
    Param duration_seconds = std::int64_t{1785};
    std::string local_path = "/data/recordings/0197a1b2-0000-7000-8000-000000000001.wav";
    std::string state = "uploaded";
    Param error_message = nullptr;
    std::int64_t upload_progress_percent = 0;
    Param audio_size_bytes = std::int64_t{57'120'044};
    Param metadata_json = std::string(R"({"attendees":["Anna","Ben"],"consent":true})");
    std::string created_at = "2026-06-01 09:30:15";
    std::string updated_at = "2026-06-01 10:00:01";
};

// Each test gets its own directory and database file, so rows inserted by one test never show up
// in another.
class RecordingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_database(dir_ / "kalmora.db");
        // A failed ASSERT in SetUp stops the test before its body runs, so no helper ever uses an
        // unopened pool.
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        pool_ = std::move(*opened);
    }

    // Binds the fields positionally to ?1..?14, so the brace list must keep the column order of
    // the INSERT. The ASSERT returns only from this helper, not from the calling test, which keeps
    // running after a failed insert.
    void insert(const Insert& row) {
        const auto done = pool_.execute(
            "INSERT INTO recordings (id, remote_id, title, started_at, ended_at, duration_seconds, "
            "local_path, state, error_message, upload_progress_percent, audio_size_bytes, "
            "metadata_json, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
            {row.id, row.remote_id, row.title, row.started_at, row.ended_at, row.duration_seconds,
             row.local_path, row.state, row.error_message, row.upload_progress_percent,
             row.audio_size_bytes, row.metadata_json, row.created_at, row.updated_at});
        ASSERT_TRUE(done.has_value()) << done.error().display();
    }

    // Keeps the defaults of Insert but clears remote_id and derives local_path from the id, e.g.
    // id "bare" gives "/data/recordings/bare.wav", so rows made this way have distinct paths and
    // no remote identifier.
    Insert row_in(std::string id, std::string state) {
        Insert row;
        row.id = std::move(id);
        row.remote_id = nullptr;
        row.state = std::move(state);
        row.local_path = "/data/recordings/" + row.id + ".wav";
        return row;
    }

    // get_recording answers a Result holding an optional row; both layers must hold a value. On
    // either failure the expectations record it and a default RecordingRow is returned so the test
    // can keep comparing.
    RecordingRow get(const std::string& id) {
        auto row = get_recording(pool_, id);
        EXPECT_TRUE(row.has_value()) << row.error().display();
        EXPECT_TRUE(row.has_value() && row->has_value()) << id;
        return row && *row ? **row : RecordingRow{};
    }

    // Reads the stored value without decoding it. The column is spliced into the SQL, so it may be
    // an expression such as typeof(started_at). A NULL reads as "<NULL>", and anything but exactly
    // one row as "<missing>".
    std::string column_text(const std::string& id, std::string_view column) {
        const auto rows = pool_.fetch_all(
            "SELECT " + std::string(column) + " AS c FROM recordings WHERE id = ?1", {id});
        EXPECT_TRUE(rows.has_value() && rows->size() == 1);
        return rows && rows->size() == 1
                   ? rows->front().optional_text("c").value().value_or("<NULL>")
                   : "<missing>";
    }

    // Declared before pool_, so the directory exists before the pool is built and outlives it on
    // destruction.
    test::TempDir dir_;
    Pool pool_;
};

// Whether a read or update succeeded, whatever it answered.
template <typename T>
Result<void> succeeded(const Result<T>& result) {
    // Keeps only the error and drops the answer, so functions answering bool and those answering
    // nothing fit the same Result<void> shape used in the tables below.
    if (!result) return std::unexpected(result.error());
    return {};
}

// The decoded form of Insert{}: ".250+00:00" becomes 250ms past the second, "uploaded" becomes
// RecordingState::Uploaded and the NULL error_message becomes nullopt.
RecordingRow expected_full_row() {
    RecordingRow row;
    row.id = "0197a1b2-0000-7000-8000-000000000001";
    row.remote_id = "rem-1";
    row.title = "Quartalsgespräch";
    row.started_at = utc(2026, 6, 1, 9h, 30min, 15s, 250ms);
    row.ended_at = utc(2026, 6, 1, 10h, 0min, 0s);
    row.duration_seconds = 1785;
    row.local_path = "/data/recordings/0197a1b2-0000-7000-8000-000000000001.wav";
    row.state = RecordingState::Uploaded;
    row.error_message = std::nullopt;
    row.upload_progress_percent = 0;
    row.audio_size_bytes = 57'120'044;
    row.metadata_json = R"({"attendees":["Anna","Ben"],"consent":true})";
    row.created_at = utc(2026, 6, 1, 9h, 30min, 15s);
    row.updated_at = utc(2026, 6, 1, 10h, 0min, 1s);
    return row;
}

// An unknown id is not an error: the read succeeds and holds an empty optional.
TEST_F(RecordingsTest, GetReturnsAllFieldsOrNothing) {
    insert(Insert{});
    EXPECT_EQ(get("0197a1b2-0000-7000-8000-000000000001"), expected_full_row());

    const auto missing = get_recording(pool_, "no-such-id");
    ASSERT_TRUE(missing.has_value()) << missing.error().display();
    EXPECT_FALSE(missing->has_value());
}

// Keys are camelCase in column order; timestamps are written in UTC with Z and show milliseconds
// only when nonzero (createdAt has none). metadataJson is a string containing the JSON text, not a
// nested object.
TEST_F(RecordingsTest, JsonFormHasCamelCaseKeysInColumnOrder) {
    insert(Insert{});
    EXPECT_EQ(get("0197a1b2-0000-7000-8000-000000000001").to_json().dump(),
              R"({"id":"0197a1b2-0000-7000-8000-000000000001","remoteId":"rem-1",)"
              R"("title":"Quartalsgespräch","startedAt":"2026-06-01T09:30:15.250Z",)"
              R"("endedAt":"2026-06-01T10:00:00Z","durationSeconds":1785,)"
              R"("localPath":"/data/recordings/0197a1b2-0000-7000-8000-000000000001.wav",)"
              R"("state":"uploaded","errorMessage":null,"uploadProgressPercent":0,)"
              R"("audioSizeBytes":57120044,)"
              R"("metadataJson":"{\"attendees\":[\"Anna\",\"Ben\"],\"consent\":true}",)"
              R"("createdAt":"2026-06-01T09:30:15Z","updatedAt":"2026-06-01T10:00:01Z"})");

    // A row with every nullable column NULL still lists those keys, each with a null value rather
    // than being left out.
    auto bare = row_in("bare", "recording");
    bare.title = nullptr;
    bare.ended_at = nullptr;
    bare.duration_seconds = nullptr;
    bare.audio_size_bytes = nullptr;
    bare.metadata_json = nullptr;
    bare.error_message = std::string("auth_expired");
    insert(bare);
    const auto json = get("bare").to_json();
    for (const char* key :
         {"remoteId", "title", "endedAt", "durationSeconds", "audioSizeBytes", "metadataJson"}) {
        EXPECT_TRUE(json.at(key).is_null()) << key;
    }
    EXPECT_EQ(json.at("errorMessage"), "auth_expired");
    // Fourteen keys, one per column shown above; remoteBaseUrl is not among them.
    EXPECT_EQ(json.size(), 14u);
}

// Five stored forms must decode to the same instant. For example "11:30:15.5+02:00" minus two
// hours is 09:30:15.500Z, and "23:30:15.000001-10:00" plus ten hours crosses midnight into the
// next day at 09:30:15.000001Z. The JSON shows three fraction digits for whole milliseconds and
// six for microseconds.
TEST_F(RecordingsTest, TimestampsDecodeFromEveryStoredForm) {
    struct Case {
        const char* stored;
        Timestamp expected;
        const char* json;
    };
    const Case cases[] = {
        {"2026-06-01 09:30:15", utc(2026, 6, 1, 9h, 30min, 15s), "2026-06-01T09:30:15Z"},
        {"2026-06-01T09:30:15+00:00", utc(2026, 6, 1, 9h, 30min, 15s), "2026-06-01T09:30:15Z"},
        {"2026-06-01T11:30:15.5+02:00", utc(2026, 6, 1, 9h, 30min, 15s, 500ms),
         "2026-06-01T09:30:15.500Z"},
        {"2026-06-01T09:30Z", utc(2026, 6, 1, 9h, 30min, 0s), "2026-06-01T09:30:00Z"},
        {"2026-05-31 23:30:15.000001-10:00", utc(2026, 6, 1, 9h, 30min, 15s, 1us),
         "2026-06-01T09:30:15.000001Z"},
    };
    // Numbers the ids t1..t5 so each case gets its own row.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto row = row_in("t" + std::to_string(++n), "recorded");
        row.started_at = c.stored;
        insert(row);
        const auto decoded = get(row.id);
        EXPECT_EQ(decoded.started_at, c.expected);
        EXPECT_EQ(decoded.to_json().at("startedAt"), c.json);
    }
}

// format_rfc3339 with UtcSuffix::Offset writes "+00:00" instead of Z and adds ".250" only when
// there is a fraction; typeof confirms the value is stored as text, and reading it back gives the
// same Timestamp.
TEST_F(RecordingsTest, StartTimesAreStoredInTheApplicationsForm) {
    const struct {
        Timestamp at;
        const char* stored;
    } cases[] = {
        {utc(2026, 6, 1, 9h, 30min, 15s), "2026-06-01T09:30:15+00:00"},
        {utc(2026, 6, 1, 9h, 30min, 15s, 250ms), "2026-06-01T09:30:15.250+00:00"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto row = row_in("s" + std::to_string(++n), "recording");
        row.started_at = format_rfc3339(c.at, UtcSuffix::Offset);
        insert(row);
        EXPECT_EQ(column_text(row.id, "started_at"), c.stored);
        EXPECT_EQ(column_text(row.id, "typeof(started_at)"), "text");
        EXPECT_EQ(get(row.id).started_at, c.at);
    }
}

// Walks one row through all ten states. updated_at is pushed back before each call, so EXPECT_GT
// proves set_recording_state refreshes it. The texts are lowercase with underscores, and parsing
// is exact: "Recorded" and "paused" are both rejected.
TEST_F(RecordingsTest, SetStateWritesTheTenTexts) {
    const struct {
        RecordingState state;
        const char* text;
    } cases[] = {
        {RecordingState::Recording, "recording"},
        {RecordingState::Recorded, "recorded"},
        {RecordingState::AwaitingConsent, "awaiting_consent"},
        {RecordingState::Encoding, "encoding"},
        {RecordingState::Uploading, "uploading"},
        {RecordingState::Uploaded, "uploaded"},
        {RecordingState::Processing, "processing"},
        {RecordingState::Completed, "completed"},
        {RecordingState::Failed, "failed"},
        {RecordingState::Deleted, "deleted"},
    };
    // Fails as soon as kAllRecordingStates gains a state this table does not list.
    ASSERT_EQ(std::size(cases), kAllRecordingStates.size());
    insert(row_in("r", "recording"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No WHERE clause is needed: "r" is the only row in this test's database.
        ASSERT_TRUE(pool_.execute("UPDATE recordings SET updated_at = '2000-01-01 00:00:00'"));
        const auto done = set_recording_state(pool_, "r", c.state);
        ASSERT_TRUE(done.has_value()) << done.error().display();
        EXPECT_EQ(column_text("r", "state"), c.text);
        const auto row = get("r");
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.to_json().at("state"), c.text);
        EXPECT_GT(row.updated_at, utc(2000, 1, 1, 0h, 0min, 0s));
        EXPECT_EQ(to_text(c.state), c.text);
        EXPECT_EQ(recording_state_from_text(c.text), c.state);
    }
    EXPECT_EQ(recording_state_from_text("Recorded"), std::nullopt);
    EXPECT_EQ(recording_state_from_text("paused"), std::nullopt);
}

// Tombstoning sets the state to deleted, empties local_path to "" (not NULL) and clears title,
// metadata_json and error_message; remote_id, times, duration, size and progress 40 are kept.
// updated_at is refreshed to an unknown time, so it is copied from the actual row once it is shown
// to have advanced.
TEST_F(RecordingsTest, TombstoneClearsOnlyThePersonalColumns) {
    auto original = Insert{};
    original.error_message = std::string("HTTP 500: boom");
    original.upload_progress_percent = 40;
    original.updated_at = "2000-01-01 00:00:00";
    insert(original);
    ASSERT_TRUE(tombstone_recording(pool_, original.id).has_value());

    auto expected = expected_full_row();
    expected.state = RecordingState::Deleted;
    expected.local_path = "";
    expected.title = std::nullopt;
    expected.metadata_json = std::nullopt;
    expected.error_message = std::nullopt;
    expected.upload_progress_percent = 40;
    auto actual = get(original.id);
    EXPECT_GT(actual.updated_at, utc(2000, 1, 1, 0h, 0min, 0s));
    expected.updated_at = actual.updated_at;
    EXPECT_EQ(actual, expected);
}

// Each call writes both title and metadata_json; nullopt writes NULL instead of keeping the
// earlier value. The answer is true when the row was changed.
TEST_F(RecordingsTest, UpdateMetadataOverwritesBothValues) {
    Insert original = row_in("m", "recorded");
    original.updated_at = "2000-01-01 00:00:00";
    insert(original);
    const std::string id = original.id;
    ASSERT_EQ(update_unsent_recording_metadata(pool_, id, "Neuer Titel", R"({"notes":"kurz"})"),
              true);
    EXPECT_EQ(get(id).title, "Neuer Titel");
    EXPECT_EQ(get(id).metadata_json, R"({"notes":"kurz"})");

    ASSERT_EQ(update_unsent_recording_metadata(pool_, id, std::nullopt, R"({})"), true);
    auto row = get(id);
    EXPECT_EQ(row.title, std::nullopt);
    EXPECT_EQ(row.metadata_json, "{}");
    EXPECT_GT(row.updated_at, utc(2000, 1, 1, 0h, 0min, 0s));

    ASSERT_EQ(update_unsent_recording_metadata(pool_, id, "T", std::nullopt), true);
    EXPECT_EQ(get(id).metadata_json, std::nullopt);
}

// For an unknown id, set_recording_state answers false rather than an error, tombstoning succeeds,
// and the one real row stays exactly as inserted.
TEST_F(RecordingsTest, UpdatesOfAnUnknownIdSucceedAndChangeNothing) {
    insert(Insert{});
    EXPECT_EQ(set_recording_state(pool_, "ghost", RecordingState::Failed), false);
    const auto tombstoned = tombstone_recording(pool_, "ghost");
    EXPECT_TRUE(tombstoned.has_value()) << tombstoned.error().display();
    EXPECT_EQ(get(Insert{}.id), expected_full_row());
    EXPECT_FALSE(get_recording(pool_, "ghost")->has_value());
}

// Metadata is accepted only from Recording through Encoding and never changes the state. Consent
// is accepted in every state except Deleted, always moves the row to "recorded" and writes
// metadata_json. A separate row per state and update keeps the two updates from seeing each
// other's changes.
TEST_F(RecordingsTest, LateMetadataAndConsentChangeOnlyTheRowsTheyMayChange) {
    const struct {
        RecordingState state;
        bool metadata_taken;
        bool consent_taken;
    } cases[] = {
        {RecordingState::Recording, true, true},       {RecordingState::Recorded, true, true},
        {RecordingState::AwaitingConsent, true, true}, {RecordingState::Encoding, true, true},
        {RecordingState::Uploading, false, true},      {RecordingState::Uploaded, false, true},
        {RecordingState::Processing, false, true},     {RecordingState::Completed, false, true},
        {RecordingState::Failed, false, true},         {RecordingState::Deleted, false, false},
    };
    ASSERT_EQ(std::size(cases), kAllRecordingStates.size());
    for (const auto& c : cases) {
        const std::string state(to_text(c.state));
        SCOPED_TRACE(state);
        insert(row_in("m-" + state, state));
        const auto updated =
            update_unsent_recording_metadata(pool_, "m-" + state, "Spät", R"({"notes":"spät"})");
        ASSERT_TRUE(updated.has_value()) << updated.error().display();
        EXPECT_EQ(*updated, c.metadata_taken);
        EXPECT_EQ(column_text("m-" + state, "title") == "Spät", c.metadata_taken);
        EXPECT_EQ(column_text("m-" + state, "state"), state);

        insert(row_in("c-" + state, state));
        const auto stored = store_recording_consent(pool_, "c-" + state, R"({"consent":{}})");
        ASSERT_TRUE(stored.has_value()) << stored.error().display();
        EXPECT_EQ(*stored, c.consent_taken);
        EXPECT_EQ(column_text("c-" + state, "state"), c.consent_taken ? "recorded" : state);
        EXPECT_EQ(column_text("c-" + state, "metadata_json") == R"({"consent":{}})",
                  c.consent_taken);
    }
    // Both answer false, not an error, when no row has the id.
    EXPECT_EQ(update_unsent_recording_metadata(pool_, "ghost", "t", "{}"), false);
    EXPECT_EQ(store_recording_consent(pool_, "ghost", "{}"), false);
}

// Every single-row update must leave a tombstoned row exactly as it was, down to updated_at.
TEST_F(RecordingsTest, UpdatesOfOneRowLeaveATombstoneAsItIs) {
    const struct {
        const char* what;
        std::function<Result<void>(const Pool&, const std::string&)> update;
    } cases[] = {
        {"set state",
         [](const Pool& p, const std::string& id) {
             return succeeded(set_recording_state(p, id, RecordingState::AwaitingConsent));
         }},
        {"store end",
         [](const Pool& p, const std::string& id) {
             return store_recording_end(p, id, utc(2026, 6, 1, 11h, 0min, 0s), 60, 1'920'000);
         }},
        {"store recovered",
         [](const Pool& p, const std::string& id) {
             return store_recovered_recording(p, id, 60, 1'920'000);
         }},
        {"set remote id",
         [](const Pool& p, const std::string& id) {
             return succeeded(set_recording_remote_id(p, id, "rem-" + id, "https://a.example"));
         }},
        {"mark failed",
         [](const Pool& p, const std::string& id) {
             return succeeded(mark_recording_failed(p, id, "grund"));
         }},
        {"unsent metadata",
         [](const Pool& p, const std::string& id) {
             return succeeded(update_unsent_recording_metadata(p, id, "Spät", "{}"));
         }},
        {"consent",
         [](const Pool& p, const std::string& id) {
             return succeeded(store_recording_consent(p, id, R"({"consent":{}})"));
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same update on a live row changes it: the tombstone's case is no empty statement.
        for (const bool deleted : {false, true}) {
            // The counter gives every case and variant a fresh row, u1 to u14.
            auto row = row_in("u" + std::to_string(++n), "recorded");
            row.updated_at = "2000-01-01 00:00:00";
            insert(row);
            if (deleted) {
                ASSERT_TRUE(tombstone_recording(pool_, row.id).has_value());
                // Tombstoning refreshed updated_at; pushing it back to 2000 means an update that
                // only touched updated_at would still show as a change, even within the same
                // second as the tombstone.
                ASSERT_TRUE(pool_.execute("UPDATE recordings SET updated_at = ?1 WHERE id = ?2",
                                          {row.updated_at, row.id}));
            }
            const auto before = get(row.id);
            const auto done = c.update(pool_, row.id);
            ASSERT_TRUE(done.has_value()) << done.error().display();
            EXPECT_EQ(get(row.id) == before, deleted);
        }
    }
}

// in_upload, list_uploadable_recordings and mark_recording_failed must agree on the same five
// states: Recorded, Encoding, Uploading, Uploaded and Processing. Each row's id is its state text,
// so a listed id names its state directly.
TEST_F(RecordingsTest, UploadStatesAgreeInCodeAndStatements) {
    const struct {
        RecordingState state;
        bool upload;
    } cases[] = {
        {RecordingState::Recording, false},       {RecordingState::Recorded, true},
        {RecordingState::AwaitingConsent, false}, {RecordingState::Encoding, true},
        {RecordingState::Uploading, true},        {RecordingState::Uploaded, true},
        {RecordingState::Processing, true},       {RecordingState::Completed, false},
        {RecordingState::Failed, false},          {RecordingState::Deleted, false},
    };
    ASSERT_EQ(std::size(cases), kAllRecordingStates.size());
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const std::string id(to_text(c.state));
        insert(row_in(id, id));
        EXPECT_EQ(in_upload(c.state), c.upload) << id;
        if (c.upload) expected.push_back(id);
    }
    auto listed = list_uploadable_recordings(pool_);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    std::vector<std::string> ids;
    for (const auto& row : *listed) ids.push_back(row.id);
    // The listing's order is not part of the contract, so both sides are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    for (const auto& c : cases) {
        const std::string id(to_text(c.state));
        // Marking fails (answers false) outside upload states and leaves the state as it was;
        // inside them it answers true and stores "failed".
        EXPECT_EQ(mark_recording_failed(pool_, id, "grund"), c.upload) << id;
        EXPECT_EQ(column_text(id, "state"), c.upload ? "failed" : id);
    }
}

TEST_F(RecordingsTest, AStateTextOutsideTheTenIsADecodingError) {
    insert(row_in("good", "completed"));
    // Only a database the schema's CHECK did not guard can hold one.
    {
        // CHECK bypassing is a per-connection setting in SQLite, so it is switched on and off on
        // one acquired connection, and the block ends that connection's use before the reads go
        // through the pool.
        auto connection = pool_.acquire();
        ASSERT_TRUE(connection.has_value()) << connection.error().display();
        auto& db = **connection;
        ASSERT_TRUE(db.execute("PRAGMA ignore_check_constraints = ON"));
        ASSERT_TRUE(db.execute("UPDATE recordings SET state = 'paused' WHERE id = 'good'"));
        ASSERT_TRUE(db.execute("PRAGMA ignore_check_constraints = OFF"));
    }
    ASSERT_EQ(column_text("good", "state"), "paused");
    // Both a single read and a listing must turn the unknown text into a DatabaseError naming the
    // column and the value.
    const Result<void> reads[] = {
        succeeded(get_recording(pool_, "good")),
        succeeded(list_live_recordings(pool_, 5)),
    };
    for (const auto& read : reads) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), AppError::Kind::DatabaseError);
        EXPECT_NE(read.error().text().find(R"(column "state": not a recording state: "paused")"),
                  std::string::npos)
            << read.error().text();
    }
}

// list_local_paths drops rows by state and by empty path: the row whose state is "deleted" still
// has a path but is dropped, and so are the failed row with "" and the tombstoned row.
TEST_F(RecordingsTest, ListLocalPathsSkipsDeletedRowsAndEmptyPaths) {
    std::vector<std::string> expected;
    for (const auto state : kAllRecordingStates) {
        const auto row = row_in(std::string(to_text(state)), std::string(to_text(state)));
        insert(row);
        if (state != RecordingState::Deleted) expected.push_back(row.local_path);
    }
    auto no_file = row_in("no-file", "failed");
    no_file.local_path = "";
    insert(no_file);
    auto tombstone = row_in("tombstone", "recorded");
    insert(tombstone);
    ASSERT_TRUE(tombstone_recording(pool_, "tombstone").has_value());

    auto paths = list_local_paths(pool_);
    ASSERT_TRUE(paths.has_value()) << paths.error().display();
    std::sort(paths->begin(), paths->end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*paths, expected);
}

TEST_F(RecordingsTest, ResetAuthExpiredFailuresTouchesOnlyTheExactCase) {
    // With no rows the reset succeeds and answers an empty list.
    auto empty = reset_auth_expired_failures(pool_);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    const struct {
        const char* id;
        const char* state;
        Param remote_id;
        Param error_message;
        bool reset;
    } rows[] = {
        {"expired-1", "failed", nullptr, std::string("auth_expired"), true},
        {"uploaded-already", "failed", std::string("rem-9"), std::string("auth_expired"), false},
        {"longer-text", "failed", nullptr, std::string("auth_expired: token gone"), false},
        {"other-reason", "failed", nullptr, std::string("HTTP 500: boom"), false},
        {"no-reason", "failed", nullptr, nullptr, false},
        {"not-failed", "recorded", nullptr, std::string("auth_expired"), false},
        {"expired-2", "failed", nullptr, std::string("auth_expired"), true},
    };
    std::vector<std::string> expected_ids;
    for (const auto& r : rows) {
        auto row = row_in(r.id, r.state);
        row.remote_id = r.remote_id;
        row.error_message = r.error_message;
        insert(row);
        if (r.reset) expected_ids.push_back(r.id);
    }

    // Answers the ids it reset, in no guaranteed order, hence the sort.
    auto ids = reset_auth_expired_failures(pool_);
    ASSERT_TRUE(ids.has_value()) << ids.error().display();
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, expected_ids);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        const auto row = get(r.id);
        if (r.reset) {
            EXPECT_EQ(row.state, RecordingState::Recorded);
            EXPECT_EQ(row.error_message, std::nullopt);
        } else {
            EXPECT_EQ(to_text(row.state), r.state);
            // Rows left alone keep their error_message: present exactly when one was inserted.
            EXPECT_EQ(row.error_message.has_value(),
                      !std::holds_alternative<std::nullptr_t>(r.error_message));
        }
    }
    // A second run finds nothing, since reset rows are no longer failed.
    EXPECT_TRUE(reset_auth_expired_failures(pool_)->empty());
}

// An identifier names a recording only at the address that issued it: the two are stored
// together, and those stored before addresses were kept are given one, once.
TEST_F(RecordingsTest, RemoteIdsKeepTheAddressThatIssuedThem) {
    // "placed" gets its address from set_recording_remote_id, "legacy" has a remote_id but no
    // address, and "local" has neither.
    insert(row_in("placed", "processing"));
    insert(row_in("local", "recorded"));
    Insert legacy = row_in("legacy", "processing");
    legacy.remote_id = std::string("rem-legacy");
    insert(legacy);
    ASSERT_TRUE(*set_recording_remote_id(pool_, "placed", "rem-a", "https://a.example"));
    EXPECT_EQ(get("placed").remote_id, "rem-a");
    EXPECT_EQ(get("placed").remote_base_url, "https://a.example");
    EXPECT_EQ(get("legacy").remote_base_url, std::nullopt);

    // Only the row with a remote_id and no address is given one: the count is 1, and a second call
    // with another address finds 0 rows and changes nothing.
    EXPECT_EQ(place_unplaced_remote_ids(pool_, "https://b.example"), 1u);
    EXPECT_EQ(get("legacy").remote_base_url, "https://b.example");
    EXPECT_EQ(get("placed").remote_base_url, "https://a.example");
    EXPECT_EQ(get("local").remote_base_url, std::nullopt);
    EXPECT_EQ(place_unplaced_remote_ids(pool_, "https://c.example"), 0u);
    // The address is stored and decoded but never written into the JSON form, even when set.
    EXPECT_FALSE(get("legacy").to_json().contains("remoteBaseUrl"));
}

// Decoding reports the first column that fails, in column order: "SELECT id, title" is reported
// for remote_id, and "SELECT NULL AS id" for id, although later columns are missing as well. The
// subqueries with SELECT * supply the earlier columns so decoding reaches the bad one.
TEST_F(RecordingsTest, DecodingErrorsNameTheColumn) {
    struct Case {
        const char* what;
        const char* sql;
        const char* column;
    };
    const Case cases[] = {
        {"a column is missing", "SELECT id, title FROM recordings", "remote_id"},
        {"started_at is no date-time",
         "SELECT id, remote_id, title, 'yesterday' AS started_at FROM recordings", "started_at"},
        {"duration is text",
         "SELECT *, 'long' AS duration_seconds FROM (SELECT id, remote_id, title, "
         "started_at, ended_at FROM recordings)",
         "duration_seconds"},
        {"id is NULL", "SELECT NULL AS id FROM recordings", "id"},
        {"progress is a real",
         "SELECT *, 1.5 AS upload_progress_percent FROM (SELECT id, remote_id, "
         "title, started_at, ended_at, duration_seconds, local_path, state, "
         "error_message FROM recordings)",
         "upload_progress_percent"},
    };
    insert(Insert{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rows = pool_.fetch_all(c.sql);
        ASSERT_TRUE(rows.has_value()) << rows.error().display();
        ASSERT_EQ(rows->size(), 1u);
        // from_row is applied to a raw row directly; its error is plain text, searched here for
        // the quoted column name.
        const auto decoded = RecordingRow::from_row(rows->front());
        ASSERT_FALSE(decoded.has_value());
        EXPECT_NE(decoded.error().find(std::string("\"") + c.column + "\""), std::string::npos)
            << decoded.error();
    }

    // Through get_recording the decoding error becomes a DatabaseError.
    auto broken = row_in("broken", "recorded");
    // The insert succeeds, so the stored column accepts any text; the failure appears only when
    // decoding.
    broken.started_at = "yesterday";
    insert(broken);
    const auto got = get_recording(pool_, "broken");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::DatabaseError);
    EXPECT_NE(got.error().text().find("\"started_at\""), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace kalmora::db
