/*
 * Tests setup, which turns a data folder, a runtime, a session store over a keychain and the
 * shell's audio backends into an AppState. It creates private folders, opens and migrates the
 * SQLite database, and writes JSON log lines. It also loads stored tokens, requeues uploads
 * stranded by an expired login, checks the stored API address and recovers recordings cut off by
 * an earlier run. The fixture's start keeps every state it builds so that TearDown can stop each
 * upload worker before the runtime is destroyed. Tests change the keychain or the database between
 * starts, then start again over the same folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "commands/settings.hpp"
#include "core/lib.hpp"
#include "db/recordings.hpp"
#include "platform/pulse/backends.hpp"
#include "support/fake_keychain.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using test::LogRecorder;
using test::TempDir;

// Includes the setuid, setgid and sticky bits. When stat fails the result is 0xFFFF, which can
// never equal an expected mode such as 0700.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
}

// Reads raw bytes so a byte-for-byte comparison can show the file was not rewritten.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SetupTest : public ::testing::Test {
  protected:
    // Each start builds a fresh SessionStore over the current keychain, so replacing keychain
    // before a start changes what that start loads.
    std::expected<std::shared_ptr<AppState>, std::string> start() {
        auto state = setup({.data_dir = data_dir,
                            .runtime = &runtime,
                            .session = api::SessionStore(keychain),
                            .audio = audio});
        // Only successful starts have a worker to stop.
        if (state) started.push_back(*state);
        return state;
    }

    // Every start runs an upload worker; each is ended before the runtime goes, so no task is
    // left inside a database call when it is torn down.
    void TearDown() override {
        for (const auto& state : started) {
            // The empty message is queued for the worker. Its result is ignored because a worker
            // that has already gone is fine here.
            [[maybe_unused]] const bool sent =
                runtime.block_on(state->upload_tx.send(std::nullopt));
            runtime.block_on(state->upload_tasks->end_all());
            // The channel closes once the worker drops its end. Polling for that keeps the next
            // state's shutdown, and the runtime's destruction, from overlapping a live worker.
            while (!state->upload_tx.is_closed())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Gives one line per successful migration, "version description installed_on", in version
    // order. A failed query becomes a single "<error>" entry, so count and equality checks fail
    // visibly instead of throwing.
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
    // A nested path that does not exist yet, so setup has to create every parent folder.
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
    // Finding the -wal and -shm files shows that the database was opened in WAL mode and that its
    // side files are private too.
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

    // Flushes buffered events so the file holds them before it is read.
    log::flush();
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const auto log_file = data_dir / "logs" / log::file_name_for(today);
    // Compares only the name's length with a name carrying a ten-character date, because the real
    // name depends on today.
    EXPECT_EQ(log_file.filename().string().size(), std::string("kalmora.log.2026-01-01").size());
    EXPECT_EQ(mode_of(log_file), 0600u);
    std::vector<std::string> messages;
    std::ifstream in(log_file);
    // Each line is one JSON event with the message under fields.message.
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
    // A missing message yields messages.size(), so the two ASSERT_LT checks below prove both
    // messages are present before their order is compared.
    const auto position = [&](const std::string& message) {
        return std::find(messages.begin(), messages.end(), message) - messages.begin();
    };
    ASSERT_LT(position("kalmora.startup"), static_cast<long>(messages.size()));
    ASSERT_LT(position("db.ready"), static_cast<long>(messages.size()));
    EXPECT_LT(position("kalmora.startup"), position("db.ready"));

    // A fresh keychain holds no session, and a clean start logs neither warning.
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
    // Equal lines, including installed_on, show that no migration was applied again.
    EXPECT_EQ(applied_migrations((*second)->db), before);
    EXPECT_EQ(log.count("db.ready"), 1u);
}

// The first start creates the schema. The row is then written directly as an upload that failed on
// an expired login, and tokens are put into a new keychain for the second start.
TEST_F(SetupTest, StoredSessionFillsTheTokenSlotsAndRequeuesStrandedUploads) {
    ASSERT_TRUE(start().has_value());
    {
        // The scope closes this pool before the next start opens the database.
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

// With only a refresh token nothing is requeued, as the empty upload channel shows.
TEST_F(SetupTest, WithoutAnAccessTokenNothingIsRequeued) {
    keychain = std::make_shared<test::FakeKeychain>(R"({"refresh_token":"refresh"})");
    const auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_FALSE(api::read_token((*state)->access_token));
    EXPECT_EQ(api::read_token((*state)->refresh_token), "refresh");
    EXPECT_FALSE((*state)->upload_tx.try_receive().has_value());
}

TEST_F(SetupTest, UnreadableKeychainStartsSignedOut) {
    // The keychain read fails, yet the start succeeds signed out and logs one warning that carries
    // the keychain's error text.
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

// The stored plain-HTTP address is refused at start, with a warning naming it and the fallback,
// and the client uses the built-in address instead.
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

// A file where the logs folder belongs makes folder creation fail, and this happens before the
// database is created.
TEST_F(SetupTest, AFileInPlaceOfASubfolderStopsTheStart) {
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "logs") << "not a folder";
    const auto state = start();
    ASSERT_FALSE(state.has_value());
    EXPECT_FALSE(state.error().empty());
    EXPECT_FALSE(fs::exists(data_dir / "kalmora.db"));
}

// The start fails with the SQLite error, and the file keeps all its bytes, so it is neither
// replaced nor migrated.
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

// Files an earlier run left cannot hold up the start: one whose chunks never end, and one that
// keeps whoever opens it for reading waiting until someone writes to it.
TEST_F(SetupTest, InterruptedRecordingsNeverHoldUpTheStart) {
    ::alarm(120);  // a start that never ends fails the test instead of hanging it
    ASSERT_TRUE(start().has_value());
    const auto looping = data_dir / "recordings" / "looping.wav";
    {
        // 32000 interleaved samples over 2 channels are 16000 frames, which is one second at 16000
        // Hz, the duration expected below.
        auto writer = audio::WavWriter::create(looping, {16'000, 2});
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_frames(std::vector<std::int16_t>(2 * 16'000, 99)));
        ASSERT_TRUE(writer->finalize());
        // Samples behind the declared data that read as a chunk of almost 4 GiB.
        const char chunk[] = {'A', 'B', 'C', 'D', '\xf8', '\xff', '\xff', '\xff',
                              0,   0,   0,   0,   0,      0,      0,      0};
        // The header written by finalize covers only the original data, so these bytes sit behind
        // the declared data.
        std::ofstream(looping, std::ios::binary | std::ios::app).write(chunk, sizeof chunk);
    }
    const auto stuck = data_dir / "recordings" / "stuck.wav";
    // A named pipe, so opening it for reading blocks until a writer appears.
    ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);
    {
        auto pool = db::open_database(data_dir / "kalmora.db");
        ASSERT_TRUE(pool.has_value());
        // Both rows are left in the recording state, as if the app had stopped mid-recording.
        ASSERT_TRUE(
            pool->execute("INSERT INTO recordings (id, started_at, local_path, state) VALUES "
                          "('looping', '2026-06-01T09:30:15+00:00', ?1, 'recording'), "
                          "('stuck', '2026-06-01T10:30:15+00:00', ?2, 'recording')",
                          {looping.string(), stuck.string()}));
    }

    LogRecorder log;
    const auto state = start();
    ASSERT_TRUE(state.has_value()) << state.error();
    // Settings can be read while the pipe's recovery is still waiting, so the start does not wait
    // for it.
    const auto settings = runtime.block_on(commands::settings_get_all((*state)->settings));
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->contains("apiBaseUrl")) << settings->dump();
    const auto waited_for = [&](const char* event, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log.count(event) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return log.count(event) >= count;
    };
    ASSERT_TRUE(waited_for("upload.worker.started", 1));
    ASSERT_TRUE(waited_for("recording.recovered", 1));
    EXPECT_EQ(log.named("recording.recovered")[0]["fields"]["recording_id"], "looping");
    const auto row = [&](const char* id) {
        auto found = db::get_recording((*state)->db, id);
        return found ? *found : std::nullopt;
    };
    // row folds both a database error and a missing row into nullopt.
    ASSERT_TRUE(row("looping") && row("stuck"));
    // Kept as recorded; the upload worker may already have held it for its consent.
    EXPECT_THAT(row("looping")->state, ::testing::AnyOf(db::RecordingState::Recorded,
                                                        db::RecordingState::AwaitingConsent));
    // One second shows that the duration comes from the declared data and ignores the bogus chunk.
    EXPECT_EQ(row("looping")->duration_seconds, 1);
    // Its recovery is still blocked on the pipe, so its state has not moved.
    EXPECT_EQ(row("stuck")->state, db::RecordingState::Recording);

    // Someone writes to the pipe: it was no recording.
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Under POSIX, a non-blocking open for writing fails until some reader has the pipe open, so
    // this loop also waits for recovery to reach the pipe.
    while ((writer = ::open(stuck.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(writer, 0) << std::strerror(errno);
    // The writer stays open until the event is seen, then it is closed whatever the outcome.
    const bool released = waited_for("recording.recovered_empty", 1);
    ::close(writer);
    ASSERT_TRUE(released);
    // The pipe held no audio, so its recording is marked failed.
    EXPECT_EQ(row("stuck")->state, db::RecordingState::Failed);
    ::alarm(0);
}

}  // namespace
}  // namespace kalmora
