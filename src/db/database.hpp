#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/timestamp.hpp"

struct sqlite3;
struct sqlite3_stmt;

// Every function here blocks (on the disk, or up to the busy time-out on a locked database):
// callers on the run time go through its blocking pool.
namespace kalmora::db {

// Bound positionally as ?1, ?2, ...
using Param = std::variant<std::nullptr_t, std::int64_t, std::string>;

using Blob = std::vector<std::uint8_t>;

// One result row, values copied out of the statement, columns looked up by name. Each accessor
// returns the decoding error as a text naming the column.
class Row {
  public:
    using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

    std::expected<std::string, std::string> text(std::string_view column) const;
    std::expected<std::optional<std::string>, std::string> optional_text(
        std::string_view column) const;
    std::expected<std::int64_t, std::string> integer(std::string_view column) const;
    std::expected<std::optional<std::int64_t>, std::string> optional_integer(
        std::string_view column) const;
    std::expected<Timestamp, std::string> timestamp(std::string_view column) const;
    std::expected<std::optional<Timestamp>, std::string> optional_timestamp(
        std::string_view column) const;
    std::expected<Blob, std::string> blob(std::string_view column) const;

    const std::vector<std::string>& columns() const { return *columns_; }
    const std::vector<Value>& values() const { return values_; }

    // Same column names and the same values with the same storage classes.
    friend bool operator==(const Row& a, const Row& b) {
        return a.columns() == b.columns() && a.values_ == b.values_;
    }

  private:
    std::expected<const Value*, std::string> find(std::string_view column) const;

    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
};

// One SQLite connection, used by one thread at a time.
class Connection {
  public:
    // Opens (creating the file when missing) and applies the connection options.
    static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One statement; returns the number of rows it changed.
    Result<std::uint64_t> execute(std::string_view sql, const std::vector<Param>& params = {});
    Result<std::vector<Row>> fetch_all(std::string_view sql, const std::vector<Param>& params = {});
    // Several statements without parameters, not cached (migration scripts).
    Result<void> execute_batch(std::string_view sql);

    // True between BEGIN and COMMIT/ROLLBACK.
    bool in_transaction() const;
    // The cheap liveness test the pool runs before handing the connection out.
    bool is_alive();

    std::size_t cached_statements() const { return lru_.size(); }
    bool is_cached(std::string_view sql) const { return cache_.contains(sql); }

  private:
    static constexpr std::size_t kStatementCacheSize = 100;

    struct CachedStatement {
        std::string sql;
        sqlite3_stmt* statement;
    };

    explicit Connection(sqlite3* handle) : handle_(handle) {}

    Result<sqlite3_stmt*> prepare(std::string_view sql);
    // Binds, steps to the end handing each row to `on_row`, and resets the statement.
    Result<sqlite3_stmt*> run(std::string_view sql, const std::vector<Param>& params,
                              const std::function<void(sqlite3_stmt*)>& on_row);
    AppError error() const;

    sqlite3* handle_;
    // Most recently used first; the map's keys view the strings held by the list's nodes.
    std::list<CachedStatement> lru_;
    std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> cache_;
};

struct PoolOptions {
    std::size_t max_connections = 5;
    // Only 0 is supported: connections are opened when first needed and none is kept warm.
    std::size_t min_connections = 0;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
    bool test_before_acquire = true;
    // Idle and lifetime limits are measured on this clock; tests hand in one they move by hand.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

namespace detail {
struct PoolShared;
}

// A connection taken from the pool; returned when destroyed. A connection given back in the middle
// of a transaction is rolled back, or closed when that fails, never handed on as it is.
class PooledConnection {
  public:
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

  private:
    friend class Pool;
    PooledConnection(std::shared_ptr<detail::PoolShared> pool,
                     std::unique_ptr<Connection> connection,
                     std::chrono::steady_clock::time_point created);
    void give_back();

    std::shared_ptr<detail::PoolShared> pool_;
    std::unique_ptr<Connection> connection_;
    std::chrono::steady_clock::time_point created_;
};

// Shared handle: copies share the same connections. Waiters are served in arrival order.
class Pool {
  public:
    // A handle to no database; every use fails with a DatabaseError.
    Pool() = default;

    // Opens one connection at once and tests it, so a file that is no database fails here.
    static Result<Pool> open(const std::filesystem::path& path, PoolOptions options = {});

    Result<PooledConnection> acquire() const;
    Result<std::uint64_t> execute(std::string_view sql,
                                  const std::vector<Param>& params = {}) const;
    Result<std::vector<Row>> fetch_all(std::string_view sql,
                                       const std::vector<Param>& params = {}) const;

    // Open connections, handed out or idle.
    std::size_t size() const;
    std::size_t idle_count() const;
    // Callers blocked in acquire().
    std::size_t waiting() const;

  private:
    explicit Pool(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<detail::PoolShared> shared_;
};

// Creates the folder of `path`, opens the pool, applies the built-in migrations and logs
// "db.ready". IoError when the folder cannot be created, DatabaseError for everything else.
Result<Pool> open_database(const std::filesystem::path& path);
Result<Pool> open_database(const std::filesystem::path& path, PoolOptions options);

}  // namespace kalmora::db
