/*
 * Tests the SQLite wrapper in three parts. Connection runs one statement with positional
 * parameters and returns either a changed-row count or rows, keeping prepared statements in a
 * cache that drops the least recently used. Row decodes columns by name, and each decoding error
 * names the column. Pool hands out PooledConnections up to a limit, serves waiters in arrival
 * order, rolls back a transaction left open on a returned connection, and replaces connections
 * that are idle or old according to an injectable clock. Errors are AppErrors of kind
 * DatabaseError that carry SQLite's own message, and each test uses a fresh file in a temporary
 * directory.
 */
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::db {
namespace {

using namespace std::chrono_literals;

// Records a non-fatal failure and returns nullptr, leaving the caller's ASSERT_TRUE to stop the
// test.
std::unique_ptr<Connection> open_connection(const std::filesystem::path& path) {
    auto connection = Connection::open(path);
    EXPECT_TRUE(connection.has_value()) << connection.error().display();
    return connection ? std::move(*connection) : nullptr;
}

// Polls until `done` holds; the limit only keeps a broken pool from hanging the test run.
void wait_for(const std::function<bool()>& done) {
    // At most 10,000 polls of 1 ms, about ten seconds, before the final assertion reports the
    // failure.
    for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
}

TEST(Connection, ExecuteCountsChangedRows) {
    test::TempDir dir;
    auto connection = open_connection(dir / "t.db");
    ASSERT_TRUE(connection);
    // A CREATE statement changes no rows, so the count is 0.
    EXPECT_EQ(connection->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"), 0u);
    for (std::int64_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(connection->execute("INSERT INTO t (id, name) VALUES (?1, ?2)",
                                      {i, fmt::format("n{}", i)}),
                  1u);
    }
    // nullptr binds SQL NULL; rows 2 and 3 match id > 1, so the count is 2.
    EXPECT_EQ(
        connection->execute("UPDATE t SET name = ?1 WHERE id > ?2", {nullptr, std::int64_t{1}}),
        2u);
    // A read changes nothing, even right after a write.
    EXPECT_EQ(connection->execute("SELECT * FROM t"), 0u);
    const auto rows = connection->fetch_all("SELECT id, name FROM t ORDER BY id");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].text("name"), "n1");
    // value() unwraps the decoding result, leaving the optional; row 3's name was set to NULL by
    // the UPDATE.
    EXPECT_EQ((*rows)[2].optional_text("name").value(), std::nullopt);
    EXPECT_TRUE(connection->fetch_all("SELECT * FROM t WHERE id > 10")->empty());
}

// One failing statement, its parameters, and a fragment expected in the error text.
struct SqlErrorCase {
    const char* sql;
    std::vector<Param> params;
    const char* error_part;
};

TEST(Connection, FailuresCarrySqliteText) {
    test::TempDir dir;
    auto connection = open_connection(dir / "t.db");
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("CREATE TABLE t (x INTEGER NOT NULL)").has_value());
    // execute takes exactly one statement, so text with two statements or with none is an error.
    // Binding two values to one placeholder fails with SQLite's range message.
    const SqlErrorCase cases[] = {
        {"SELEC 1", {}, "near \"SELEC\": syntax error"},
        {"SELECT * FROM missing", {}, "no such table: missing"},
        {"INSERT INTO t (x) VALUES (?1)", {nullptr}, "NOT NULL constraint failed: t.x"},
        {"SELECT ?1", {std::int64_t{1}, std::int64_t{2}}, "column index out of range"},
        {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", {}, "more than one statement"},
        {"  -- nothing", {}, "no statement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto done = connection->execute(c.sql, c.params);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().kind(), AppError::Kind::DatabaseError);
        EXPECT_NE(done.error().text().find(c.error_part), std::string::npos) << done.error().text();
    }
    // None of the failing cases inserted a row; the two-statement INSERT ran neither statement.
    EXPECT_TRUE(connection->fetch_all("SELECT * FROM t")->empty());
    // Several statements go through execute_batch, and its failures carry SQLite's text too.
    EXPECT_TRUE(connection->execute_batch("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);")
                    .has_value());
    EXPECT_EQ(connection->fetch_all("SELECT * FROM t")->size(), 2u);
    // The batch error text is SQLite's message alone, without a prefix.
    const auto failed =
        connection->execute_batch("INSERT INTO t VALUES (3); INSERT INTO u VALUES (4)");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "no such table: u");
}

TEST(Row, DecodesByNameAndNamesTheColumnOnError) {
    test::TempDir dir;
    auto connection = open_connection(dir / "t.db");
    ASSERT_TRUE(connection);
    const auto rows = connection->fetch_all(
        "SELECT 'abc' AS t, NULL AS n, 42 AS i, 1.5 AS r, X'0102' AS b, "
        "'2026-06-01 09:30:15' AS ts, 'later today' AS bad_ts");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    const Row& row = rows->front();
    // The text timestamp is read as this sys_days time point plus the time of day.
    const Timestamp nine_thirty =
        std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + 9h + 30min + 15s;

    EXPECT_EQ(row.text("t"), "abc");
    EXPECT_EQ(row.optional_text("t").value(), std::optional<std::string>("abc"));
    EXPECT_EQ(row.optional_text("n").value(), std::nullopt);
    EXPECT_EQ(row.integer("i"), 42);
    EXPECT_EQ(row.optional_integer("i").value(), std::optional<std::int64_t>(42));
    EXPECT_EQ(row.optional_integer("n").value(), std::nullopt);
    EXPECT_EQ(row.timestamp("ts"), nine_thirty);
    EXPECT_EQ(row.optional_timestamp("ts").value(), std::optional<Timestamp>(nine_thirty));
    EXPECT_EQ(row.optional_timestamp("n").value(), std::nullopt);
    EXPECT_EQ(row.blob("b"), (Blob{1, 2}));

    struct ErrorCase {
        const char* what;
        std::function<std::optional<std::string>()> decode;
        const char* column;
        const char* detail;
    };
    // The result's error is a string here; a success yields nullopt, which makes the case
    // assertion fail.
    const auto error_of = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    // Each error must quote the column name and contain the detail; the unreadable timestamp case
    // echoes the offending text.
    const ErrorCase cases[] = {
        {"missing column", [&] { return error_of(row.text("absent")); }, "absent", "no column"},
        {"NULL text", [&] { return error_of(row.text("n")); }, "n", "found NULL"},
        {"integer as text", [&] { return error_of(row.text("i")); }, "i",
         "expected TEXT, found INTEGER"},
        {"real as integer", [&] { return error_of(row.integer("r")); }, "r", "found REAL"},
        {"text as integer", [&] { return error_of(row.optional_integer("t")); }, "t", "found TEXT"},
        {"NULL integer", [&] { return error_of(row.integer("n")); }, "n", "found NULL"},
        {"blob as text", [&] { return error_of(row.optional_text("b")); }, "b", "found BLOB"},
        {"NULL timestamp", [&] { return error_of(row.timestamp("n")); }, "n", "found NULL"},
        {"integer timestamp", [&] { return error_of(row.timestamp("i")); }, "i", "found INTEGER"},
        {"unreadable timestamp", [&] { return error_of(row.optional_timestamp("bad_ts")); },
         "bad_ts", "later today"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = c.decode();
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(fmt::format("\"{}\"", c.column)), std::string::npos) << *error;
        EXPECT_NE(error->find(c.detail), std::string::npos) << *error;
    }
}

TEST(Connection, StatementCacheKeepsTheHundredMostRecentlyUsed) {
    test::TempDir dir;
    auto connection = open_connection(dir / "t.db");
    ASSERT_TRUE(connection);
    const auto select = [](int i) { return fmt::format("SELECT {} AS n", i); };
    for (int i = 0; i < 150; ++i) {
        const auto rows = connection->fetch_all(select(i));
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->front().integer("n"), i);
    }
    // After 150 distinct statements, 0 to 49 have been evicted and 50 to 149 remain.
    EXPECT_EQ(connection->cached_statements(), 100u);
    EXPECT_FALSE(connection->is_cached(select(49)));
    EXPECT_TRUE(connection->is_cached(select(50)));

    // Using the oldest makes the next oldest the one to go.
    ASSERT_EQ(connection->fetch_all(select(50))->front().integer("n"), 50);
    ASSERT_EQ(connection->fetch_all(select(150))->front().integer("n"), 150);
    EXPECT_EQ(connection->cached_statements(), 100u);
    EXPECT_TRUE(connection->is_cached(select(50)));
    EXPECT_FALSE(connection->is_cached(select(51)));
    // An evicted statement is simply prepared again.
    EXPECT_EQ(connection->fetch_all(select(0))->front().integer("n"), 0);
}

TEST(Pool, DefaultsAreFiveLazyConnectionsAndTheUsualLimits) {
    const PoolOptions options;
    EXPECT_EQ(options.max_connections, 5u);
    EXPECT_EQ(options.min_connections, 0u);
    EXPECT_EQ(options.acquire_timeout, 30s);
    EXPECT_EQ(options.idle_timeout, 10min);
    EXPECT_EQ(options.max_lifetime, 30min);
    EXPECT_TRUE(options.test_before_acquire);
}

// One connection is opened at once even though min_connections is 0; acquire then grows the pool
// up to the maximum.
TEST(Pool, OpensOneConnectionAndNeverMoreThanTheMaximum) {
    test::TempDir dir;
    PoolOptions options;
    options.acquire_timeout = 100ms;
    auto pool = Pool::open(dir / "t.db", options);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);

    std::vector<PooledConnection> held;
    for (int i = 0; i < 5; ++i) {
        auto connection = pool->acquire();
        ASSERT_TRUE(connection.has_value()) << connection.error().display();
        held.push_back(std::move(*connection));
    }
    EXPECT_EQ(pool->size(), 5u);

    // Copies of the handle share the same five connections.
    const Pool copy = *pool;
    auto sixth = copy.acquire();
    ASSERT_FALSE(sixth.has_value());
    EXPECT_EQ(sixth.error().kind(), AppError::Kind::DatabaseError);
    EXPECT_NE(sixth.error().text().find("timed out"), std::string::npos) << sixth.error().text();
    EXPECT_EQ(pool->waiting(), 0u);

    // Dropping a held PooledConnection returns it, and the next acquire reuses it rather than
    // opening a sixth.
    held.pop_back();
    EXPECT_TRUE(copy.acquire().has_value());
    EXPECT_EQ(pool->size(), 5u);
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
    test::TempDir dir;
    PoolOptions options;
    options.max_connections = 1;
    auto pool = Pool::open(dir / "t.db", options);
    ASSERT_TRUE(pool.has_value());
    auto first = pool->acquire();
    ASSERT_TRUE(first.has_value());
    // The optional lets the test return this connection at a chosen moment with reset().
    std::optional<PooledConnection> held(std::move(*first));

    std::mutex mutex;
    std::vector<int> served;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            auto connection = pool->acquire();
            EXPECT_TRUE(connection.has_value());
            std::lock_guard lock(mutex);
            served.push_back(i);
        });
        // Each thread is started only after the previous one is queued, which fixes the arrival
        // order as 0, 1, 2, 3.
        wait_for([&] { return pool->waiting() == static_cast<std::size_t>(i + 1); });
    }
    // Each waiter's connection returns when its lambda ends, which hands it on to the next waiter
    // in line.
    held.reset();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Pool, TransactionLeftOpenIsRolledBackOnReturn) {
    test::TempDir dir;
    PoolOptions options;
    options.max_connections = 1;
    auto pool = Pool::open(dir / "t.db", options);
    ASSERT_TRUE(pool.has_value());
    // Pool::execute borrows a connection for the one statement.
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x INTEGER)").has_value());
    {
        auto connection = pool->acquire();
        ASSERT_TRUE(connection.has_value());
        ASSERT_TRUE((*connection)->execute("BEGIN IMMEDIATE").has_value());
        ASSERT_TRUE((*connection)->execute("INSERT INTO t VALUES (1)").has_value());
        ASSERT_TRUE((*connection)->in_transaction());
    }
    // With max_connections 1 this is the same connection, and it came back with its transaction
    // rolled back.
    auto connection = pool->acquire();
    ASSERT_TRUE(connection.has_value());
    EXPECT_FALSE((*connection)->in_transaction());
    EXPECT_TRUE((*connection)->fetch_all("SELECT x FROM t")->empty());

    // Several writes as one transaction on one connection, as the settings store does.
    ASSERT_TRUE((*connection)->execute("BEGIN IMMEDIATE").has_value());
    ASSERT_TRUE((*connection)->execute("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE((*connection)->execute("INSERT INTO t VALUES (3)").has_value());
    ASSERT_TRUE((*connection)->execute("COMMIT").has_value());
    EXPECT_EQ((*connection)->fetch_all("SELECT x FROM t")->size(), 2u);

    // No lock outlives the returned connection: another pool on the file writes at once.
    auto other = Pool::open(dir / "t.db");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->execute("INSERT INTO t VALUES (4)"), 1u);
}

TEST(Pool, IdleAndOldConnectionsAreReplaced) {
    test::TempDir dir;
    // The fake clock starts an hour past the clock's epoch and moves only when the test adds to
    // `now`.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    PoolOptions options;
    options.max_connections = 1;
    options.clock = [&now] { return now; };
    auto pool = Pool::open(dir / "t.db", options);
    ASSERT_TRUE(pool.has_value());

    // A temporary table lives only as long as its connection.
    const auto mark = [&] {
        ASSERT_TRUE(pool->execute("CREATE TEMP TABLE marker (x)").has_value());
    };
    const auto same_connection = [&] {
        const auto rows =
            pool->fetch_all("SELECT name FROM sqlite_temp_master WHERE name = 'marker'");
        EXPECT_TRUE(rows.has_value());
        return rows && rows->size() == 1;
    };

    mark();
    // Nine minutes idle is under the ten-minute idle_timeout. The check itself uses the connection
    // and restarts its idle time, so exactly ten more minutes reaches the timeout and the
    // connection is replaced.
    now += 9min;
    EXPECT_TRUE(same_connection());
    now += 10min;
    EXPECT_FALSE(same_connection()) << "idle for 10 minutes";
    EXPECT_EQ(pool->size(), 1u);

    // Used every five minutes, the connection still retires at 30 minutes of age.
    mark();
    for (int age = 5; age <= 25; age += 5) {
        now += 5min;
        EXPECT_TRUE(same_connection()) << age;
    }
    now += 5min;
    EXPECT_FALSE(same_connection()) << "30 minutes old";
    EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, HandleWithoutDatabaseFails) {
    // A default-constructed Pool has no database, so every query fails with DatabaseError.
    const Pool pool;
    const auto rows = pool.fetch_all("SELECT 1");
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), AppError::Kind::DatabaseError);
}

}  // namespace
}  // namespace kalmora::db
