#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "core/lib.hpp"
#include "platform/pulse/backends.hpp"
#include "support/fake_keychain.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using test::LogRecorder;
using test::TempDir;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SetupTest : public ::testing::Test {
  protected:
    std::expected<std::shared_ptr<AppState>, std::string> start() {
        auto state = setup({.data_dir = data_dir,
                            .runtime = &runtime,
                            .session = api::SessionStore(keychain),
                            .audio = audio});
        if (state) started.push_back(*state);
        return state;
    }

    // Every start runs an upload worker; each is ended before the runtime goes, so no task is
    // left inside a database call when it is torn down.
    void TearDown() override {
        for (const auto& state : started) {
            [[maybe_unused]] const bool sent =
                runtime.block_on(state->upload_tx.send(std::nullopt));
            runtime.block_on(state->upload_tasks->end_all());
            while (!state->upload_tx.is_closed())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<std::string> applied_migrations(const db::Pool& pool) {
        auto rows = pool.fetch_all(
            "SELECT version || ' ' || description || ' ' || installed_on AS line FROM "
            "schema_migrations "
            "WHERE success ORDER BY version");
        std::vector<std::string> lines;
        if (!rows) return {"<" + rows.error().display() + ">"};
        for (const auto& row : *rows) lines.push_back(row.text("line").value_or("<undecodable>"));
        return lines;
    }

    TempDir root;
    fs::path data_dir = root / "home/.local/share/com.kalmora.desktop";
    rt::Runtime runtime;
    std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    audio::AudioBackends audio = pulse::audio_backends();
    std::vector<std::shared_ptr<AppState>> started;
};

TEST_F(SetupTest, FirstStartBuildsAPrivateDataFolderWithDatabaseAndLog) {
    LogRecorder log;
    const auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error();

    for (const auto& folder : {data_dir, data_dir / "recordings", data_dir / "logs"}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    for (const auto* name : {"kalmora.db", "kalmora.db-wal", "kalmora.db-shm"}) {
        EXPECT_EQ(mode_of(data_dir / name), 0600u) << name;
    }
    // The recorder records from the audio the shell handed in.
    EXPECT_EQ((*state)->audio.input, audio.input);
    const auto migrations = applied_migrations((*state)->db);
    ASSERT_EQ(migrations.size(), 4u);
    EXPECT_TRUE(migrations[0].starts_with("202605270001 initial schema "));
    EXPECT_TRUE(migrations[1].starts_with("202605280001 recordings remote id unique "));
    EXPECT_TRUE(migrations[2].starts_with("202607030001 awaiting consent state "));
    EXPECT_TRUE(migrations[3].starts_with("202612160001 recordings remote base url "));

    log::flush();
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const auto log_file = data_dir / "logs" / log::file_name_for(today);
    EXPECT_EQ(log_file.filename().string().size(), std::string("kalmora.log.2026-01-01").size());
    EXPECT_EQ(mode_of(log_file), 0600u);
    std::vector<std::string> messages;
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) {
        const auto event = nlohmann::json::parse(line);
        EXPECT_TRUE(event.contains("timestamp") && event.contains("level") &&
                    event.contains("target"))
            << line;
        messages.push_back(event["fields"]["message"]);
        if (messages.back() == "kalmora.startup") {
            EXPECT_EQ(event["fields"]["app_data_dir"], data_dir.string());
            EXPECT_EQ(event["target"], "kalmora_desktop_lib");
            EXPECT_EQ(event["level"], "INFO");
        }
    }
    const auto position = [&](const std::string& message) {
        return std::find(messages.begin(), messages.end(), message) - messages.begin();
    };
    ASSERT_LT(position("kalmora.startup"), static_cast<long>(messages.size()));
    ASSERT_LT(position("db.ready"), static_cast<long>(messages.size()));
    EXPECT_LT(position("kalmora.startup"), position("db.ready"));

    EXPECT_FALSE(api::read_token((*state)->access_token));
    EXPECT_EQ(log.count("keychain.load_failed"), 0u);
    EXPECT_EQ(log.count("settings.api_base_url_rejected"), 0u);
}

TEST_F(SetupTest, SecondStartAppliesNothing) {
    const auto first = start();
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto before = applied_migrations((*first)->db);

    LogRecorder log;
    const auto second = start();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(applied_migrations((*second)->db), before);
    EXPECT_EQ(log.count("db.ready"), 1u);
}

TEST_F(SetupTest, StoredSessionFillsTheTokenSlotsAndRequeuesStrandedUploads) {
    ASSERT_TRUE(start().has_value());
    {
        auto pool = db::open_database(data_dir / "kalmora.db");
        ASSERT_TRUE(pool.has_value());
        ASSERT_TRUE(pool->execute(
            "INSERT INTO recordings (id, started_at, local_path, state, error_message) "
            "VALUES ('r1', '2026-06-01T09:30:15+00:00', '/x/r1.wav', 'failed', 'auth_expired')"));
    }
    keychain = std::make_shared<test::FakeKeychain>(
        R"({"api_key":"k","jwt":"access","refresh_token":"refresh"})");

    LogRecorder log;
    const auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(api::read_token((*state)->access_token), "access");
    EXPECT_EQ(api::read_token((*state)->refresh_token), "refresh");
    const auto requeued = log.named("startup.requeue_auth_stranded");
    ASSERT_EQ(requeued.size(), 1u);
    EXPECT_EQ(requeued[0]["fields"]["recording_id"], "r1");
    // The upload worker started by setup takes it from the queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.count("upload.enqueue_received") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(log.named("upload.enqueue_received").at(0)["fields"]["recording_id"], "r1");
}

TEST_F(SetupTest, WithoutAnAccessTokenNothingIsRequeued) {
    keychain = std::make_shared<test::FakeKeychain>(R"({"refresh_token":"refresh"})");
    const auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_FALSE(api::read_token((*state)->access_token));
    EXPECT_EQ(api::read_token((*state)->refresh_token), "refresh");
    EXPECT_FALSE((*state)->upload_tx.try_receive().has_value());
}

TEST_F(SetupTest, UnreadableKeychainStartsSignedOut) {
    keychain->fail({.get = {"no secret service"}});
    LogRecorder log;
    const auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_FALSE(api::read_token((*state)->access_token));
    const auto warned = log.named("keychain.load_failed");
    ASSERT_EQ(warned.size(), 1u);
    const std::string error = warned[0]["fields"]["error"];
    EXPECT_TRUE(error.starts_with("Internal error: keyring ")) << error;
    EXPECT_NE(error.find("no secret service"), std::string::npos) << error;
    EXPECT_EQ(warned[0]["level"], "WARN");
}

TEST_F(SetupTest, RejectedApiAddressFallsBackToTheBuiltInOne) {
    ASSERT_TRUE(start().has_value());
    {
        auto pool = db::open_database(data_dir / "kalmora.db");
        ASSERT_TRUE(pool->execute(
            "INSERT INTO settings (key, value) VALUES ('api_base_url', 'http://localhost:8080')"));
    }
    LogRecorder log;
    const auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error();
    const auto warned = log.named("settings.api_base_url_rejected");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["fields"]["configured"], "http://localhost:8080");
    EXPECT_EQ(warned[0]["fields"]["fallback"], KALMORA_DEFAULT_API_BASE_URL);
    EXPECT_EQ((*state)->api->client.base_url(), KALMORA_DEFAULT_API_BASE_URL);
    EXPECT_EQ(
        warned[0]["fields"]["error"],
        "API-URL muss HTTPS verwenden. Unverschlüsselte Verbindungen sind nur für localhost in "
        "Entwicklungs-Builds erlaubt.");
}

TEST_F(SetupTest, AFileInPlaceOfASubfolderStopsTheStart) {
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "logs") << "not a folder";
    const auto state = start();
    ASSERT_FALSE(state.has_value());
    EXPECT_FALSE(state.error().empty());
    EXPECT_FALSE(fs::exists(data_dir / "kalmora.db"));
}

TEST_F(SetupTest, AFileThatIsNotADatabaseStopsTheStartAndStaysUnchanged) {
    fs::create_directories(data_dir);
    const std::string garbage(4096, 'g');
    std::ofstream(data_dir / "kalmora.db", std::ios::binary) << garbage;

    const auto state = start();
    ASSERT_FALSE(state.has_value());
    EXPECT_TRUE(state.error().starts_with("initialize SQLite pool: Database error: "))
        << state.error();
    EXPECT_EQ(read_all(data_dir / "kalmora.db"), garbage);
}

}  // namespace
}  // namespace kalmora
