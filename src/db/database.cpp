/*
 * Wraps SQLite in three layers. `Row` decodes one result row by column name with typed, NULL-aware
 * readers. `Connection` owns one sqlite3 handle, opens it in WAL mode, keeps prepared statements
 * in an LRU cache and runs single statements or batches. `Pool` hands out `PooledConnection`s in
 * arrival order through a ticket queue, and checks idle and lifetime limits when a connection is
 * taken and when it is given back. `open_database` creates the parent folder, opens the pool and
 * runs the built-in migrations before returning the pool.
 */
#include "db/database.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/migrate.hpp"
#include "fsperms/fsperms.hpp"
#include "log/log.hpp"

namespace kalmora::db {
namespace {

constexpr std::string_view kLogTarget = "kalmora_desktop_lib::db";
// Any statement or batch taking at least this long is logged with its SQL and elapsed
// milliseconds.
constexpr auto kSlowStatement = std::chrono::seconds(1);
// While another connection holds a lock, SQLite retries for up to five seconds before the
// statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// The index order follows `Row::Value`'s alternatives: null, integer, real, text, and blob for
// anything else. It only names what was found in error texts.
std::string_view storage_class_name(const Row::Value& value) {
    switch (value.index()) {
        case 0:
            return "NULL";
        case 1:
            return "INTEGER";
        case 2:
            return "REAL";
        case 3:
            return "TEXT";
        default:
            return "BLOB";
    }
}

// For example, reading column "size" as INTEGER when it holds text gives: error decoding column
// "size": expected INTEGER, found TEXT.
std::string mismatch(std::string_view column, std::string_view expected, const Row::Value& found) {
    return fmt::format("error decoding column \"{}\": expected {}, found {}", column, expected,
                       storage_class_name(found));
}

// A required column: its optional reading, with NULL refused.
template <typename T>
std::expected<T, std::string> required(std::expected<std::optional<T>, std::string> value,
                                       std::string_view column, std::string_view type) {
    // Lookup and type errors pass through unchanged. A NULL becomes a mismatch that names NULL as
    // what was found.
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(::kalmora::db::mismatch(column, type, nullptr));
    return std::move(**value);
}

// Only whitespace and semicolons count as blank, so a tail such as "; ;" still leaves one
// statement. An empty tail is blank too.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) != 0 || c == ';';
    });
}

// Every value is copied out, because SQLite's column buffers stay valid only until the next step
// or reset.
Row::Value column_value(sqlite3_stmt* statement, int index) {
    switch (sqlite3_column_type(statement, index)) {
        case SQLITE_INTEGER:
            return std::int64_t{sqlite3_column_int64(statement, index)};
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement, index);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
            // Text is taken by byte count rather than up to a terminator, so embedded NUL bytes
            // are kept.
            return std::string(text,
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
        }
        case SQLITE_BLOB: {
            const auto* bytes =
                static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
            return Blob(bytes, bytes + sqlite3_column_bytes(statement, index));
        }
        default:
            // SQLITE_NULL, and any other type code, becomes nullptr.
            return nullptr;
    }
}

}  // namespace

// ---- Row

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

// The search is linear, and the first column with that name wins, so a later duplicate name cannot
// be reached. It stops at the shorter of names and values.
std::expected<const Row::Value*, std::string> Row::find(std::string_view column) const {
    const auto& names = *columns_;
    for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
        if (names[i] == column) return &values_[i];
    }
    return std::unexpected(fmt::format("no column named \"{}\" in the result row", column));
}

std::expected<std::optional<std::string>, std::string> Row::optional_text(
    std::string_view column) const {
    const auto value = find(column);
    if (!value) return std::unexpected(value.error());
    // For the optional readers NULL is a valid answer; only other storage classes are mismatches.
    if (std::holds_alternative<std::nullptr_t>(**value)) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(*value)) return *text;
    return std::unexpected(mismatch(column, "TEXT", **value));
}

std::expected<std::string, std::string> Row::text(std::string_view column) const {
    return required(optional_text(column), column, "TEXT");
}

std::expected<std::optional<std::int64_t>, std::string> Row::optional_integer(
    std::string_view column) const {
    const auto value = find(column);
    if (!value) return std::unexpected(value.error());
    if (std::holds_alternative<std::nullptr_t>(**value)) return std::nullopt;
    if (const auto* number = std::get_if<std::int64_t>(*value)) return *number;
    return std::unexpected(mismatch(column, "INTEGER", **value));
}

std::expected<std::int64_t, std::string> Row::integer(std::string_view column) const {
    return required(optional_integer(column), column, "INTEGER");
}

std::expected<std::optional<Timestamp>, std::string> Row::optional_timestamp(
    std::string_view column) const {
    const auto value = find(column);
    if (!value) return std::unexpected(value.error());
    if (std::holds_alternative<std::nullptr_t>(**value)) return std::nullopt;
    const auto* text = std::get_if<std::string>(*value);
    if (text == nullptr) return std::unexpected(mismatch(column, "TEXT", **value));
    // Timestamps are stored as text. Text that does not parse gets its own error, which quotes the
    // value.
    if (auto at = parse_timestamp(*text)) return *at;
    return std::unexpected(
        fmt::format("error decoding column \"{}\": not a date-time text: \"{}\"", column, *text));
}

std::expected<Timestamp, std::string> Row::timestamp(std::string_view column) const {
    // The expected type reported is TEXT, the storage class a timestamp has.
    return required(optional_timestamp(column), column, "TEXT");
}

std::expected<Blob, std::string> Row::blob(std::string_view column) const {
    const auto value = find(column);
    if (!value) return std::unexpected(value.error());
    // There is no NULL case here: a NULL blob is reported as a mismatch with NULL found.
    if (const auto* bytes = std::get_if<Blob>(*value)) return *bytes;
    return std::unexpected(mismatch(column, "BLOB", **value));
}

// ---- Connection

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
    sqlite3* handle = nullptr;
    // One thread at a time uses a connection, so SQLite's own per-connection mutex is not needed.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // On failure the handle may still be set, so its message is preferred over the bare code. The
    // handle is closed in both cases.
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close_v2(handle);
        return std::unexpected(AppError::database(std::move(text)));
    }
    // From here the `Connection` owns the handle, so every early return below closes it through
    // the destructor.
    std::unique_ptr<Connection> connection(new Connection(handle));
    sqlite3_extended_result_codes(handle, 1);
    // Makes this connection wait on another connection's lock instead of failing at once.
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);

    // journal_mode is the first statement that reads the file: a file that is no database fails
    // here, before anything is written to it.
    auto mode = connection->fetch_all("PRAGMA journal_mode = WAL");
    if (!mode) return std::unexpected(mode.error());
    // An empty result counts as a refusal, reported with an empty mode.
    const auto granted = mode->empty() ? std::expected<std::string, std::string>("")
                                       : mode->front().text("journal_mode");
    if (!granted || *granted != "wal") {
        return std::unexpected(AppError::database(
            fmt::format("journal_mode WAL refused: {}", granted ? *granted : granted.error())));
    }
    for (const char* pragma : {"PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
        if (auto done = connection->execute(pragma); !done) return std::unexpected(done.error());
    }
    return connection;
}

Connection::~Connection() {
    // Cached statements are finalized before the handle is closed, so none outlives its
    // connection.
    for (auto& cached : lru_) sqlite3_finalize(cached.statement);
    sqlite3_close_v2(handle_);
}

AppError Connection::error() const {
    return AppError::database(sqlite3_errmsg(handle_));
}

bool Connection::in_transaction() const {
    // Autocommit is off only while a BEGIN has not yet been ended by COMMIT or ROLLBACK.
    return sqlite3_get_autocommit(handle_) == 0;
}

bool Connection::is_alive() {
    // A connection inside a transaction is reported as not alive without being queried. Otherwise
    // it passes when `SELECT 1` returns exactly one row.
    if (in_transaction()) return false;
    const auto rows = fetch_all("SELECT 1");
    return rows.has_value() && rows->size() == 1;
}

Result<sqlite3_stmt*> Connection::prepare(std::string_view sql) {
    // The cache is keyed by SQL text. A hit moves its entry to the front of `lru_`, making it the
    // last to be evicted.
    if (const auto found = cache_.find(sql); found != cache_.end()) {
        lru_.splice(lru_.begin(), lru_, found->second);
        return found->second->statement;
    }
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // PERSISTENT tells SQLite the statement will be kept and reused.
    if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &statement, &tail) != SQLITE_OK) {
        return std::unexpected(error());
    }
    // Text holding only whitespace or comments prepares to a null statement.
    if (statement == nullptr)
        return std::unexpected(AppError::database("no statement in the SQL text"));
    // The tail is whatever SQLite did not consume. Anything there but whitespace or semicolons is
    // a second statement, and it is refused rather than silently skipped.
    if (!is_blank(
            std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
        sqlite3_finalize(statement);
        return std::unexpected(
            AppError::database("more than one statement in the SQL text; use execute_batch"));
    }
    // When the cache is full, the least recently used entry is evicted. Its map entry is erased
    // before the list node it points at is popped.
    if (lru_.size() >= kStatementCacheSize) {
        cache_.erase(lru_.back().sql);
        sqlite3_finalize(lru_.back().statement);
        lru_.pop_back();
    }
    // The list node owns the SQL text, and the map entry inserted next points at that node.
    lru_.push_front({std::string(sql), statement});
    cache_.emplace(lru_.front().sql, lru_.begin());
    return statement;
}

// Binds params by position from 1 and steps to the end, calling `on_row` for each row. It returns
// the statement, already reset and unbound by the guard; the statement stays valid because the
// cache owns it.
Result<sqlite3_stmt*> Connection::run(std::string_view sql, const std::vector<Param>& params,
                                      const std::function<void(sqlite3_stmt*)>& on_row) {
    auto prepared = prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    sqlite3_stmt* statement = *prepared;
    // A statement left unreset would keep its read snapshot and block COMMIT on this connection.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{statement};

    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        const int rc = std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    return sqlite3_bind_null(statement, index);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    return sqlite3_bind_int64(statement, index, value);
                } else {
                    // SQLITE_TRANSIENT makes SQLite copy the text, so the param need not outlive
                    // the binding. Every alternative other than null and int64 is bound as text.
                    return sqlite3_bind_text64(statement, index, value.data(), value.size(),
                                               SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            },
            params[i]);
        if (rc != SQLITE_OK) return std::unexpected(error());
    }

    const auto started = std::chrono::steady_clock::now();
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) on_row(statement);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The timing covers stepping and `on_row`, not preparing or binding.
    if (elapsed >= kSlowStatement) {
        log::warn(kLogTarget, "db.slow_statement",
                  {{"sql", sql},
                   {"elapsed_ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
    }
    if (rc != SQLITE_DONE) return std::unexpected(error());
    return statement;
}

Result<std::uint64_t> Connection::execute(std::string_view sql, const std::vector<Param>& params) {
    const auto statement = run(sql, params, [](sqlite3_stmt*) {});
    if (!statement) return std::unexpected(statement.error());
    // sqlite3_changes64 still holds the count of the last write when this was a read.
    if (sqlite3_stmt_readonly(*statement) != 0) return 0;
    // The count comes from the handle, so it is the number of rows changed by this connection's
    // latest write.
    return static_cast<std::uint64_t>(sqlite3_changes64(handle_));
}

Result<std::vector<Row>> Connection::fetch_all(std::string_view sql,
                                               const std::vector<Param>& params) {
    std::vector<Row> rows;
    // Column names are read once, from the first row, and shared by all rows. A query returning no
    // rows gives an empty vector.
    std::shared_ptr<std::vector<std::string>> columns;
    auto done = run(sql, params, [&](sqlite3_stmt* statement) {
        const int count = sqlite3_column_count(statement);
        if (!columns) {
            columns = std::make_shared<std::vector<std::string>>();
            for (int i = 0; i < count; ++i)
                columns->emplace_back(sqlite3_column_name(statement, i));
        }
        std::vector<Row::Value> values;
        values.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) values.push_back(column_value(statement, i));
        rows.emplace_back(columns, std::move(values));
    });
    if (!done) return std::unexpected(done.error());
    return rows;
}

Result<void> Connection::execute_batch(std::string_view sql) {
    const std::string text(sql);
    const auto started = std::chrono::steady_clock::now();
    char* message = nullptr;
    // `sqlite3_exec` runs each statement of the text in turn and stops at the first error. It
    // bypasses the statement cache, takes no parameters and keeps no rows.
    const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= kSlowStatement) {
        log::warn(kLogTarget, "db.slow_statement",
                  {{"sql", sql},
                   {"elapsed_ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
    }
    if (rc != SQLITE_OK) {
        std::string reason = message != nullptr ? message : sqlite3_errstr(rc);
        // The message is allocated by SQLite and must be freed with `sqlite3_free`; freeing null
        // is allowed.
        sqlite3_free(message);
        return std::unexpected(AppError::database(std::move(reason)));
    }
    return {};
}

// ---- Pool

namespace detail {

// `created` is checked against `max_lifetime`, and `returned` against `idle_timeout`.
struct IdleConnection {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point returned;
};

struct PoolShared {
    std::filesystem::path path;
    PoolOptions options;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<IdleConnection> idle;  // least recently returned first
    std::size_t open = 0;             // idle + handed out + being opened
    // A FIFO of tickets: only the front ticket may take or open a connection, so callers are
    // served in arrival order.
    std::deque<std::uint64_t> waiters;
    std::uint64_t next_ticket = 0;

    // A clock given in the options replaces the real one for lifetime and idle checks. The acquire
    // deadline always uses the real steady clock.
    std::chrono::steady_clock::time_point now() const {
        return options.clock ? options.clock() : std::chrono::steady_clock::now();
    }

    // For example, with `max_lifetime` of 30 minutes, a connection created at t is expired at
    // exactly t plus 30 minutes, because the check is >=.
    bool expired(std::chrono::steady_clock::time_point created,
                 std::chrono::steady_clock::time_point at) const {
        return at - created >= options.max_lifetime;
    }
};

}  // namespace detail

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolShared> pool,
                                   std::unique_ptr<Connection> connection,
                                   std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), connection_(std::move(connection)), created_(created) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        // The current connection is given back before the other's is taken. The moved-from object
        // is left with neither pool nor connection, so its destructor does nothing.
        give_back();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
        created_ = other.created_;
    }
    return *this;
}

PooledConnection::~PooledConnection() {
    give_back();
}

void PooledConnection::give_back() {
    if (!pool_ || !connection_) return;
    auto connection = std::move(connection_);
    auto pool = std::move(pool_);

    // If ROLLBACK leaves the transaction open, the connection is dropped instead of returned. The
    // null check below then frees its slot.
    if (connection->in_transaction()) {
        (void)connection->execute("ROLLBACK");
        if (connection->in_transaction()) connection.reset();
    }
    const auto now = pool->now();
    std::unique_ptr<Connection> retired;
    {
        std::lock_guard lock(pool->mutex);
        // Lifetime is checked on return too, so an old connection is closed now instead of sitting
        // idle.
        if (!connection || pool->expired(created_, now)) {
            retired = std::move(connection);
            --pool->open;
        } else {
            // Pushed at the back, so `idle` stays ordered by return time.
            pool->idle.push_back({std::move(connection), created_, now});
        }
    }
    // Wakes waiters, since a connection or a slot has just become free.
    pool->changed.notify_all();
    // `retired` closes here, outside the lock: closing the last connection checkpoints the log.
}

Result<Pool> Pool::open(const std::filesystem::path& path, PoolOptions options) {
    auto shared = std::make_shared<detail::PoolShared>();
    shared->path = path;
    shared->options = std::move(options);
    Pool pool(std::move(shared));
    // Opening one connection at once makes a bad path or a file that is not a database fail here.
    // That connection goes back to the idle list when the temporary is destroyed.
    if (auto first = pool.acquire(); !first) return std::unexpected(first.error());
    return pool;
}

Result<PooledConnection> Pool::acquire() const {
    if (!shared_) return std::unexpected(AppError::database("the database pool is not open"));
    auto& pool = *shared_;
    const auto deadline = std::chrono::steady_clock::now() + pool.options.acquire_timeout;
    std::vector<std::unique_ptr<Connection>> to_close;

    std::unique_lock lock(pool.mutex);
    const auto ticket = pool.next_ticket++;
    pool.waiters.push_back(ticket);
    for (;;) {
        // Only the head of the queue goes on; the others keep waiting, even when a connection is
        // idle.
        if (pool.waiters.front() == ticket) {
            const auto now = pool.now();
            // Idle and lifetime limits are enforced here and on return; no reaper thread.
            while (!pool.idle.empty()) {
                auto& oldest = pool.idle.front();
                if (now - oldest.returned < pool.options.idle_timeout &&
                    !pool.expired(oldest.created, now)) {
                    break;
                }
                to_close.push_back(std::move(oldest.connection));
                pool.idle.pop_front();
                --pool.open;
            }
            std::optional<detail::IdleConnection> reuse;
            if (!pool.idle.empty()) {
                // The most recently returned connection is reused, leaving the older ones to age
                // out.
                reuse = std::move(pool.idle.back());
                pool.idle.pop_back();
            }
            if (reuse || pool.open < pool.options.max_connections) {
                // A new connection claims its slot in `open` before the lock is released, so
                // concurrent callers cannot go past `max_connections`.
                if (!reuse) ++pool.open;
                pool.waiters.pop_front();
                lock.unlock();
                // Wakes the next ticket, which is now at the front.
                pool.changed.notify_all();
                // Stale connections are closed here, outside the lock.
                to_close.clear();

                if (reuse) {
                    // With `test_before_acquire` set, a connection that is inside a transaction,
                    // or fails its `SELECT 1`, is closed by the reset below.
                    if (!pool.options.test_before_acquire || reuse->connection->is_alive()) {
                        return PooledConnection(shared_, std::move(reuse->connection),
                                                reuse->created);
                    }
                    // A failed test: its slot is ours, so open a fresh connection in its place.
                    reuse.reset();
                }
                auto opened = Connection::open(pool.path);
                // A failed open gives its slot back and wakes the waiters before the error is
                // returned.
                if (!opened) {
                    {
                        std::lock_guard relock(pool.mutex);
                        --pool.open;
                    }
                    pool.changed.notify_all();
                    return std::unexpected(opened.error());
                }
                return PooledConnection(shared_, std::move(*opened), pool.now());
            }
        }
        // On timeout the ticket is removed from wherever it sits in the queue. The error names the
        // configured timeout in milliseconds.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::erase(pool.waiters, ticket);
            lock.unlock();
            pool.changed.notify_all();
            return std::unexpected(AppError::database(
                fmt::format("pool timed out while waiting for an open connection ({} ms)",
                            pool.options.acquire_timeout.count())));
        }
        // A wake-up, early or not, just runs the loop again, which re-checks the queue head and
        // the deadline.
        pool.changed.wait_until(lock, deadline);
    }
}

Result<std::uint64_t> Pool::execute(std::string_view sql, const std::vector<Param>& params) const {
    // Each call takes a connection for that one statement and returns it afterwards. Consecutive
    // calls may use different connections, so no transaction spans them.
    auto connection = acquire();
    if (!connection) return std::unexpected(connection.error());
    return (*connection)->execute(sql, params);
}

Result<std::vector<Row>> Pool::fetch_all(std::string_view sql,
                                         const std::vector<Param>& params) const {
    auto connection = acquire();
    if (!connection) return std::unexpected(connection.error());
    return (*connection)->fetch_all(sql, params);
}

std::size_t Pool::size() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    // Counts idle connections, connections handed out, and connections being opened.
    return shared_->open;
}

std::size_t Pool::idle_count() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->idle.size();
}

std::size_t Pool::waiting() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->waiters.size();
}

// ---- open_database

Result<Pool> open_database(const std::filesystem::path& path) {
    return open_database(path, PoolOptions{});
}

Result<Pool> open_database(const std::filesystem::path& path, PoolOptions options) {
    // The parent folder is made private before SQLite creates the file. A bare file name has no
    // parent, so this step is skipped.
    if (path.has_parent_path()) {
        if (const auto error = fsperms::create_private_dirs(path.parent_path())) {
            return std::unexpected(AppError::io(error.message()));
        }
    }
    auto pool = Pool::open(path, std::move(options));
    if (!pool) return std::unexpected(pool.error());
    {
        // Migrations run on a connection held in this block, and it is given back before
        // `db.ready` is logged and the pool returned.
        auto connection = pool->acquire();
        if (!connection) return std::unexpected(connection.error());
        if (auto migrated = run_migrations(**connection, built_in_migrations()); !migrated) {
            return std::unexpected(migrated.error());
        }
    }
    log::info(kLogTarget, "db.ready", {{"path", path}});
    return pool;
}

}  // namespace kalmora::db
