/*
 * Tests the upload worker, which takes a recording row through encoding its WAV to Ogg Opus,
 * uploading it to a fake core service over HTTPS, polling the service's status and writing the
 * outcome back to the recordings table. The fixture connects a real API client to a scripted fake
 * service. It swaps in a virtual clock, so retry waits take no real time yet are recorded, and an
 * app double that records emitted events. A single in-flight set is shared by every context built
 * from the fixture. Most tests script replies, run one task to the end with run_task, then check
 * the row's columns, the events, the waits, the log counts and the requests the service received.
 * Other tests drive the queue-fed worker loop or a rescan, and a subclass adds a second service
 * reached at another address.
 */
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "db/recordings.hpp"
#include "fake_service/client_fixture.hpp"
#include "fake_service/fake_service.hpp"
#include "fake_service/memory_session.hpp"
#include "rt/rt.hpp"
#include "support/log_capture.hpp"
#include "support/recordings_fixture.hpp"
#include "support/small_tmpfs.hpp"
#include "upload/encoder.hpp"
#include "upload/worker.hpp"

namespace kalmora::upload {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::Pair;

// Endpoint keys used both to script replies and to count or fetch received requests; the status
// and delete keys match any recording id in the path, as the ids read back from their requests
// show.
constexpr const char* kUpload = "POST /v1/recordings";
constexpr const char* kStatus = "GET /v1/recordings/{id}";
constexpr const char* kRefresh = "POST /v1/auth/refresh";
constexpr const char* kDelete = "DELETE /v1/recordings/{id}";
// Stored as metadata_json by add_row unless a test passes something else. With it a row passes the
// consent gate; with nullopt (ConsentGateHoldsTheRecording) the row is held as awaiting_consent.
constexpr const char* kConfirmed = R"({"consent":{"status":"confirmed"}})";

// Waits take no real time: each one moves the clock on at once and is noted.
class VirtualClock : public UploadClock {
  public:
    // The fixed start plus the sum of every wait so far, so time moves only when the worker waits.
    rt::Clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return start_ + elapsed_;
    }
    // Resolves false once the stop signal has been stopped; GateReadFailureIsRetriedWithoutSending
    // stops it from on_wait, so its wait returns false.
    rt::Task<bool> wait(rt::Clock::duration duration, StopSignal stop) override {
        // The hook is copied under the lock and called after release; a hook that calls now() or
        // waits() would otherwise deadlock on this non-recursive mutex.
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            elapsed_ += duration;
            // Recorded truncated to whole seconds, so a 1500 ms wait would be noted as 1s and a
            // sub-second one as 0s.
            waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration));
            hook = on_wait;
        }
        if (hook) hook();
        co_return !stop.stopped();
    }
    std::vector<std::chrono::seconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    // The waits after the first `from`.
    std::vector<std::chrono::seconds> waits_since(std::size_t from) const {
        std::lock_guard lock(mutex_);
        // from is clamped to the size, so an index past the end gives an empty vector; with three
        // waits recorded, waits_since(1) returns the last two.
        return {waits_.begin() + static_cast<long>(std::min(from, waits_.size())), waits_.end()};
    }

    // Tests use it to act in the middle of a retry wait: free disk space, tombstone a row, or stop
    // the task.
    std::function<void()> on_wait;

  private:
    // Mutable so the const accessors can lock; worker tasks call in from runtime threads while the
    // test thread reads.
    mutable std::mutex mutex_;
    // Taken from the real clock once, at construction.
    const rt::Clock::time_point start_ = rt::Clock::now();
    rt::Clock::duration elapsed_{};
    std::vector<std::chrono::seconds> waits_;
};

// Records each emitted event with its recording id, and each show_main_window call as a "window"
// entry with an empty id, for the tests to compare in order.
class RecordingApp : public UploadApp {
  public:
    void emit(std::string_view event, const std::string& recording_id) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), recording_id);
        }
        // Called after the lock is released, so the callback may query the database or call
        // events() without deadlocking.
        if (on_event) on_event(event);
    }
    void show_main_window() override {
        std::lock_guard lock(mutex_);
        events_.emplace_back("window", "");
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Table-driven tests clear between cases, because event_names keeps every window entry
    // whatever its id, and an earlier case's entries would leak into the next.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Runs on the upload task as it emits; set only while no task runs.
    std::function<void(std::string_view)> on_event;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, since the
// stream iterator then starts at its end.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Uses the base fixture's temporary dir, pool, insert, column, wav_path and recordings_dir. Fields
// are built in declaration order: the service, token slots and session must exist before
// make_client runs in client's initializer.
class UploadWorkerTest : public test::DataFolderTest {
  public:
    // Used for both the fixture's service and the second service in MovedSignInTest, each with its
    // own directory.
    static test::FakeCoreService::Options service_options(const std::filesystem::path& where) {
        test::FakeCoreService::Options options;
        options.dir = where;
        return options;
    }

    // The client trusts the fake service's certificate as an extra CA and reads its tokens from
    // the two slots.
    api::ApiClient make_client() {
        api::HttpOptions options;
        options.extra_ca_file = service.certificate_file();
        auto built = api::build_api_client(service.base_url(), access, refresh, session, options);
        // Throwing from a field initializer makes fixture construction fail, so no test runs
        // without a client.
        if (!built) throw std::runtime_error(built.error().display());
        return *built;
    }

    // Table tests call this for each case, because a refused refresh clears the refresh token
    // (signed_in_after is false for "refused").
    void sign_in() {
        const auto tokens = service.sign_in();
        api::set_token(access, tokens.access_token);
        api::set_token(refresh, tokens.refresh_token);
    }

    // Writes a 16 kHz 16-bit WAV; the ASSERTs return only from this helper, so the caller goes on
    // after a failure.
    void write_wav(const std::string& id, std::uint16_t channels = 1, std::size_t seconds = 1) {
        auto writer = audio::WavWriter::create(wav_path(id), audio::WavSpec{16'000, channels});
        ASSERT_TRUE(writer.has_value()) << writer.error().display();
        // The sample count is 16,000 × channels × seconds, interleaved: a one-second stereo file
        // holds 32,000 samples and a 20-second mono file holds 320,000.
        std::vector<std::int16_t> samples(16'000u * channels * seconds);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // A sine stepping 0.05 radians per sample with peak 8000, well inside the int16 range.
            samples[i] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.05));
        }
        ASSERT_TRUE(writer->write_frames(samples).has_value());
        ASSERT_TRUE(writer->finalize().has_value());
    }

    // A row with its WAV; consent confirmed unless `metadata` says otherwise.
    void add_row(const std::string& id, const std::string& state,
                 std::optional<std::string> remote_id = std::nullopt,
                 std::optional<std::string> metadata = kConfirmed) {
        // The WAV is written first, so the row never names a file that does not yet exist.
        write_wav(id);
        insert(test::RowSpec{.id = id, .state = state, .remote_id = std::move(remote_id)});
        // Metadata is set with a separate update after the insert. A nullopt here leaves the row
        // without consent.
        ASSERT_TRUE(pool->execute("UPDATE recordings SET metadata_json = ?1 WHERE id = ?2",
                                  {to_param(metadata), id}));
    }

    // Every context shares the fixture's virtual clock and in-flight set, so waits and slots from
    // loops, rescans and single tasks all show up in one place. Tests change timing on their own
    // copy.
    UploadContext context(bool auto_delete = false) {
        auto made = make_upload_context(*pool, client, auto_delete, app);
        made.clock = clock;
        made.in_flight = in_flight;
        return made;
    }

    // Blocks until the task for id returns; its stop signal is never stopped.
    void run_task(const std::string& id, bool auto_delete = false) {
        runtime.block_on(upload_recording(context(auto_delete), id, StopSignal{}));
    }

    // As the rescan starts a task: true when one was started; returns once it has ended.
    bool spawn_upload_once_and_wait(const std::string& id) {
        const auto scan_context = context();
        const bool started =
            runtime.block_on([](const UploadContext& c, const std::string& key) -> rt::Task<bool> {
                co_return spawn_upload_once(c, key);
            }(scan_context, id));
        // Waits until the spawned task has released its slot. If none was started, the id was
        // never inserted and the wait ends at once.
        wait_for([&] { return !in_flight->contains(id); });
        return started;
    }

    // A 200 reply in the service's recording shape; the worker checks only the state here, so
    // callers pass any remote id.
    static ScriptedReply state_reply(const std::string& remote_id, const std::string& state,
                                     std::optional<std::string> error_message = std::nullopt) {
        auto resource =
            test::FakeCoreService::make_recording(remote_id, "2026-12-14T10:00:00Z", state);
        // An absent reason is sent as JSON null, which the "reported failed" case expects to
        // become the default message.
        resource["error_message"] =
            error_message ? nlohmann::json(*error_message) : nlohmann::json();
        return ScriptedReply::raw(200, nlohmann::json{{"recording", resource}}.dump());
    }

    // The next status request answers "completed".
    void complete_next_poll() { service.script(kStatus, state_reply("any", "completed")); }

    // Keeps the events for id in emitted order, plus every window entry, which carries an empty
    // id.
    std::vector<std::string> event_names(const std::string& id) const {
        std::vector<std::string> names;
        for (const auto& [name, payload] : app->events()) {
            if (payload == id || name == "window") names.push_back(name);
        }
        return names;
    }

    // Polls every 5 ms for up to 60 s of real time; the final ASSERT reports a timeout but returns
    // only from this static helper.
    static void wait_for(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(condition());
    }

    // Declared before client, because make_client reads its certificate file and base URL.
    test::FakeCoreService service{service_options(dir.path())};
    rt::Runtime runtime{rt::RuntimeOptions{4, 64}};
    std::shared_ptr<test::MemorySession> session = std::make_shared<test::MemorySession>();
    api::TokenSlot access;
    api::TokenSlot refresh;
    // Built from the fields above it; MovedSignInTest replaces it in its constructor.
    api::ApiClient client = make_client();
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<InFlightSet> in_flight = std::make_shared<InFlightSet>();
    // Captures the worker's log target, so tests count records by message and read their fields.
    test::LogRecorder logs{std::string(kWorkerLogTarget)};
};

// The happy path from a recorded row to a completed one, with the shape of the upload form
// checked.
TEST_F(UploadWorkerTest, RecordedRowIsEncodedUploadedPolledAndCompleted) {
    sign_in();
    add_row("r1", "recorded");
    // Gives the form a title field, which appears at index 3.
    ASSERT_TRUE(pool->execute("UPDATE recordings SET title = 'Planung' WHERE id = 'r1'"));
    complete_next_poll();
    run_task("r1");

    EXPECT_EQ(column("r1", "state"), "completed");
    EXPECT_EQ(column("r1", "remote_id"), "rec-2");  // the service's id
    EXPECT_THAT(event_names("r1"), ElementsAre("recording:uploaded", "recording:processed"));
    EXPECT_EQ(logs.count("upload.complete"), 1u);
    const auto sent = service.requests(kUpload);
    ASSERT_EQ(sent.size(), 1u);
    // The idempotency key is the local id, so every retry and resume (see ResumesFromEachState)
    // sends the same key.
    EXPECT_EQ(sent[0].headers.at("x-idempotency-key"), "r1");
    EXPECT_EQ(sent[0].form_files.at("audio"), "r1.ogg");
    EXPECT_EQ(sent[0].form_types.at("audio"), "audio/ogg");
    // Form order: 0 is the audio bytes, 3 the title, 4 the metadata. A mono file's metadata goes
    // out unchanged, as MetadataSentForTwoChannelRecordings shows.
    EXPECT_THAT(sent[0].form[3], Pair("title", "Planung"));
    EXPECT_THAT(sent[0].form[4], Pair("metadata", kConfirmed));
    // Every Ogg page begins with the capture pattern OggS.
    EXPECT_EQ(sent[0].form[0].second.substr(0, 4), "OggS");
    // Without automatic deletion both files stay, the upload file owner-only.
    const auto ogg = recordings_dir() / "r1.ogg";
    struct stat info {};
    ASSERT_EQ(::stat(ogg.c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits; 0600 means read and write for the owner
    // only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::exists(wav_path("r1")));
}

// With auto-delete on, both local files go once the recording completes.
TEST_F(UploadWorkerTest, AutoDeleteRemovesBothFilesAndKeepsThePath) {
    sign_in();
    add_row("r1", "recorded");
    complete_next_poll();
    run_task("r1", true);
    EXPECT_EQ(column("r1", "state"), "completed");
    EXPECT_FALSE(std::filesystem::exists(wav_path("r1")));
    EXPECT_FALSE(std::filesystem::exists(recordings_dir() / "r1.ogg"));
    // local_path still names the deleted WAV.
    EXPECT_EQ(column("r1", "local_path"), wav_path("r1").string());
    EXPECT_EQ(event_names("r1").back(), "recording:processed");
}

// One table for how each service answer ends a task: a final failure, the consent hold, a retry or
// a reported failure.
TEST_F(UploadWorkerTest, OutcomeTable) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, ScriptedReply>> script;
        bool expire = false;
        std::string state;
        std::string error;
        std::vector<std::string> events;
        // Cases that never retry expect no waits.
        std::vector<std::chrono::seconds> waits = {};
    };
    // Retried cases make one 5 s wait and then succeed, so they emit the same events as a clean
    // run.
    const std::vector<std::string> retried_and_done = {"recording:uploaded", "recording:processed"};
    // Each case scripts replies and expects a state and an error_message. "<null>" is how column
    // shows SQL NULL. "404" marks the row failed without emitting any event, and "refused refresh"
    // expires the access token first so that a refresh is attempted and refused.
    const std::vector<Case> cases = {
        {"413",
         {{kUpload, ScriptedReply::error(413, "TOO_LARGE", "zu groß")}},
         false,
         "failed",
         "Core API error: HTTP 413: TOO_LARGE: zu groß",
         {"recording:failed"}},
        {"404",
         {{kUpload, ScriptedReply::error(404, "CONSENT_REQUIRED", "weg")}},
         false,
         "failed",
         "Aufnahme ist auf dem Server nicht mehr vorhanden",
         {}},
        {"consent",
         {{kUpload, ScriptedReply::error(403, "CONSENT_REQUIRED", "fehlt")}},
         false,
         "awaiting_consent",
         "<null>",
         {"recording:awaiting_consent", "window"}},
        {"refused refresh",
         {{kRefresh, ScriptedReply::unauthorized()}},
         true,
         "failed",
         "auth_expired",
         {"recording:failed"}},
        // One status or code carrying another's marker text: decided on the status and code.
        {"503 mentioning 404",
         {{kUpload, ScriptedReply::error(503, "DOWN", "upstream said HTTP 404")},
          {kStatus, state_reply("x", "completed")}},
         false,
         "completed",
         "<null>",
         retried_and_done,
         {5s}},
        {"502 body mentioning 400",
         {{kUpload, ScriptedReply::text(502, "proxy: HTTP 400 from backend")},
          {kStatus, state_reply("x", "completed")}},
         false,
         "completed",
         "<null>",
         retried_and_done,
         {5s}},
        {"500 mentioning consent",
         {{kUpload, ScriptedReply::error(500, "BUG", "CONSENT_REQUIRED check crashed")},
          {kStatus, state_reply("x", "completed")}},
         false,
         "completed",
         "<null>",
         retried_and_done,
         {5s}},
        {"403 mentioning consent",
         {{kUpload, ScriptedReply::error(403, "FORBIDDEN", "no CONSENT_REQUIRED here")}},
         false,
         "failed",
         "Core API error: HTTP 403: FORBIDDEN: no CONSENT_REQUIRED here",
         {"recording:failed"}},
        {"409 mentioning 404",
         {{kUpload, ScriptedReply::error(409, "CONFLICT", "HTTP 404 elsewhere")}},
         false,
         "failed",
         "Core API error: HTTP 409: CONFLICT: HTTP 404 elsewhere",
         {"recording:failed"}},
        {"long reason",
         {{kStatus, state_reply("x", "failed", std::string(200'000, 'x'))}},
         false,
         "failed",
         std::string(512, 'x'),
         {"recording:uploaded", "recording:failed"}},
        {"reported failed",
         {{kStatus, state_reply("x", "failed")}},
         false,
         "failed",
         "core api reported failed",
         {"recording:uploaded", "recording:failed"}},
        {"reported failed with reason",
         {{kStatus, state_reply("x", "failed", "kaputt")}},
         false,
         "failed",
         "kaputt",
         {"recording:uploaded", "recording:failed"}},
    };
    // Each case gets a fresh row ("o0", "o1", …) and a new sign-in, because "refused refresh" ends
    // the sign-in.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        sign_in();
        app->clear();
        const std::string id = "o" + std::to_string(i);
        add_row(id, "recorded");
        if (c.expire) service.expire_access_tokens();
        for (const auto& [endpoint, reply] : c.script) service.script(endpoint, reply);
        // The wait count is taken first, so each case compares only its own waits.
        const auto waited_before = clock->waits().size();
        run_task(id);
        EXPECT_EQ(column(id, "state"), c.state);
        // For "long reason", a 200,000-character reason is stored as its first 512 characters.
        EXPECT_EQ(column(id, "error_message"), c.error);
        EXPECT_EQ(event_names(id), c.events);
        EXPECT_EQ(clock->waits_since(waited_before), c.waits);
    }
    // Only the "404" case logs this, once across the whole table.
    EXPECT_EQ(logs.count("upload.remote_gone; reconciled without tray error"), 1u);
}

// A rescan reads a row while its task is completing it; once that task has freed its slot the
// rescan starts another one, which finds the row done.
TEST_F(UploadWorkerTest, ATaskStartedOnARowAnotherTaskFinishedLeavesIt) {
    sign_in();
    add_row("r1", "recorded");
    complete_next_poll();
    std::vector<std::string> rescan_saw;
    // Runs on the upload task when it emits uploaded, while r1 is not yet completed, and reads
    // rows the way a rescan does.
    app->on_event = [&](std::string_view event) {
        if (event != "recording:uploaded") return;
        // The rescan's read, while the first task still works on the row.
        auto rows = pool->fetch_all(
            "SELECT id FROM recordings WHERE state IN "
            "('recorded','encoding','uploading','uploaded','processing')");
        // An ASSERT inside the lambda returns only from the lambda, not from the test.
        ASSERT_TRUE(rows);
        for (const auto& row : *rows) rescan_saw.push_back(row.text("id").value_or(""));
    };
    run_task("r1");
    // Cleared before the second task, so its events are not read again.
    app->on_event = nullptr;
    ASSERT_EQ(rescan_saw, std::vector<std::string>{"r1"});
    ASSERT_EQ(column("r1", "state"), "completed");
    // The first task has ended and freed the id: the rescan starts a task for what it read.
    ASSERT_FALSE(in_flight->contains("r1"));
    ASSERT_TRUE(spawn_upload_once_and_wait("r1"));

    EXPECT_EQ(column("r1", "state"), "completed");
    EXPECT_EQ(column("r1", "error_message"), "<null>");
    EXPECT_THAT(event_names("r1"), ElementsAre("recording:uploaded", "recording:processed"));
    EXPECT_EQ(logs.count("upload.attempt_failed"), 0u);
    // The second task found r1 completed and sent nothing.
    EXPECT_EQ(service.count(kUpload), 1u);

    // The same for a row failed for good meanwhile, and the failure write never overwrites
    // what another task finished.
    add_row("r2", "failed");
    // The stored reason lets the test check that running a task on a failed row leaves it as it
    // is.
    ASSERT_TRUE(pool->execute("UPDATE recordings SET error_message = 'alt' WHERE id = 'r2'"));
    run_task("r2");
    EXPECT_EQ(column("r2", "state"), "failed");
    EXPECT_EQ(column("r2", "error_message"), "alt");
    // Marking a completed row failed changes neither its state nor its null error.
    ASSERT_TRUE(db::mark_recording_failed(*pool, "r1", "spät"));
    EXPECT_EQ(column("r1", "state"), "completed");
    EXPECT_EQ(column("r1", "error_message"), "<null>");
}

// A failed encode is retried after a wait; a cut-off Ogg file is never uploaded.
TEST_F(UploadWorkerTest, AFullDiskWhileEncodingNeverUploadsAPartialFile) {
    sign_in();
    // A 1 MiB tmpfs mounted over the recordings directory.
    const test::SmallTmpfs disk(recordings_dir(), 1024 * 1024);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    // A resumed upload: its Ogg file has to be made again.
    add_row("r1", "uploading");
    // Replaces the WAV with 20 s of audio (640,000 bytes of samples), which still fits on the
    // small disk.
    write_wav("r1", 1, 20);
    // Leaves 12 KiB free, so encoding runs out of space partway through.
    ASSERT_TRUE(disk.fill_leaving(12 * 1024));
    // Space is freed during the first retry wait, so the second encode succeeds.
    clock->on_wait = [&] { disk.free_space(); };
    complete_next_poll();
    run_task("r1");

    EXPECT_EQ(logs.named("upload.attempt_failed").at(0)["fields"]["error"],
              "IO error: ogg page: No space left on device");
    // Exactly one 5 s wait: a single failed encode, then success.
    EXPECT_EQ(clock->waits(), std::vector<std::chrono::seconds>{5s});
    EXPECT_EQ(column("r1", "state"), "completed");
    // What went out is the whole recording, as an encoding with room to spare makes it.
    const auto spare = dir.path() / "spare";
    std::filesystem::create_directories(spare);
    std::filesystem::copy_file(wav_path("r1"), spare / "r1.wav");
    auto whole = encode_wav_to_ogg_opus(spare / "r1.wav");
    ASSERT_TRUE(whole.has_value());
    const auto sent = service.requests(kUpload);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].form[0].second.size(), std::filesystem::file_size(*whole));
    EXPECT_EQ(sent[0].form[0].second, read_file(*whole));
}

// A WAV that is missing, holds only a header or is not a WAV fails at once, without retrying or
// uploading.
TEST_F(UploadWorkerTest, AMissingOrDamagedRecordingFailsAtOnce) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> damage;
    };
    // A 44-byte file is a WAV header with no sample data.
    const std::vector<Case> cases = {
        {"missing", [](const std::filesystem::path& wav) { std::filesystem::remove(wav); }},
        {"header only",
         [](const std::filesystem::path& wav) { std::filesystem::resize_file(wav, 44); }},
        {"not a wav", [](const std::filesystem::path& wav) { std::ofstream(wav) << "kein Audio"; }},
    };
    sign_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->clear();
        // The case index comes from pointer arithmetic, giving ids d0, d1, d2.
        const std::string id = "d" + std::to_string(&c - cases.data());
        add_row(id, "recorded");
        c.damage(wav_path(id));
        run_task(id);
        EXPECT_EQ(column(id, "state"), "failed");
        EXPECT_EQ(column(id, "error_message"),
                  "Die Audiodatei der Aufnahme fehlt oder ist beschädigt.");
        EXPECT_EQ(event_names(id), std::vector<std::string>{"recording:failed"});
    }
    // No retry waits, no uploads, and one audio_unusable log per case.
    EXPECT_TRUE(clock->waits().empty());
    EXPECT_EQ(service.count(kUpload), 0u);
    EXPECT_EQ(logs.count("upload.audio_unusable"), cases.size());
}

// The refresh outcome decides whether the recording fails, retries or completes, and whether the
// sign-in survives.
TEST_F(UploadWorkerTest, OnlyARefusedRefreshFailsTheRecording) {
    struct Case {
        std::string name;
        ScriptedReply refresh;
        std::string state;
        std::string error;
        std::vector<std::chrono::seconds> waits;
        bool signed_in_after;  // only the service's 401 to the refresh ends the sign-in
    };
    // Only an explicit 401 to the refresh clears the sign-in. A 400 fails the recording but keeps
    // the tokens. 503, 408 and a cut connection retry after 5 s, and 429 waits for its Retry-After
    // of 9 s.
    const std::vector<Case> cases = {
        {"refused", ScriptedReply::unauthorized(), "failed", "auth_expired", {}, false},
        {"bad request",
         ScriptedReply::error(400, "INVALID", "x"),
         "failed",
         "auth_expired",
         {},
         true},
        {"unavailable",
         ScriptedReply::error(503, "DOWN", "später"),
         "completed",
         "<null>",
         {5s},
         true},
        {"timeout", ScriptedReply::error(408, "TIMEOUT", "x"), "completed", "<null>", {5s}, true},
        {"too many", ScriptedReply::too_many_requests(9), "completed", "<null>", {9s}, true},
        // The connection breaks in the middle of the answer.
        {"cut off", ScriptedReply::cut(), "completed", "<null>", {5s}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in();
        const std::string id = "t" + std::to_string(&c - cases.data());
        add_row(id, "recorded");
        // Expiring the access token makes the first call refresh, which receives the scripted
        // reply.
        service.expire_access_tokens();
        service.script(kRefresh, c.refresh);
        complete_next_poll();
        const auto waited_before = clock->waits().size();
        run_task(id);
        EXPECT_EQ(column(id, "state"), c.state);
        EXPECT_EQ(column(id, "error_message"), c.error);
        EXPECT_EQ(clock->waits_since(waited_before), c.waits);
        // Whether a refresh token is still stored is how the test tells if the sign-in survived.
        EXPECT_EQ(api::read_token(refresh).has_value(), c.signed_in_after);
    }
}

// Repeated transient failures back off on a fixed schedule until the total wait reaches 24 hours.
TEST_F(UploadWorkerTest, TransientFailuresBackOffUntilTheBudgetIsSpent) {
    sign_in();
    add_row("r1", "recorded");
    // 200 failures, more than the budget can use up.
    for (int i = 0; i < 200; ++i) service.script(kUpload, ScriptedReply::error(503, "DOWN", "x"));
    run_task("r1");

    const auto waits = clock->waits();
    ASSERT_GE(waits.size(), 6u);
    // The schedule is 5, 30, 120, 300 and 600 s, then 600 s for every later wait.
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 6),
              (std::vector<std::chrono::seconds>{5s, 30s, 120s, 300s, 600s, 600s}));
    std::chrono::seconds total{};
    for (const auto wait : waits) total += wait;
    // The first failure at or after 24 hours ends it; the one before fell short of them.
    EXPECT_GE(total, 24h);
    EXPECT_LT(total - waits.back(), 24h);
    EXPECT_EQ(column("r1", "state"), "failed");
    EXPECT_EQ(column("r1", "error_message"), "retry budget exhausted");
    EXPECT_EQ(event_names("r1"), std::vector<std::string>{"recording:failed"});
    const auto failures = logs.named("upload.attempt_failed");
    // The final failure ends the task without waiting, so there is one more failure than waits.
    ASSERT_EQ(failures.size(), waits.size() + 1);
    // Attempt numbers start at 0, so the seventh failure logs attempt 6.
    EXPECT_EQ(failures[6]["fields"]["attempt"], 6);
    // Every retry sent the same key with the same Ogg body.
    const auto sent = service.requests(kUpload);
    for (const auto& request : sent) {
        EXPECT_EQ(request.headers.at("x-idempotency-key"), "r1");
        EXPECT_EQ(request.form[0].second, sent[0].form[0].second);
    }
}

// Retry-After on a 429 sets the wait, capped at ten minutes.
TEST_F(UploadWorkerTest, AskedToComeBackLaterHonoursRetryAfterUpToTenMinutes) {
    sign_in();
    add_row("r1", "recorded");
    service.script(kUpload, ScriptedReply::too_many_requests(7));
    // 5,000 s is more than the cap, so the wait is 600 s.
    service.script(kUpload, ScriptedReply::too_many_requests(5000));
    service.script(kUpload, ScriptedReply::error(408, "TIMEOUT", "x"));
    service.script(kUpload, ScriptedReply::error(425, "EARLY", "x"));
    complete_next_poll();
    // The attempt count includes the 429 replies, so the schedule does not restart after them.
    run_task("r1");
    // 408 and 425 without Retry-After take the ordinary schedule at attempts 2 and 3.
    EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{7s, 600s, 120s, 300s}));
    EXPECT_EQ(column("r1", "state"), "completed");
}

// A task picks up a row in whatever state it was left and does only the remaining work.
TEST_F(UploadWorkerTest, ResumesFromEachState) {
    sign_in();
    // `encoding`: encoded anew, then uploaded.
    add_row("enc", "encoding");
    complete_next_poll();
    run_task("enc");
    EXPECT_EQ(column("enc", "state"), "completed");
    EXPECT_TRUE(std::filesystem::exists(recordings_dir() / "enc.ogg"));

    // `uploading` without remote id after the first upload reached the service: the Ogg file
    // (encoded again as it is missing) goes out with the same key, the service keeps one record.
    add_row("up", "uploading");
    const auto ogg = recordings_dir() / "up.ogg";
    // Makes up.ogg as the earlier attempt would have, ready to be sent directly.
    auto first = runtime.block_on(encode_in_background(wav_path("up")));
    ASSERT_TRUE(first.has_value());
    const auto first_body = service.recordings_created();
    // An upload with key "up" that reached the service before the task ran.
    auto reached = runtime.block_on(upload_file(client, ogg, {std::nullopt, kConfirmed, "up"}));
    ASSERT_TRUE(reached.has_value());
    // Removing the file forces the task to encode it again.
    std::filesystem::remove(ogg);
    complete_next_poll();
    run_task("up");
    EXPECT_EQ(column("up", "state"), "completed");
    EXPECT_EQ(column("up", "remote_id"), reached->recording.id);
    // Both sends used key "up", and the service created only one record from them.
    EXPECT_EQ(service.recordings_created(), first_body + 1);
    const auto resent = service.requests(kUpload).back();
    EXPECT_EQ(resent.form_files.at("audio"), "up.ogg");
    EXPECT_EQ(resent.headers.at("x-idempotency-key"), "up");
    // The re-encoded body equals the earlier one; end()[-2] is the second-to-last upload request.
    EXPECT_EQ(resent.form[0].second, service.requests(kUpload).end()[-2].form[0].second);

    // `processing` with a remote id: only polled, nothing encoded or sent.
    service.add_recording(
        test::FakeCoreService::make_recording("srv-9", "2026-12-14T10:00:00Z", "processing"));
    // The status answers processing, then completed, so the task polls twice.
    service.script_states("srv-9", {"processing", "completed"});
    add_row("proc", "processing", "srv-9");
    // Taken first, to prove the processing row sends no upload.
    const auto uploads = service.count(kUpload);
    run_task("proc");
    EXPECT_EQ(column("proc", "state"), "completed");
    EXPECT_EQ(service.count(kUpload), uploads);
    EXPECT_FALSE(std::filesystem::exists(recordings_dir() / "proc.ogg"));
    EXPECT_THAT(event_names("proc"), ElementsAre("recording:processed"));
}

// A processing timeout counts as a failed attempt, and retrying polls again rather than
// re-uploading.
TEST_F(UploadWorkerTest, ProcessingTimeoutRetriesAndPollsAgain) {
    sign_in();
    add_row("r1", "recorded");
    auto context_for_test = context();
    // A 20 s timeout with 5 s waits makes the test short.
    context_for_test.timing.processing_timeout = 20s;
    // Five default replies to the status request, then a completed one: six polls in all.
    for (int i = 0; i < 5; ++i) service.script(kStatus, ScriptedReply{});
    complete_next_poll();
    runtime.block_on(upload_recording(context_for_test, "r1", StopSignal{}));
    EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{5s, 5s, 5s, 5s, 5s}));
    EXPECT_EQ(logs.named("upload.attempt_failed").at(0)["fields"]["error"],
              "Core API error: processing timeout");
    EXPECT_EQ(column("r1", "state"), "completed");
    EXPECT_EQ(service.count(kUpload), 1u);
    // The upload went out once; only polling was retried.
    EXPECT_EQ(service.count(kStatus), 6u);
}

// A row without consent stays held on every run and is never encoded or sent.
TEST_F(UploadWorkerTest, ConsentGateHoldsTheRecording) {
    sign_in();
    add_row("r1", "recorded", std::nullopt, std::nullopt);
    run_task("r1");
    EXPECT_EQ(column("r1", "state"), "awaiting_consent");
    EXPECT_THAT(event_names("r1"), ElementsAre("recording:awaiting_consent", "window"));
    run_task("r1");
    // The second run emits no events and does not show the window again.
    EXPECT_EQ(event_names("r1").size(), 2u);
    // Both runs log the hold.
    EXPECT_EQ(logs.count("upload.held_awaiting_consent"), 2u);
    EXPECT_EQ(service.count(kUpload), 0u);
    EXPECT_FALSE(std::filesystem::exists(recordings_dir() / "r1.ogg"));
}

// A row tombstoned mid-task stays deleted, and the late task writes nothing.
TEST_F(UploadWorkerTest, DeletionWhileWaitingOrUploadingIsFinal) {
    sign_in();
    // Deleted while waiting to retry: the next gate ends the task without a write.
    add_row("wait", "recorded");
    service.script(kUpload, ScriptedReply::error(503, "DOWN", "x"));
    // Tombstones the row during the retry wait after the 503.
    clock->on_wait = [&] { ASSERT_TRUE(db::tombstone_recording(*pool, "wait")); };
    run_task("wait");
    clock->on_wait = nullptr;
    EXPECT_EQ(column("wait", "state"), "deleted");
    EXPECT_EQ(logs.count("upload.abandoned_deleted"), 1u);

    // Deleted while its file is on the way: the late answer changes nothing.
    add_row("busy", "recorded");
    // Keeps the upload in flight long enough to tombstone the row meanwhile.
    service.script(kUpload, ScriptedReply::slow(1500ms));
    runtime.spawn(upload_recording(context(), "busy", StopSignal{}));
    // Counts add up across sections: "wait" made one upload, so 2 means busy's request is out.
    wait_for([&] { return service.count(kUpload) == 2; });
    ASSERT_TRUE(db::tombstone_recording(*pool, "busy"));
    wait_for([&] { return logs.count("upload.abandoned_deleted") == 2; });
    EXPECT_EQ(column("busy", "state"), "deleted");
    // remote_id stays null even though the service answered with an id.
    EXPECT_EQ(column("busy", "remote_id"), "<null>");
    // The upload file made for it does not outlive the recording, nor the audio on the service.
    EXPECT_FALSE(std::filesystem::exists(recordings_dir() / "busy.ogg"));
    const auto deletes = service.requests(kDelete);
    ASSERT_EQ(deletes.size(), 1u);
    // The task deletes the recording the service created from the late answer.
    EXPECT_THAT(deletes[0].id, ::testing::StartsWith("rec-"));
    EXPECT_FALSE(service.recording(deletes[0].id).has_value());
    EXPECT_EQ(service.count(kStatus), 0u);
    // Neither section emitted any event.
    EXPECT_TRUE(app->events().empty());

    // A delete the service does not take is logged; the row stays deleted all the same.
    add_row("late", "recorded");
    service.script(kUpload, ScriptedReply::slow(1500ms));
    // The remote delete fails; the row stays deleted all the same and the failure is logged.
    service.script(kDelete, ScriptedReply::error(503, "DOWN", "x"));
    runtime.spawn(upload_recording(context(), "late", StopSignal{}));
    // Third upload overall, counting both earlier sections.
    wait_for([&] { return service.count(kUpload) == 3; });
    ASSERT_TRUE(db::tombstone_recording(*pool, "late"));
    wait_for([&] { return logs.count("upload.abandoned_deleted") == 3; });
    EXPECT_EQ(column("late", "state"), "deleted");
    ASSERT_EQ(logs.count("upload.remote_delete_failed"), 1u);
    EXPECT_EQ(logs.named("upload.remote_delete_failed")[0]["fields"]["error"],
              "Core API error: HTTP 503: DOWN: x");
}

// A task whose state check cannot read the database is retried without sending anything.
TEST_F(UploadWorkerTest, GateReadFailureIsRetriedWithoutSending) {
    auto broken = context();
    // A default-constructed pool, whose read the worker logs as state_check_failed. There is no
    // sign-in and no row here.
    broken.db = db::Pool();
    StopSignal stop;
    // Stopping at the first wait ends the task after one failed attempt.
    clock->on_wait = [stop] { stop.stop(); };
    runtime.block_on(upload_recording(broken, "r1", stop));
    EXPECT_EQ(logs.count("upload.state_check_failed"), 1u);
    EXPECT_EQ(logs.count("upload.attempt_failed"), 1u);
    EXPECT_EQ(clock->waits(), std::vector<std::chrono::seconds>{5s});
    EXPECT_EQ(service.count(kUpload), 0u);
}

// A refused refresh after the upload leaves the row processing, for a rescan to finish later.
TEST_F(UploadWorkerTest, ExpiredSignInAfterUploadWaitsForTheRescan) {
    sign_in();
    service.add_recording(
        test::FakeCoreService::make_recording("srv-1", "2026-12-14T10:00:00Z", "processing"));
    add_row("r1", "processing", "srv-1");
    service.expire_access_tokens();
    // The refresh is refused, so the sign-in ends.
    service.script(kRefresh, ScriptedReply::unauthorized());
    run_task("r1");
    // Neither failed nor completed, and nothing was emitted.
    EXPECT_EQ(column("r1", "state"), "processing");
    EXPECT_EQ(logs.count("upload.auth_expired_after_upload; will reconcile later"), 1u);
    EXPECT_TRUE(event_names("r1").empty());

    // Signed out now: the rescan leaves rows that only need polling alone, but not new ones.
    ASSERT_FALSE(api::read_token(access) || api::read_token(refresh));
    add_row("fresh", "recorded", std::nullopt, std::nullopt);
    // Taken before the rescan, to show the processing row is not polled while signed out.
    const auto polls = service.count(kStatus);
    runtime.block_on([](UploadWorkerTest* self) -> rt::Task<void> {
        auto scan_context = self->context();
        co_await rescan_uploads(scan_context);
    }(this));
    // Waits until every task the rescan started has ended.
    wait_for([&] { return in_flight->size() == 0; });
    EXPECT_EQ(service.count(kStatus), polls);
    ASSERT_EQ(logs.count("upload.resume"), 1u);
    // Only the new recorded row was resumed; it ends awaiting consent, as it has no metadata.
    EXPECT_EQ(logs.named("upload.resume")[0]["fields"]["recording_id"], "fresh");

    // Signed in again, the next rescan polls it to the end.
    sign_in();
    complete_next_poll();
    runtime.block_on([](UploadWorkerTest* self) -> rt::Task<void> {
        auto scan_context = self->context();
        co_await rescan_uploads(scan_context);
    }(this));
    wait_for([&] { return column("r1", "state") == "completed"; });
}

// Two enqueues of the same id plus periodic rescans still produce one upload.
TEST_F(UploadWorkerTest, QueueTwicePlusRescanGivesOneUpload) {
    sign_in();
    add_row("r1", "recorded");
    // A slow upload keeps r1 in flight while the second enqueue and the rescans arrive.
    service.script(kUpload, ScriptedReply::slow(1s));
    complete_next_poll();
    auto loop_context = context();
    // Rescans every 50 ms, so several happen during the upload.
    loop_context.timing.rescan_interval = 50ms;
    const auto queue = start_upload_worker(runtime, loop_context);
    ASSERT_TRUE(runtime.block_on(enqueue_upload(queue, "r1")));
    ASSERT_TRUE(runtime.block_on(enqueue_upload(queue, "r1")));
    wait_for([&] { return column("r1", "state") == "completed"; });
    EXPECT_EQ(service.count(kUpload), 1u);
    EXPECT_EQ(logs.count("upload.enqueue_received"), 2u);
    EXPECT_EQ(logs.count("upload.worker.started"), 1u);

    // nullopt on the queue tells the loop to shut down.
    ASSERT_TRUE(runtime.block_on(queue.send(std::nullopt)));
    wait_for([&] { return logs.count("upload.worker.shutdown") == 1; });
    wait_for([&] { return queue.is_closed(); });
    auto late = runtime.block_on(enqueue_upload(queue, "r1"));
    ASSERT_FALSE(late.has_value());
    // rfind at position 0 is a prefix check on the error text.
    EXPECT_EQ(late.error().text().rfind("upload queue closed: ", 0), 0u);
}

// end_all aborts running tasks and keeps new ones out.
TEST_F(UploadWorkerTest, EndAllAbortsRunningUploadsAndRefusesNewOnes) {
    sign_in();
    add_row("r1", "recorded");
    // Slow enough that the upload is still in flight when end_all runs.
    service.script(kUpload, ScriptedReply::slow(4s));
    auto loop_context = context();
    loop_context.clock = system_upload_clock();
    const auto queue = start_upload_worker(runtime, loop_context);
    ASSERT_TRUE(runtime.block_on(enqueue_upload(queue, "r1")));
    wait_for([&] { return service.count(kUpload) == 1; });
    ASSERT_TRUE(in_flight->contains("r1"));

    // The aborted task writes nothing, reports nothing and logs no failure.
    runtime.block_on(in_flight->end_all());
    EXPECT_EQ(in_flight->size(), 0u);
    // Nothing of the aborted attempt was written or reported.
    EXPECT_EQ(column("r1", "state"), "uploading");
    EXPECT_EQ(logs.count("upload.attempt_failed"), 0u);
    EXPECT_TRUE(app->events().empty());
    // The set refuses new ids after end_all.
    EXPECT_FALSE(in_flight->try_insert("r1").has_value());

    ASSERT_TRUE(runtime.block_on(queue.send(std::nullopt)));
    wait_for([&] { return queue.is_closed(); });
}

// Checks the metadata the worker sends for a WAV, given what is stored.
TEST_F(UploadWorkerTest, MetadataSentForTwoChannelRecordings) {
    write_wav("stereo", 2);
    write_wav("mono", 1);
    const std::string layout = R"({"audio_layout":"mic_system"})";
    struct Case {
        std::string file;
        std::optional<std::string> stored;
        std::optional<std::string> sent;
    };
    // A two-channel file gets audio_layout mic_system, added or replacing an existing value, and
    // keys come out sorted. A JSON array goes out unchanged, and unparseable text is replaced by
    // the layout alone. A mono file and a missing file leave the stored value unchanged.
    const std::vector<Case> cases = {
        {"stereo", std::nullopt, layout},
        {"stereo", "[1,2]", "[1,2]"},
        {"stereo", "kein json", layout},
        {"stereo", R"({"mandant":"A","audio_layout":"x"})",
         R"({"audio_layout":"mic_system","mandant":"A"})"},
        {"mono", R"({"mandant":"A"})", R"({"mandant":"A"})"},
        {"mono", std::nullopt, std::nullopt},
        {"missing", "{}", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.stored.value_or("<none>"));
        EXPECT_EQ(upload_metadata(wav_path(c.file), c.stored), c.sent);
    }
}

// One slot per id; a guard or release_in_flight frees it.
TEST_F(UploadWorkerTest, InFlightSetHoldsOneTaskPerRecording) {
    auto stop = in_flight->try_insert("a");
    ASSERT_TRUE(stop.has_value());
    EXPECT_FALSE(in_flight->try_insert("a").has_value());
    {
        // The guard frees "a" on leaving the scope, so it can be inserted again.
        InFlightGuard guard(in_flight, "a");
        EXPECT_TRUE(in_flight->contains("a"));
    }
    EXPECT_FALSE(in_flight->contains("a"));
    EXPECT_TRUE(in_flight->try_insert("a").has_value());
    InFlightGuard guard(in_flight, "a");
    // Frees the slot before the guard is destroyed.
    release_in_flight(guard);
    EXPECT_FALSE(in_flight->contains("a"));
}

// mark_recording_failed leaves a tombstoned row deleted, with no error written.
TEST_F(UploadWorkerTest, MarkFailedSparesTombstones) {
    add_row("live", "uploading");
    add_row("gone", "uploading");
    ASSERT_TRUE(db::tombstone_recording(*pool, "gone"));
    ASSERT_TRUE(db::mark_recording_failed(*pool, "live", "grund"));
    ASSERT_TRUE(db::mark_recording_failed(*pool, "gone", "grund"));
    EXPECT_EQ(column("live", "state"), "failed");
    EXPECT_EQ(column("live", "error_message"), "grund");
    EXPECT_EQ(column("gone", "state"), "deleted");
    EXPECT_EQ(column("gone", "error_message"), "<null>");
    // error_text prefixes API errors with "Core API error: ".
    EXPECT_EQ(error_text(AppError::api("HTTP 500: x")), "Core API error: HTTP 500: x");
}

// The fixture's service is the old address, `other` the new one; the client trusts both.
class MovedSignInTest : public UploadWorkerTest {
  protected:
    // Replaces the client with one trusting both services' certificates through a combined PEM
    // file. The base fields and other_dir/other are built before this body runs.
    MovedSignInTest() {
        client =
            test::make_client_trusting(service.base_url(), {&service, &other},
                                       other_dir.path() / "both.pem", access, refresh, session);
    }

    // Moves the client to the given service and signs in there.
    test::IssuedTokens move_and_sign_in(test::FakeCoreService& to) {
        return test::move_and_sign_in(runtime, client, to);
    }

    // Declared before other, so the directory exists when the service is built.
    test::TempDir other_dir;
    test::FakeCoreService other{service_options(other_dir.path())};
};

// The old address held the upload while the user moved and signed in at the new one, then
// refused it: the new tokens never go there, and the recording goes on at the new address.
TEST_F(MovedSignInTest, AnUploadRefusedAtTheOldAddressGoesOnAtTheNewOne) {
    // The upload to the old address is held while the user moves; the old address then refuses it.
    sign_in();
    add_row("r1", "recorded");
    // The upload reply at the old address waits until the gate opens.
    auto gate = std::make_shared<test::ReplyGate>();
    service.script(kUpload, ScriptedReply::held(gate));
    other.script(kStatus, state_reply("any", "completed"));
    // run_task blocks, so it runs on a separate thread while the test moves the sign-in.
    std::thread task([&] { run_task("r1"); });
    wait_for([&] { return service.count(kUpload) == 1; });

    // The move happens while the upload is still unanswered.
    const auto tokens = move_and_sign_in(other);
    service.expire_access_tokens();
    // Lets the held reply go out; the task then retries after one 5 s wait.
    gate->open();
    task.join();

    // The old address saw only the first upload: no refresh and no request carrying the new
    // tokens.
    EXPECT_EQ(service.count(kRefresh), 0u);
    EXPECT_EQ(service.all_requests().size(), 1u);
    EXPECT_EQ(service.requests_carrying(tokens.access_token), 0u);
    ASSERT_EQ(other.count(kUpload), 1u);
    EXPECT_EQ(other.requests(kUpload)[0].headers.at("authorization"),
              "Bearer " + tokens.access_token);
    EXPECT_EQ(column("r1", "state"), "completed");
    EXPECT_EQ(column("r1", "error_message"), "<null>");
    // The row records the address that now holds the recording.
    EXPECT_EQ(column("r1", "remote_base_url"), other.base_url());
    EXPECT_THAT(event_names("r1"), ElementsAre("recording:uploaded", "recording:processed"));
    EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{5s}));
}

// A recording the old address holds is neither asked for, deleted nor failed at the new one;
// its identifier never goes there. Signed in at its address again, it is followed to the end.
TEST_F(MovedSignInTest, ARecordingIsOnlyAskedForAtTheAddressThatHoldsIt) {
    // A processing row tied to the old address is neither polled, deleted nor failed at the new
    // one.
    sign_in();
    add_row("r1", "processing", "old-1");
    // Ties r1 to the old address.
    ASSERT_TRUE(pool->execute("UPDATE recordings SET remote_base_url = ?1 WHERE id = 'r1'",
                              {service.base_url()}));
    move_and_sign_in(other);

    // The rescan resumes nothing while signed in elsewhere.
    runtime.block_on([](MovedSignInTest* self) -> rt::Task<void> {
        const auto scan_context = self->context();
        co_await rescan_uploads(scan_context);
    }(this));
    EXPECT_EQ(logs.count("upload.resume"), 0u);
    // The task only logs that it is held for its address and sends no request to either service.
    run_task("r1");  // as a queue entry starts it
    EXPECT_EQ(column("r1", "state"), "processing");
    EXPECT_EQ(column("r1", "error_message"), "<null>");
    EXPECT_TRUE(other.all_requests().empty());
    EXPECT_TRUE(service.all_requests().empty());
    EXPECT_TRUE(event_names("r1").empty());
    EXPECT_EQ(logs.count("upload.held_for_its_address"), 1u);

    // Back at the old address, the same task polls old-1 there to the end.
    move_and_sign_in(service);
    service.script(kStatus, state_reply("old-1", "completed"));
    run_task("r1");
    EXPECT_EQ(column("r1", "state"), "completed");
    ASSERT_EQ(service.count(kStatus), 1u);
    // The status request used the old remote id, and the other service saw nothing.
    EXPECT_EQ(service.requests(kStatus)[0].id, "old-1");
    EXPECT_TRUE(other.all_requests().empty());
}

}  // namespace
}  // namespace kalmora::upload
