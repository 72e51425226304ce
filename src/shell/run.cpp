#include "shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <QApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "commands/dashboard.hpp"
#include "commands/recording.hpp"
#include "commands/recordings.hpp"
#include "core/lib.hpp"
#include "log/log.hpp"
#include "platform/pulse/backends.hpp"
#include "platform/secret/secret_keychain.hpp"
#include "recording/recorder.hpp"
#include "shell/bridge.hpp"
#include "shell/main_window.hpp"
#include "shell/page_scheme.hpp"
#include "shell/shortcut.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray_icon.hpp"
#include "shell/updates.hpp"
#include "shell/url_opener.hpp"
#include "tray/actions.hpp"
#include "tray/state.hpp"
#include "upload/worker.hpp"

namespace kalmora::shell {
namespace {

constexpr char kIdentifier[] = "com.kalmora.desktop";
constexpr std::string_view kLogTarget = "kalmora_desktop_lib";
constexpr std::string_view kTrayTarget = "kalmora_desktop_lib::tray";

// Threads of the run time stay joinable for the life of the process, so it ends here on purpose
// rather than through destructors (quitting tears nothing down).
[[noreturn]] void end_process(int code) {
    std::fflush(stderr);
    std::_Exit(code);
}

[[noreturn]] void fail_start(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(1);
}

// The per-application data folder: $XDG_DATA_HOME/com.kalmora.desktop (the application name
// is the identifier, so Qt's location is exactly that folder).
std::expected<std::filesystem::path, std::string> resolve_data_dir() {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (location.isEmpty()) return std::unexpected("no home folder to hold the data folder");
    return std::filesystem::path(location.toStdString());
}

bool has_word(std::string_view text, std::string_view word) {
    std::size_t start = 0;
    while ((start = text.find_first_not_of(" \t\n", start)) != std::string_view::npos) {
        const auto end = std::min(text.find_first_of(" \t\n", start), text.size());
        if (text.substr(start, end - start) == word) return true;
        start = end;
    }
    return false;
}

// The web engine reads its switches from QTWEBENGINE_CHROMIUM_FLAGS; adds `flag` there once.
std::string add_engine_flag(std::string_view flag) {
    const char* given_flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::string flags = given_flags ? given_flags : "";
    if (has_word(flags, flag)) return flags;
    if (!flags.empty()) flags += ' ';
    flags += flag;
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    return flags;
}

// Without a render node there is no GPU to draw with: the engine would try, log an error, and
// fall back to drawing in software anyway. The window's scene would then be composited through
// a software OpenGL, which costs several times what Qt Quick's own software drawing does for
// every frame of a moving view; a backend the user chose stays.
void prepare_engine_rendering() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) return;
    }
    add_engine_flag("--disable-gpu");
    ::setenv("QT_QUICK_BACKEND", "software", 0);
}

// A `--no-sandbox` given to us is handed on to the web engine. As root the engine will not run
// inside its sandbox and ends the whole process with a message of its own; say why here instead.
// The sandbox stays the default: only the user switches it off.
void prepare_engine_sandbox(int argc, char** argv) {
    constexpr std::string_view kNoSandbox = "--no-sandbox";
    const char* given_flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::string flags = given_flags ? given_flags : "";
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == kNoSandbox) flags = add_engine_flag(kNoSandbox);
    }
    if (::geteuid() != 0) return;
    const char* disabled = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
    if ((disabled && std::atoi(disabled) != 0) || has_word(flags, kNoSandbox)) return;
    fail_start(
        "Kalmora cannot run as root with the web engine's sandbox on: start it as the desktop's "
        "user, or with --no-sandbox (or QTWEBENGINE_DISABLE_SANDBOX=1)");
}

// The channel opens as the document is created, while the page's own script is still on its way:
// the page's bridge takes it from there, its first command then need not wait for the opening.
constexpr char kOpenChannel[] = R"(
window.kalmoraChannel = new Promise((resolve) =>
  new QWebChannel(qt.webChannelTransport, (channel) => resolve(channel.objects)));
)";

void inject_web_channel_script(Page& page) {
    QFile source(":/qtwebchannel/qwebchannel.js");
    if (!source.open(QIODevice::ReadOnly))
        fail_start("error while running Kalmora: qwebchannel.js is missing");
    QWebEngineScript script;
    script.setName("qwebchannel");
    script.setSourceCode(QString::fromUtf8(source.readAll()) + kOpenChannel);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    page.scripts().insert(script);
}

// What the framework would give the handlers: the window, the events, the tray, the run time and,
// once start-up has returned, the shared state.
struct Shell {
    MainWindow& window;
    Bridge& bridge;
    ShellEvents& events;
    TrayIcon& tray_icon;
    UpdateChannel& updates;
    rt::Runtime& runtime;
    std::shared_ptr<commands::UrlOpener> opener;
    std::shared_ptr<AppState> state = nullptr;
};

// The tray's item and the shortcut act on the active-recording slot, not on the menu's text. The
// slot is only looked at: start and stop take its lock themselves, and a toggle racing another
// fails there. Success needs nothing here, as the tray follows the events start and stop emit.
rt::Task<void> toggle_recording_task(recording::RecorderContext context, std::string_view target,
                                     std::string_view failed_event) {
    auto look = recording::active_recording_id(context);
    const auto running = co_await std::move(look);
    auto toggle = running ? recording::stop_recording(std::move(context))
                          : recording::start_recording_with_settings(std::move(context));
    const auto toggled = co_await std::move(toggle);
    if (!toggled) log::warn(target, failed_event, {{"error", toggled.error().display()}});
}

void spawn_toggle(Shell& shell, std::string_view target, std::string_view failed_event) {
    // Both sources exist only once start-up has handed the state over.
    if (!shell.state) return;
    shell.runtime.spawn(
        toggle_recording_task(commands::recorder_context(*shell.state), target, failed_event));
}

// The window's close without a tray host ends the application, but never in the middle of a
// recording: the whole stop routine runs first (file finalised, row ready for upload).
rt::Task<void> stop_then_quit_task(recording::RecorderContext context) {
    auto look = recording::active_recording_id(context);
    const auto running = co_await std::move(look);
    if (running) {
        auto stop = recording::stop_recording_if(std::move(context), *running);
        const auto stopped = co_await std::move(stop);
        if (stopped && !*stopped)
            log::warn(kLogTarget, "window.close.stop_failed",
                      {{"error", stopped->error().display()}});
    }
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void quit_from_window(Shell& shell) {
    // Before start-up has handed the state over, no recording can run.
    if (!shell.state) {
        QCoreApplication::exit(0);
        return;
    }
    shell.runtime.spawn(stop_then_quit_task(commands::recorder_context(*shell.state)));
}

// The upload worker's view of the shell, called from the run time's threads. Window and events
// live as long as the process.
class ShellUploadApp final : public upload::UploadApp {
  public:
    ShellUploadApp(ShellEvents& events, MainWindow& window) : events_(events), window_(window) {}

    void emit(std::string_view event, const std::string& recording_id) override {
        events_.emit(event, recording_id);
    }

    // Many recordings held at once (a start-up with a backlog) make one raise, not one each.
    void show_main_window() override {
        if (show_queued_.exchange(true)) return;
        QMetaObject::invokeMethod(
            &window_,
            [this] {
                show_queued_ = false;
                window_.show_and_focus();
            },
            Qt::QueuedConnection);
    }

  private:
    ShellEvents& events_;
    MainWindow& window_;
    std::atomic<bool> show_queued_ = false;
};

rt::Task<void> open_recent_recording_task(std::shared_ptr<AppState> state,
                                          std::shared_ptr<commands::UrlOpener> opener,
                                          std::string remote_id) {
    auto open = commands::open_in_dashboard(state->settings, state->api, std::move(opener),
                                            std::move(remote_id), std::nullopt);
    const auto opened = co_await std::move(open);
    if (!opened)
        log::warn(kTrayTarget, "tray.recent.open.failed", {{"error", opened.error().display()}});
}

void handle_global_shortcut(Shell& shell) {
    spawn_toggle(shell, kLogTarget, "shortcut.toggle.failed");
}

void handle_tray_menu_event(Shell& shell, const std::string& id) {
    using Kind = tray::TrayAction::Kind;
    const auto action = tray::tray_menu_action(id);
    switch (action.kind) {
        case Kind::None:
        case Kind::Unknown:
            break;
        case Kind::OpenRecent:
            // The recent items are filled from the database, so the state exists by then.
            if (shell.state) {
                shell.runtime.spawn(
                    open_recent_recording_task(shell.state, shell.opener, action.remote_id));
            }
            break;
        case Kind::Quit:
            QCoreApplication::exit(0);
            break;
        case Kind::OpenSettings:
            shell.window.show_and_focus();
            shell.events.emit(event::kTrayOpenSettings, nullptr);
            break;
        case Kind::OpenDashboard:
            shell.events.emit(event::kTrayOpenDashboard, nullptr);
            break;
        case Kind::ToggleRecording:
            spawn_toggle(shell, kTrayTarget, "tray.toggle_recording.failed");
            break;
        case Kind::OpenMainWindow:
            shell.window.show_and_focus();
            break;
    }
}

void start_tray(Shell& shell, rt::Runtime& runtime, const AppState& state) {
    const auto tray_state = tray::build_tray(shell.tray_icon.sink(), state.db, runtime);
    for (const std::string_view name :
         {event::kRecordingStarted, event::kRecordingStopped, event::kRecordingUploaded,
          event::kRecordingProcessed, event::kRecordingFailed, event::kRecordingDeleted,
          event::kRecordingDeviceLost, event::kRecordingDeviceFound}) {
        shell.events.listen(std::string(name), [tray_state, name](const nlohmann::ordered_json&) {
            tray::tray_on_event(tray_state, name);
        });
    }
    shell.window.on_focus = [tray_state] { tray::clear_tray_error_icon(tray_state); };
    shell.window.keep_running_when_closed = [&icon = shell.tray_icon] { return icon.hosted(); };
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Not a failure: the window stays the control, and the icon shows once a host appears.
        log::info(kTrayTarget, "tray.host.missing");
    }
}

// Back on the main thread once start-up has returned: the state reaches the waiting commands, then
// the tray and the shortcut exist, so neither can act before the state does.
void finish_start(Shell& shell, commands::Dispatcher& dispatcher, GlobalShortcut& shortcut,
                  std::shared_ptr<AppState> state) {
    // The shell's events live as long as the process: a non-owning handle.
    state->events = std::shared_ptr<Events>(std::shared_ptr<Events>(), &shell.events);
    dispatcher.set_state(state);
    const bool session_held = api::read_token(state->access_token).has_value();
    // The list's service page is on its way while the page loads.
    if (session_held) {
        shell.runtime.spawn(commands::fetch_recordings_page_ahead(state->api, state->events));
    }
    shell.bridge.set_session_held_at_start(session_held);
    shell.updates.set_recorder(commands::recorder_context(*state));
    shell.state = state;
    start_tray(shell, shell.runtime, *state);
    // Native listeners run before the page hears the event: the window is up when it warns.
    shell.events.listen(
        std::string(event::kRecordingSilenceWarning),
        [&window = shell.window](const nlohmann::ordered_json&) { window.show_and_focus(); });
    if (auto registered = shortcut.register_shortcut(); !registered) {
        log::warn(kLogTarget, "shortcut.register.failed", {{"error", registered.error()}});
    }
}

// Start-up (database, maintenance over every file, keychain) runs on a thread of its own, so the
// window and the page's splash paint at once instead of after it.
void start_core(Shell& shell, commands::Dispatcher& dispatcher, GlobalShortcut& shortcut,
                std::filesystem::path data_dir, audio::AudioBackends audio) {
    SetupInputs inputs{
        .data_dir = std::move(data_dir),
        .runtime = &shell.runtime,
        .session = api::SessionStore(secret::make_secret_keychain()),
        .upload_app = std::make_shared<ShellUploadApp>(shell.events, shell.window),
        .audio = std::move(audio),
    };
    // Detached like every thread of the process: nothing is torn down at exit.
    std::thread([&shell, &dispatcher, &shortcut, inputs = std::move(inputs)] {
        ::pthread_setname_np(::pthread_self(), "kalmora-setup");
        auto state = setup(inputs);
        if (!state) fail_start(state.error());
        QMetaObject::invokeMethod(
            &shell.window,
            [&shell, &dispatcher, &shortcut, state = std::move(*state)] {
                finish_start(shell, dispatcher, shortcut, state);
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace

void run(int argc, char** argv) {
    prepare_engine_sandbox(argc, argv);
    prepare_engine_rendering();
    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>();
    } catch (const std::exception& error) {
        fail_start(std::string("failed to build the asynchronous runtime: ") + error.what());
    }

    register_page_scheme();
    // The web engine's dump of its graphics context at start says nothing to a user;
    // QT_LOGGING_RULES still brings it back.
    QLoggingCategory::setFilterRules("qt.webenginecontext.info=false");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(kIdentifier);
    QCoreApplication::setApplicationVersion(
        QString::fromUtf8(commands::kAppVersion.data(), commands::kAppVersion.size()));
    QGuiApplication::setApplicationDisplayName("Kalmora");
    // Names the installed desktop entry, so the window groups with its launcher and shows its icon.
    QGuiApplication::setDesktopFileName(kIdentifier);
    // The window's close decides whether the application ends (see MainWindow::closeEvent).
    QApplication::setQuitOnLastWindowClosed(false);

    const auto data_dir = resolve_data_dir();
    if (!data_dir) fail_start("resolve app_data_dir: " + data_dir.error());
    const auto claim = claim_data_dir(*data_dir);
    if (!claim) fail_start(claim.error());
    if (*claim == InstanceClaim::AlreadyRunning) {
        const bool heard = ask_running_instance_to_show(*data_dir);
        std::fprintf(stderr, "Kalmora already runs on %s%s\n", data_dir->c_str(),
                     heard ? "; its window is brought to the front" : ", which did not answer");
        end_process(0);
    }

    const auto opener = std::make_shared<QtUrlOpener>();
    const auto audio = pulse::audio_backends();
    commands::Dispatcher dispatcher(*runtime, opener, audio);

    MainWindow window;
    auto* scheme_handler = new PageSchemeHandler(&app);
    window.page().profile()->installUrlSchemeHandler(kPageScheme, scheme_handler);
    Bridge bridge(dispatcher, &window, QString::fromStdString(data_dir->string()));
    ShellEvents events(bridge);
    QWebChannel channel;
    channel.registerObject("kalmora", &bridge);
    UpdateChannel updates(*runtime, make_built_in_updater());
    channel.registerObject("updates", &updates);
    window.page().setWebChannel(&channel);
    inject_web_channel_script(window.page());
    window.view().load(QUrl(kPageUrl));
    window.show();

    ShowRequests show_requests(*data_dir, [&window] { window.show_and_focus(); });

    TrayIcon tray_icon;
    Shell shell{window, bridge, events, tray_icon, updates, *runtime, opener};
    tray_icon.on_item = [&shell](const std::string& id) { handle_tray_menu_event(shell, id); };
    window.quit = [&shell] { quit_from_window(shell); };
    GlobalShortcut shortcut([&shell] { handle_global_shortcut(shell); });
    // The window exists before the core starts; page calls that need the core wait for it.
    start_core(shell, dispatcher, shortcut, *data_dir, audio);
    end_process(app.exec());
}

}  // namespace kalmora::shell
