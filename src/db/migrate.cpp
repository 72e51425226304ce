/*
 * Checks the database's migration bookkeeping against a list of migrations and applies the missing
 * ones, in ascending version order. The built-in list is parsed once from the embedded scripts:
 * each file name gives a version and a description, and each script's bytes give a SHA-384
 * checksum. run_migrations first creates the schema_migrations table if needed and reads it. It
 * then rejects any recorded row that is incomplete, unknown or has a different checksum. Only
 * after that does apply run each pending script in its own transaction, together with the insert
 * of its bookkeeping row.
 */
#include "db/migrate.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "db/embedded_migrations.hpp"

namespace kalmora::db {
namespace {

// IF NOT EXISTS lets every start issue this statement; checksum holds the 48-byte digest and
// execution_time the nanoseconds that apply measures.
constexpr std::string_view kCreateBookkeeping = R"(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time INTEGER NOT NULL
))";

// Two lowercase hex digits per byte, so a 48-byte digest becomes 96 characters; a byte of 10
// becomes "0a".
std::string to_hex(const Sha384& digest) {
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const auto byte : digest) hex += fmt::format("{:02x}", byte);
    return hex;
}

// A malformed name is a mistake in the source tree, caught by the first test that opens a database.
Migration parse_script(const EmbeddedScript& script) {
    std::string_view name = script.file_name;
    // For "0003_add_remote_url.sql" the underscore is at index 4 and from_chars reads "0003" as
    // version 3.
    const auto underscore = name.find('_');
    std::int64_t version = 0;
    const auto parsed =
        std::from_chars(name.data(), name.data() + std::min(underscore, name.size()), version);
    // The digits must fill exactly the text before the first underscore, and the name must end in
    // ".sql"; anything else ends the process.
    if (underscore == std::string_view::npos || parsed.ec != std::errc() ||
        parsed.ptr != name.data() + underscore || !name.ends_with(".sql")) {
        fmt::print(stderr, "malformed migration file name: {}\n", name);
        std::abort();
    }
    // The length drops the underscore and the four characters of ".sql", so the example gives
    // "add_remote_url", then "add remote url" once underscores become spaces.
    std::string description(name.substr(underscore + 1, name.size() - underscore - 1 - 4));
    std::replace(description.begin(), description.end(), '_', ' ');
    return {version, std::move(description), script.text, sha384(script.text)};
}

struct Recorded {
    bool success;
    Blob checksum;
};

// The map is keyed by version, so the checks below walk the recorded versions in ascending order.
// A nonzero success counts as completed, and the error reported is that of the first of the three
// columns that fails to decode.
Result<std::map<std::int64_t, Recorded>> read_bookkeeping(Connection& connection) {
    auto rows = connection.fetch_all(
        "SELECT version, success, checksum FROM schema_migrations ORDER BY version");
    if (!rows) return std::unexpected(rows.error());
    std::map<std::int64_t, Recorded> recorded;
    for (const auto& row : *rows) {
        const auto version = row.integer("version");
        const auto success = row.integer("success");
        auto checksum = row.blob("checksum");
        if (!version || !success || !checksum) {
            return std::unexpected(AppError::database(!version   ? version.error()
                                                      : !success ? success.error()
                                                                 : checksum.error()));
        }
        recorded.emplace(*version, Recorded{*success != 0, std::move(*checksum)});
    }
    return recorded;
}

Result<void> apply(Connection& connection, const Migration& migration) {
    // ROLLBACK is sent only while a transaction is open; if BEGIN itself failed there is nothing
    // to undo. Its own result is ignored, so the reported text is always the first cause.
    const auto fail = [&](const AppError& cause) -> Result<void> {
        if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
        return std::unexpected(AppError::database(
            fmt::format("while executing migration {}: {}", migration.version, cause.text())));
    };
    // IMMEDIATE takes the write lock at once, so any wait for another writer happens before the
    // script starts, not partway through it.
    if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
    const auto started = std::chrono::steady_clock::now();
    // The whole script runs inside this transaction, so its changes and its bookkeeping row are
    // committed or rolled back together.
    if (auto done = connection.execute_batch(migration.sql); !done) return fail(done.error());
    // The timing starts after BEGIN, so the recorded execution_time leaves out any wait for the
    // lock.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    // The digest goes in as a hex literal: parameters carry no blobs, and hex digits are safe SQL.
    const auto insert = fmt::format(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?1, ?2, 1, X'{}', ?3)",
        to_hex(migration.checksum));
    if (auto recorded = connection.execute(
            insert, {migration.version, migration.description, std::int64_t{elapsed.count()}});
        !recorded) {
        return fail(recorded.error());
    }
    if (auto committed = connection.execute("COMMIT"); !committed) return fail(committed.error());
    return {};
}

}  // namespace

// SHA-384 yields 48 bytes, which fill the array exactly; the length out-parameter is not read.
Sha384 sha384(std::string_view bytes) {
    Sha384 digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha384(), nullptr);
    return digest;
}

const std::vector<Migration>& built_in_migrations() {
    // A function-local static is built once, on the first call, and later calls return the same
    // list.
    static const std::vector<Migration> migrations = [] {
        std::vector<Migration> list;
        for (const auto& script : embedded_migration_scripts())
            list.push_back(parse_script(script));
        // Sorting makes the order independent of the order of the embedded scripts.
        std::sort(list.begin(), list.end(),
                  [](const Migration& a, const Migration& b) { return a.version < b.version; });
        return list;
    }();
    return migrations;
}

Result<void> run_migrations(Connection& connection, std::span<const Migration> migrations) {
    if (auto created = connection.execute(kCreateBookkeeping); !created) {
        return std::unexpected(created.error());
    }
    auto recorded = read_bookkeeping(connection);
    if (!recorded) return std::unexpected(recorded.error());

    // Every recorded row is checked before anything is applied, so a mismatch leaves the database
    // as it was found.
    for (const auto& [version, entry] : *recorded) {
        if (!entry.success) {
            return std::unexpected(AppError::database(
                fmt::format("migration {} is recorded as not completed", version)));
        }
        const auto built_in =
            std::find_if(migrations.begin(), migrations.end(),
                         [&](const Migration& m) { return m.version == version; });
        if (built_in == migrations.end()) {
            return std::unexpected(AppError::database(fmt::format(
                "migration {} was applied but is not built into this program", version)));
        }
        // The four-iterator form also compares lengths, so a stored blob of any other size counts
        // as a changed checksum.
        if (!std::equal(entry.checksum.begin(), entry.checksum.end(), built_in->checksum.begin(),
                        built_in->checksum.end())) {
            return std::unexpected(AppError::database(fmt::format(
                "migration {} was changed after it was applied (checksum differs)", version)));
        }
    }

    std::vector<const Migration*> pending;
    for (const auto& migration : migrations) {
        if (!recorded->contains(migration.version)) pending.push_back(&migration);
    }
    // Pending migrations are sorted by version, so they run in ascending order even when the span
    // passed in is not sorted.
    std::sort(pending.begin(), pending.end(),
              [](const Migration* a, const Migration* b) { return a->version < b->version; });
    for (const auto* migration : pending) {
        if (auto applied = apply(connection, *migration); !applied) return applied;
    }
    return {};
}

}  // namespace kalmora::db
