/*
 * Gives database tests a temporary data folder with a recordings subfolder and a migrated database
 * opened in SetUp. insert writes a recordings row from a RowSpec and always points its local path
 * at recordings/<id>.wav. column reads one value back as text, so tests can compare values without
 * caring about SQL types.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::test {

// A recording row to insert; the offsets are SQLite date modifiers applied to now.
struct RowSpec {
    std::string id;
    std::string state;
    // "-1 hours" yields an hour before now, which insert writes as YYYY-MM-DDTHH:MM:SS+00:00.
    std::string started_offset = "-1 hours";
    std::optional<std::string> remote_id = std::nullopt;
    std::optional<std::string> error_message = std::nullopt;
    // Passed to datetime(), so updated_at takes SQLite's "YYYY-MM-DD HH:MM:SS" form without an
    // offset.
    std::string updated_offset = "+0 seconds";
};

// A data folder with its `recordings` subfolder and a migrated database.
class DataFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(recordings_dir());
        auto opened = db::open_database(dir.path() / "kalmora.db");
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        // pool is optional because a Pool only exists once open_database has succeeded here.
        pool.emplace(std::move(*opened));
    }

    std::filesystem::path recordings_dir() const { return dir.path() / "recordings"; }
    std::filesystem::path wav_path(const std::string& id) const {
        return recordings_dir() / (id + ".wav");
    }

    // Writes a file of `bytes` bytes.
    static void write_file(const std::filesystem::path& path, std::size_t bytes) {
        std::ofstream out(path, std::ios::binary);
        // Writes bytes copies of 'x' in binary mode, so the file size equals bytes exactly.
        out << std::string(bytes, 'x');
    }

    // Inserts a row whose WAV path lies in `recordings`.
    void insert(const RowSpec& row) {
        const auto inserted = pool->execute(
            "INSERT INTO recordings (id, remote_id, started_at, local_path, state, error_message, "
            "updated_at) "
            "VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', ?3), ?4, ?5, ?6, "
            "datetime('now', ?7))",
            {row.id, to_param(row.remote_id), row.started_offset, wav_path(row.id).string(),
             row.state, to_param(row.error_message), row.updated_offset});
        ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
    }

    // NULL reads as "<null>", a missing row as "<no row>" and a failed text read as its error in
    // angle brackets. name is pasted into the SQL, so it must be a column expression.
    std::string column(const std::string& id, const std::string& name) {
        auto rows = pool->fetch_all("SELECT CAST(COALESCE(" + name +
                                        ", '<null>') AS TEXT) AS v FROM recordings WHERE id = ?1",
                                    {id});
        if (!rows || rows->empty()) return "<no row>";
        auto value = rows->front().text("v");
        return value ? *value : "<" + value.error() + ">";
    }

    static db::Param to_param(const std::optional<std::string>& value) {
        // nullopt binds SQL NULL rather than an empty string.
        return value ? db::Param(*value) : db::Param(nullptr);
    }

    TempDir dir;
    std::optional<db::Pool> pool;
};

}  // namespace kalmora::test
