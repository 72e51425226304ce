/*
 * Tests the command dispatcher: exact name matching, and which commands answer inline before
 * dispatch returns and which wait until set_state hands over the shared AppState. It also covers
 * how ill-formed or unparseable JSON arguments are refused and how failing or throwing handlers
 * become errors. Each test gives a Dispatcher the fixture's runtime, a recording URL opener and
 * audio backends, then sends a name plus JSON text. The answer comes back through an Answer whose
 * promise the reply callback fulfils. The state() helper builds an AppState over the fixture's
 * data folder and database pool, with fresh token slots and API client.
 */
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "platform/pulse/backends.hpp"
#include "rt/runtime.hpp"
#include "support/recordings_fixture.hpp"

namespace kalmora {
namespace {

using commands::ArgumentError;
using commands::CommandResult;

// Stands in for the system's URL handler, which a test cannot observe.
class RecordingOpener : public commands::UrlOpener {
  public:
    // When failure is set, every open_url call reports that text as an error after recording the
    // URL; with nullopt every call succeeds.
    explicit RecordingOpener(std::optional<std::string> failure = std::nullopt)
        : failure_(std::move(failure)) {}

    // The URL is recorded before success is decided, so a failing open still shows in opened().
    // The mutex is needed because dispatch may call this on a runtime thread while the test reads
    // opened().
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        if (failure_) return std::unexpected(*failure_);
        return {};
    }
    // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
    // appending.
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    std::optional<std::string> failure_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

// One call's answer, which may arrive on any thread.
class Answer {
  public:
    // The callback captures this, so the Answer must outlive the dispatch. A promise can be set
    // only once, so each Answer serves exactly one dispatch.
    commands::Reply reply() {
        return [this](CommandResult result) { promise_.set_value(std::move(result)); };
    }
    // A zero-second wait only polls: true means the reply already ran, which is how tests tell
    // inline answers from ones left for a task.
    bool arrived() {
        return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Waits up to 30 seconds, then records a test failure and returns a placeholder ArgumentError
    // instead of blocking forever. The future can be read only once.
    CommandResult get() {
        if (future_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return std::unexpected(ArgumentError{"<no answer>"});
        }
        return future_.get();
    }

  private:
    std::promise<CommandResult> promise_;
    // This relies on declaration order: promise_ is declared first, so it already exists when
    // get_future runs here.
    std::future<CommandResult> future_ = promise_.get_future();
};

// Returns the ArgumentError text. For a success, or for an error of another alternative such as
// AppError, it returns a marker string, so comparisons fail readably.
std::string argument_error(const CommandResult& result) {
    if (result || !std::holds_alternative<ArgumentError>(result.error()))
        return "<not an argument error>";
    return std::get<ArgumentError>(result.error()).text;
}

class DispatchTest : public test::DataFolderTest {
  protected:
    // Each call builds a fresh API client over two new token slots aimed at kApiBaseUrl. Both the
    // database and the settings use the fixture's pool; EXPECT_TRUE only records a failure and
    // does not stop the helper.
    std::shared_ptr<AppState> state() {
        api::TokenSlot access;
        api::TokenSlot refresh;
        auto client = api::build_api_client(kApiBaseUrl, access, refresh, nullptr);
        EXPECT_TRUE(client.has_value());
        return std::make_shared<AppState>(AppState{
            .data_dir = dir.path(),
            .db = *pool,
            .settings = *pool,
            .api = std::make_shared<GuardedApiClient>(std::move(*client)),
            .access_token = access,
            .refresh_token = refresh,
            .upload_tx = upload::make_upload_queue(),
        });
    }

    static constexpr const char* kApiBaseUrl = "https://core.example.test";

    // Dispatches and blocks for the answer, so it suits only commands that will answer. Task
    // commands need set_state first, or get gives up after 30 seconds.
    CommandResult call(std::string_view name, std::string_view args = "{}") {
        Answer answer;
        dispatcher.dispatch(name, args, answer.reply());
        return answer.get();
    }

    rt::Runtime runtime;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    // Declared after runtime and opener, which it takes, so those are constructed before it and
    // destroyed after it.
    commands::Dispatcher dispatcher{runtime, opener, pulse::audio_backends()};
};

// Names differing by case or a trailing space, with a suffix, the empty string and an unregistered
// name all get the same not-found ArgumentError, given at once. command_handling returns nullopt
// for unknown names too.
TEST_F(DispatchTest, NamesAreMatchedExactlyAndUnknownOnesGetTheFrameworkError) {
    const char* const unknown[] = {"App_version",       "app_version ", "appVersion", "",
                                   "settings_get_all2", "quit"};
    for (const auto* name : unknown) {
        SCOPED_TRACE(name);
        Answer answer;
        dispatcher.dispatch(name, "{}", answer.reply());
        ASSERT_TRUE(answer.arrived());
        EXPECT_EQ(argument_error(answer.get()), "command " + std::string(name) + " not found");
    }
    EXPECT_EQ(commands::command_handling("diagnostics_collect"), commands::Handling::Inline);
    EXPECT_EQ(commands::command_handling("voice_recognition_enabled"), commands::Handling::Task);
    EXPECT_EQ(commands::command_handling("Open_dashboard"), std::nullopt);
}

// App version, diagnostics and the audio commands answer synchronously even before any state is
// set, and with empty or "null" argument text.
TEST_F(DispatchTest, InlineCommandsAnswerBeforeDispatchReturnsWithoutState) {
    Answer version;
    dispatcher.dispatch("app_version", "", version.reply());
    ASSERT_TRUE(version.arrived());
    EXPECT_EQ(*version.get(), "0.1.119");

    Answer diagnostics;
    dispatcher.dispatch("diagnostics_collect", "null", diagnostics.reply());
    ASSERT_TRUE(diagnostics.arrived());
    EXPECT_EQ((*diagnostics.get())["os"], "linux");

    // The audio server's answer (or its error), at once all the same.
    Answer devices;
    dispatcher.dispatch("list_input_devices", "{}", devices.reply());
    ASSERT_TRUE(devices.arrived());
    Answer permissions;
    dispatcher.dispatch("check_audio_permissions", "{}", permissions.reply());
    ASSERT_TRUE(permissions.arrived());
    // Only the keys are checked, because their values depend on the machine's audio server.
    const auto probed = permissions.get();
    ASSERT_TRUE(probed.has_value());
    EXPECT_TRUE(probed->contains("microphone"));
    EXPECT_TRUE(probed->contains("screenCapture"));
}

// Audio backends of the test's own: answers no audio server gives show where the commands took
// theirs from.
class OneMicrophone final : public audio::AudioInput {
  public:
    Result<std::vector<audio::InputDevice>> input_devices() override {
        // The expected JSON in the next test shows this device name reused as the id.
        return std::vector<audio::InputDevice>{{.name = "Testmikrofon", .is_default = true}};
    }
    Result<std::unique_ptr<audio::MicStream>> open_microphone(const std::optional<std::string>&,
                                                              audio::ChunkOutlet) override {
        return std::unexpected(AppError::audio_device_unavailable("not opened here"));
    }
};

class DeniedScreenCapture final : public audio::ScreenCapturePermission {
  public:
    // Reports not granted, so "denied" in an answer can only have come from this backend.
    Result<bool> granted() override { return false; }
};

// Uses a second Dispatcher built with the test's backends. All three permission commands give the
// same answer, so requesting does not change what check reports.
TEST_F(DispatchTest, DeviceAndPermissionCommandsUseTheAudioBackendsHandedIn) {
    commands::Dispatcher own(runtime, opener,
                             {.input = std::make_shared<OneMicrophone>(),
                              .screen_capture = std::make_shared<DeniedScreenCapture>()});
    const struct {
        const char* name;
        const char* answer;
    } cases[] = {
        {"list_input_devices", R"([{"id":"Testmikrofon","name":"Testmikrofon","isDefault":true}])"},
        {"check_audio_permissions", R"({"microphone":"granted","screenCapture":"denied"})"},
        {"request_audio_permissions", R"({"microphone":"granted","screenCapture":"denied"})"},
        {"request_screen_recording", R"({"microphone":"granted","screenCapture":"denied"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer;
        own.dispatch(c.name, "{}", answer.reply());
        ASSERT_TRUE(answer.arrived());
        const auto result = answer.get();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->dump(), c.answer);
    }
}

// Both commands are sent before set_state and stay unanswered. Once the state arrives the queued
// calls run, the update is applied, and a later read still sees 3, so waiting calls are neither
// dropped nor undone.
TEST_F(DispatchTest, TaskCommandsWaitForStartUpToHandOverTheState) {
    Answer early;
    dispatcher.dispatch("settings_get_all", "{}", early.reply());
    Answer early_update;
    dispatcher.dispatch("settings_update", R"({"updates": {"localRetentionDays": 3}})",
                        early_update.reply());
    EXPECT_FALSE(early.arrived());
    EXPECT_FALSE(early_update.arrived());

    dispatcher.set_state(state());
    const auto all = early.get();
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->contains("apiBaseUrl"));
    const auto updated = early_update.get();
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ((*updated)["localRetentionDays"], 3);

    const auto later = call("settings_get_all");
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ((*later)["localRetentionDays"], 3);
}

// Duplicate keys, a top-level array, a bare string, a wrongly typed value and a missing field are
// each refused before the command runs. The empty prefix for the wrong type checks only that it is
// an argument error. Afterwards the settings table is empty and the client keeps its first
// address, so nothing was written.
TEST_F(DispatchTest, IllFormedArgumentsAreRefusedBeforeTheCommandRuns) {
    const auto app = state();
    dispatcher.set_state(app);
    const std::pair<const char*, const char*> cases[] = {
        {R"({"updates": {"localRetentionDays": 1}, "updates": {}})",
         "invalid args for command `settings_update`: "},
        {R"([{"updates": {}}])", "invalid args for command `settings_update`: expected an object"},
        {R"("updates")", "invalid args for command `settings_update`: expected an object"},
        {R"({"updates": {"captureSystemAudio": "yes"}})", ""},
        {R"({})", "invalid args `updates` for command `settings_update`: "},
    };
    for (const auto& [args, prefix] : cases) {
        SCOPED_TRACE(args);
        const auto text = argument_error(call("settings_update", args));
        EXPECT_NE(text, "<not an argument error>");
        EXPECT_EQ(text.substr(0, std::string_view(prefix).size()), prefix);
    }
    const auto stored = pool->fetch_all("SELECT key FROM settings");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->empty());
    EXPECT_EQ(app->api->client.base_url(), kApiBaseUrl);
}

// Numbers beyond double range and nesting beyond 64 levels are refused with the same message for
// each registered name. This includes the 100000-deep case inside an object; for the 65 bare
// brackets, counting starts at the outermost one.
TEST_F(DispatchTest, EveryCommandAnswersArgumentsNoParserCanHold) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        std::string args;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {R"({"id": 1e400})", "number overflow parsing '1e400'"},
        {R"({"updates": {"localRetentionDays": -1e400}})", "number overflow parsing '-1e400'"},
        {R"({"deep": )" + deep + "}", "nested deeper than 64 levels"},
        {std::string(65, '[') + std::string(65, ']'), "nested deeper than 64 levels"},
    };
    dispatcher.set_state(state());
    const auto names = commands::command_names();
    // Pins the registry size, so adding or removing a command means updating this test.
    ASSERT_EQ(names.size(), 34u);
    for (const auto name : names) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.args.substr(0, 40));
            const auto text = argument_error(call(name, c.args));
            EXPECT_EQ(text, fmt::format("invalid args for command `{}`: ", name) + c.reason);
        }
    }
    // 64 levels are still arguments (of the wrong shape here, but read).
    const std::string nested =
        R"({"updates": )" + std::string(63, '[') + std::string(63, ']') + "}";
    // The object plus 63 arrays makes 64 levels, just inside the limit, so any error here must
    // come from the shape and not the depth.
    EXPECT_EQ(argument_error(call("settings_update", nested)).find("nested deeper"),
              std::string::npos);
}

// The saved address loses its surrounding spaces and trailing slash. It is applied to the live
// client held in AppState, not only stored.
TEST_F(DispatchTest, ASavedApiAddressReachesTheCommandsClient) {
    const auto app = state();
    dispatcher.set_state(app);
    ASSERT_TRUE(call("settings_update",
                     R"({"updates": {"apiBaseUrl": " https://other.example.test/v2/ "}})"));
    EXPECT_EQ(app->api->client.base_url(), "https://other.example.test/v2");
}

// The trailing double slash of the saved dashboard address is dropped before the fixed path is
// appended. On success the command answers JSON null.
TEST_F(DispatchTest, OpenDashboardOpensTheDirectAddress) {
    dispatcher.set_state(state());
    ASSERT_TRUE(call("settings_update",
                     R"({"updates": {"dashboardBaseUrl": "https://dash.example.test//"}})"));

    const auto opened = call("open_dashboard");
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->is_null());
    EXPECT_EQ(opener->opened(),
              std::vector<std::string>{"https://dash.example.test/app/aufnahmen"});
}

// The opener's error text is wrapped as an Internal AppError prefixed "open url: ", and the URL
// was still tried exactly once.
TEST_F(DispatchTest, OpenDashboardReportsTheOpenerFailure) {
    auto failing = std::make_shared<RecordingOpener>("no handler for https");
    commands::Dispatcher with_failing_opener(runtime, failing, pulse::audio_backends());
    with_failing_opener.set_state(state());
    Answer answer;
    with_failing_opener.dispatch("open_dashboard", "{}", answer.reply());
    const auto result = answer.get();
    ASSERT_FALSE(result.has_value());
    const auto& error = std::get<AppError>(result.error());
    EXPECT_EQ(error.kind(), AppError::Kind::Internal);
    EXPECT_EQ(error.text(), "open url: no handler for https");
    EXPECT_EQ(failing->opened().size(), 1u);
}

// A handler that throws stands for a command with a bug: the page gets an answer all the same.
class ThrowingOpener : public commands::UrlOpener {
  public:
    // raise_ decides what open_url throws; the return after it is reached only if raise_ returns
    // normally.
    explicit ThrowingOpener(std::function<void()> raise) : raise_(std::move(raise)) {}
    std::expected<void, std::string> open_url(const std::string&) override {
        raise_();
        return {};
    }

  private:
    std::function<void()> raise_;
};

// The dispatcher catches both a std::exception and a thrown int and turns each into an Internal
// AppError. Only the std::exception case adds its what() text after the command name.
TEST_F(DispatchTest, ACommandThatThrowsIsAnsweredWithAnInternalError) {
    const struct {
        std::function<void()> raise;
        std::string text;
    } cases[] = {
        {[] { throw std::runtime_error("handler crashed"); },
         "command open_dashboard failed: handler crashed"},
        {[] { throw 42; }, "command open_dashboard failed"},
    };
    for (const auto& c : cases) {
        commands::Dispatcher throwing(runtime, std::make_shared<ThrowingOpener>(c.raise),
                                      pulse::audio_backends());
        throwing.set_state(state());
        Answer answer;
        throwing.dispatch("open_dashboard", "{}", answer.reply());
        const auto result = answer.get();
        ASSERT_FALSE(result.has_value()) << c.text;
        ASSERT_TRUE(std::holds_alternative<AppError>(result.error())) << c.text;
        const auto& error = std::get<AppError>(result.error());
        EXPECT_EQ(error.kind(), AppError::Kind::Internal);
        EXPECT_EQ(error.text(), c.text);
    }
}

}  // namespace
}  // namespace kalmora
