#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "db/database.hpp"
#include "db/embedded_migrations.hpp"
#include "db/migrate.hpp"
#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::db {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes so a refused open can be checked to have left it unchanged.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens a pool without running any migrations, as the starting point for an older schema.
Pool open_plain(const fs::path& path) {
    auto pool = Pool::open(path);
    EXPECT_TRUE(pool.has_value()) << pool.error().display();
    return std::move(*pool);
}

// ASSERT_TRUE here ends only this helper; the calling test goes on and reports the failure at the
// end.
void run(const Pool& pool, std::string_view sql, const std::vector<Param>& params = {}) {
    auto done = pool.execute(sql, params);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().display();
}

std::vector<Row> fetch(const Pool& pool, std::string_view sql) {
    auto rows = pool.fetch_all(sql);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().display();
    return rows ? std::move(*rows) : std::vector<Row>{};
}

// Applies the first `count` built-in migrations through the runner, as an older build did.
void migrate_first(const Pool& pool, std::size_t count) {
    auto connection = pool.acquire();
    ASSERT_TRUE(connection.has_value());
    const std::span<const Migration> all = built_in_migrations();
    auto done = run_migrations(**connection, all.first(count));
    ASSERT_TRUE(done.has_value()) << done.error().display();
}

// Fills all fourteen columns of the schema left by the first two migrations, in positional order.
constexpr std::string_view kInsertFull =
    "INSERT INTO recordings (id, remote_id, title, started_at, ended_at, duration_seconds, "
    "local_path, state, error_message, upload_progress_percent, audio_size_bytes, metadata_json, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// Leaves title and the other nullable columns to their defaults; remote_id is NULL unless given.
void insert_minimal(const Pool& pool, std::string id, std::string state,
                    Param remote_id = nullptr) {
    run(pool,
        "INSERT INTO recordings (id, remote_id, started_at, local_path, state) "
        "VALUES (?1, ?2, '2026-06-01T09:30:15+00:00', '/r/x.wav', ?3)",
        {std::move(id), std::move(remote_id), std::move(state)});
}

// A decoding failure becomes "<error>" so that the vector keeps one entry per row.
std::vector<std::string> texts(const std::vector<Row>& rows, std::string_view column) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.text(column).value_or("<error>"));
    return out;
}

TEST(OpenDatabase, FirstStartCreatesFileCompanionsAndSchema) {
    test::TempDir dir;
    const auto path = dir / "kalmora.db";
    auto pool = open_database(path);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();

    EXPECT_TRUE(fs::exists(path));
    // The -wal and -shm companions exist right after opening, which shows WAL mode is on.
    EXPECT_TRUE(fs::exists(dir / "kalmora.db-wal"));
    EXPECT_TRUE(fs::exists(dir / "kalmora.db-shm"));

    // Every built-in migration is recorded as completed, with the digest of its exact bytes.
    const auto recorded = fetch(*pool,
                                "SELECT version, description, success, checksum FROM "
                                "schema_migrations ORDER BY version");
    ASSERT_EQ(recorded.size(), 4u);
    const std::int64_t versions[] = {202605270001, 202605280001, 202607030001, 202612160001};
    const char* const descriptions[] = {"initial schema", "recordings remote id unique",
                                        "awaiting consent state", "recordings remote base url"};
    const auto scripts = embedded_migration_scripts();
    ASSERT_EQ(scripts.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(versions[i]);
        EXPECT_EQ(recorded[i].integer("version"), versions[i]);
        EXPECT_EQ(recorded[i].text("description"), descriptions[i]);
        EXPECT_EQ(recorded[i].integer("success"), 1);
        // The digest covers the exact embedded bytes, so an edited script no longer matches a
        // database migrated with the old text.
        Blob digest(SHA384_DIGEST_LENGTH);
        SHA384(reinterpret_cast<const unsigned char*>(scripts[i].text.data()),
               scripts[i].text.size(), digest.data());
        EXPECT_EQ(recorded[i].blob("checksum"), digest);
    }

    const auto columns =
        fetch(*pool, "SELECT name FROM pragma_table_info('recordings') ORDER BY cid");
    EXPECT_EQ(
        texts(columns, "name"),
        (std::vector<std::string>{"id", "remote_id", "title", "started_at", "ended_at",
                                  "duration_seconds", "local_path", "state", "error_message",
                                  "upload_progress_percent", "audio_size_bytes", "metadata_json",
                                  "created_at", "updated_at", "remote_base_url"}));

    insert_minimal(*pool, "a", "awaiting_consent");
    // 'paused' is not an allowed state, so the CHECK constraint refuses it.
    auto refused = pool->execute(
        "INSERT INTO recordings (id, started_at, local_path, state) VALUES ('b', 'x', '', "
        "'paused')");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::DatabaseError);
    EXPECT_NE(refused.error().text().find("CHECK constraint failed"), std::string::npos)
        << refused.error().text();

    // Any number of rows may lack a remote id; no two may share one.
    insert_minimal(*pool, "c", "recorded");
    insert_minimal(*pool, "d", "uploaded", std::string("remote-1"));
    auto duplicate = pool->execute(
        "INSERT INTO recordings (id, remote_id, started_at, local_path, state) "
        "VALUES ('e', 'remote-1', 'x', '', 'uploaded')");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_NE(duplicate.error().text().find("UNIQUE constraint failed: recordings.remote_id"),
              std::string::npos)
        << duplicate.error().text();
    EXPECT_EQ(fetch(*pool, "SELECT id FROM recordings").size(), 3u);
}

TEST(OpenDatabase, ConnectionsUseWalNormalSyncForeignKeysAndBusyTimeout) {
    test::TempDir dir;
    auto pool = open_database(dir / "kalmora.db");
    ASSERT_TRUE(pool.has_value());
    const auto rows =
        fetch(*pool,
              "SELECT (SELECT journal_mode FROM pragma_journal_mode) AS journal_mode, "
              "(SELECT synchronous FROM pragma_synchronous) AS synchronous, "
              "(SELECT foreign_keys FROM pragma_foreign_keys) AS foreign_keys, "
              "(SELECT timeout FROM pragma_busy_timeout) AS busy_timeout");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("journal_mode"), "wal");
    // busy_timeout is in milliseconds, so 5000 means five seconds.
    EXPECT_EQ(rows[0].integer("synchronous"), 1);  // NORMAL
    EXPECT_EQ(rows[0].integer("foreign_keys"), 1);
    EXPECT_EQ(rows[0].integer("busy_timeout"), 5000);
}

// Builds a database at the second migration holding one row per old state, upgrades it with
// open_database, and compares every value.
TEST(OpenDatabase, UpgradeKeepsEveryRowOfTheNineOldStates) {
    test::TempDir dir;
    const auto path = dir / "kalmora.db";
    std::vector<Row> before;
    {
        auto old = open_plain(path);
        migrate_first(old, 2);
        const char* const states[] = {"recording", "recorded",   "encoding",  "uploading",
                                      "uploaded",  "processing", "completed", "failed"};
        std::int64_t n = 0;
        for (const char* state : states) {
            ++n;
            // Odd rows fill every optional column and even rows leave them NULL, so both filled
            // and NULL values must survive. For example, n = 1 ("recording") gets remote-1 and a
            // title, while n = 2 ("recorded") gets NULLs.
            const bool odd = n % 2 == 1;
            run(old, kInsertFull,
                {fmt::format("0197-{}", state), odd ? Param(fmt::format("remote-{}", n)) : nullptr,
                 odd ? Param(fmt::format("Besprechung {}", n)) : nullptr,
                 fmt::format("2026-06-0{}T09:30:15.250+00:00", n),
                 odd ? Param("2026-06-01T10:00:00+00:00") : nullptr, odd ? Param(n * 60) : nullptr,
                 fmt::format("/data/recordings/{}.wav", n), std::string(state),
                 std::string(state) == "failed" ? Param("auth_expired") : nullptr, n * 10,
                 odd ? Param(n * 1000) : nullptr,
                 odd ? Param(R"({"attendees":["Anna"],"consent":true})") : nullptr,
                 "2026-06-01 09:30:15", "2026-06-01 10:00:00"});
        }
        // The ninth state, and the column defaults.
        insert_minimal(old, "0197-deleted", "deleted");
        before = fetch(old, "SELECT * FROM recordings ORDER BY id");
        ASSERT_EQ(before.size(), 9u);
        // Before the upgrade the state check still refuses awaiting_consent.
        EXPECT_FALSE(old.execute("UPDATE recordings SET state = 'awaiting_consent'").has_value());
    }

    auto pool = open_database(path);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    const auto after = fetch(*pool, "SELECT * FROM recordings ORDER BY id");
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i].text("id").value_or("?"));
        // The rows keep every value; the one new column is empty.
        const auto& columns = after[i].columns();
        // The upgrade adds only remote_base_url, at the end, and keeps every old column in place
        // and in order.
        ASSERT_EQ(std::vector<std::string>(columns.begin(), columns.end() - 1),
                  before[i].columns());
        EXPECT_EQ(columns.back(), "remote_base_url");
        // value_or("?") turns a decoding error into a non-null value, so this check fails both on
        // an error and on a stored URL.
        EXPECT_FALSE(after[i].optional_text("remote_base_url").value_or("?").has_value());
        for (std::size_t c = 0; c < before[i].values().size(); ++c) {
            EXPECT_EQ(after[i].values()[c], before[i].values()[c]) << before[i].columns()[c];
        }
    }
    // sql IS NOT NULL leaves out the automatic indexes SQLite creates for constraints.
    EXPECT_EQ(texts(fetch(*pool,
                          "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                          "tbl_name = 'recordings' AND sql IS NOT NULL ORDER BY name"),
                    "name"),
              (std::vector<std::string>{"idx_recordings_started", "idx_recordings_state",
                                        "uq_recordings_remote_id"}));
    EXPECT_EQ(fetch(*pool, "SELECT version FROM schema_migrations").size(), 4u);
    EXPECT_TRUE(
        pool->execute("UPDATE recordings SET state = 'awaiting_consent' WHERE id = '0197-recorded'")
            .has_value());
    // remote-1 belongs to row 0197-recording (n = 1), so the unique index still refuses giving it
    // to a second row.
    EXPECT_FALSE(
        pool->execute("UPDATE recordings SET remote_id = 'remote-1' WHERE id = '0197-recorded'")
            .has_value());
}

// One way to spoil a database file, and a fragment the refusal text must contain.
struct FailureCase {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    const char* error_part;
};

TEST(OpenDatabase, FailuresLeaveTheFileUnchangedAndApplyNothing) {
    // Builds a database at the second migration with one kept row, then applies the given
    // tampering.
    const auto with_two = [](const std::function<void(const Pool&)>& tamper) {
        return [tamper](const fs::path& path) {
            auto pool = open_plain(path);
            migrate_first(pool, 2);
            insert_minimal(pool, "kept", "recorded");
            tamper(pool);
        };
    };
    // The first case breaks the second migration itself, since its unique index cannot be built
    // over duplicate remote ids.
    const FailureCase cases[] = {
        {"two rows share a remote id before the unique index",
         [](const fs::path& path) {
             auto pool = open_plain(path);
             migrate_first(pool, 1);
             insert_minimal(pool, "a", "uploaded", std::string("same"));
             insert_minimal(pool, "b", "completed", std::string("same"));
         },
         "UNIQUE constraint failed: recordings.remote_id"},
        {"checksum of the first migration differs", with_two([](const Pool& pool) {
             run(pool,
                 "UPDATE schema_migrations SET checksum = X'00' WHERE version = 202605270001");
         }),
         "checksum"},
        {"a recorded version that is not built in", with_two([](const Pool& pool) {
             run(pool,
                 "INSERT INTO schema_migrations (version, description, success, checksum, "
                 "execution_time) VALUES (209901010001, 'from the future', 1, X'00', 0)");
         }),
         "209901010001"},
        {"a migration recorded as not completed", with_two([](const Pool& pool) {
             run(pool, "UPDATE schema_migrations SET success = 0 WHERE version = 202605280001");
         }),
         "not completed"},
        {"a file that is not a database",
         [](const fs::path& path) {
             // 4096 'x' bytes followed by text, which lacks a SQLite header.
             std::ofstream(path, std::ios::binary) << std::string(4096, 'x') << "\nplain text\n";
         },
         "file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto path = dir / "kalmora.db";
        c.prepare(path);
        // No -wal file is left behind, so the main file alone holds the prepared state and its
        // bytes can be compared.
        ASSERT_FALSE(fs::exists(dir / "kalmora.db-wal"));
        const auto before = read_bytes(path);
        ASSERT_FALSE(before.empty());

        auto pool = open_database(path);
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error().kind(), AppError::Kind::DatabaseError);
        EXPECT_NE(pool.error().text().find(c.error_part), std::string::npos) << pool.error().text();
        // display() puts "Database error: " in front of the text.
        EXPECT_EQ(pool.error().display().rfind("Database error: ", 0), 0u);

        // A refused open must leave the file exactly as it was: no partly applied migration and no
        // other write.
        EXPECT_TRUE(read_bytes(path) == before) << "the file changed";
    }
}

TEST(OpenDatabase, SecondStartAppliesNothingAndLogsReadyAgain) {
    test::TempDir dir;
    const auto path = dir / "kalmora.db";
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> ready;
    // Events are collected under a mutex because the capture callback may run on other threads.
    log::Capture capture([&](const nlohmann::ordered_json& event) {
        std::lock_guard lock(mutex);
        if (event["fields"]["message"] == "db.ready") ready.push_back(event);
    });

    std::vector<Row> first_bookkeeping;
    {
        auto pool = open_database(path);
        ASSERT_TRUE(pool.has_value());
        first_bookkeeping = fetch(*pool, "SELECT * FROM schema_migrations ORDER BY version");
    }
    auto pool = open_database(path);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    // The bookkeeping rows, execution times included, are identical, so nothing was applied again.
    EXPECT_EQ(fetch(*pool, "SELECT * FROM schema_migrations ORDER BY version"), first_bookkeeping);

    std::lock_guard lock(mutex);
    // Each successful open logs db.ready at INFO with the database path.
    ASSERT_EQ(ready.size(), 2u);
    for (const auto& event : ready) {
        EXPECT_EQ(event["level"], "INFO");
        EXPECT_EQ(event["fields"]["path"], path.string());
    }
}

// All the missing parent folders are created before the file.
TEST(OpenDatabase, CreatesMissingFoldersOfThePath) {
    test::TempDir dir;
    const auto path = dir / "data" / "com.kalmora.desktop" / "kalmora.db";
    auto pool = open_database(path);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    EXPECT_TRUE(fs::is_regular_file(path));
}

// A plain file sits where a folder must be created, which is reported as an IoError rather than a
// DatabaseError.
TEST(OpenDatabase, FolderThatCannotBeCreatedIsAnIoError) {
    test::TempDir dir;
    std::ofstream(dir / "occupied") << "a file where a folder should be";
    auto pool = open_database(dir / "occupied" / "kalmora.db");
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().kind(), AppError::Kind::IoError);
    EXPECT_FALSE(pool.error().text().empty());
}

}  // namespace
}  // namespace kalmora::db
