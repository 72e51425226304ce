#include "shell/run.hpp"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "lib.hpp"
#include "log/log.hpp"
#include "platform/pulse/audio_input.hpp"
#include "platform/pulse/system_audio.hpp"
#include "platform/secret/secret_keychain.hpp"
#include "shell/bridge.hpp"
#include "shell/main_window.hpp"
#include "shell/page_scheme.hpp"
#include "shell/shortcut.hpp"
#include "shell/tray_icon.hpp"
#include "shell/url_opener.hpp"
#include "tray/state.hpp"

namespace kalmora::shell {
namespace {

constexpr char kIdentifier[] = "com.kalmora.desktop";
constexpr std::string_view kLogTarget = "kalmora_desktop_lib";
constexpr std::string_view kTrayTarget = "kalmora_desktop_lib::tray";
constexpr std::string_view kNotAvailable = "recording is not available in this build";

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

void inject_web_channel_script(Page& page) {
    QFile source(":/qtwebchannel/qwebchannel.js");
    if (!source.open(QIODevice::ReadOnly))
        fail_start("error while running Kalmora: qwebchannel.js is missing");
    QWebEngineScript script;
    script.setName("qwebchannel");
    script.setSourceCode(QString::fromUtf8(source.readAll()));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    page.scripts().insert(script);
}

// The shortcut and the tray toggle a recording; until the recording pipeline is in this build,
// the toggle fails the way a refused start does.
void handle_global_shortcut() {
    log::warn(kLogTarget, "shortcut.toggle.failed", {{"error", kNotAvailable}});
}

// What the framework would give the handlers: the window, the events, the tray.
struct Shell {
    MainWindow& window;
    ShellEvents& events;
    TrayIcon& tray_icon;
};

void handle_tray_menu_event(Shell& shell, const std::string& id) {
    if (id.starts_with(tray::item::kRecentPrefix)) {
        const auto remote_id = id.substr(tray::item::kRecentPrefix.size());
        if (remote_id == "local") return;
        log::warn(kTrayTarget, "tray.recent.open.failed",
                  {{"error", "dashboard links are not available in this build"}});
    } else if (id == tray::item::kQuit) {
        log::info(kTrayTarget, "tray.quit");
        QCoreApplication::exit(0);
    } else if (id == tray::item::kSettings) {
        shell.window.show_and_focus();
        shell.events.emit("tray:open_settings", nullptr);
    } else if (id == tray::item::kOpenDashboard || id == tray::item::kOpenAllInDashboard) {
        shell.events.emit("tray:open_dashboard", nullptr);
    } else if (id == tray::item::kToggleRecording) {
        log::info(kTrayTarget, "tray.toggle_recording");
        log::warn(kTrayTarget, "tray.toggle_recording.failed", {{"error", kNotAvailable}});
    } else if (id == tray::item::kOpenMainWindow) {
        shell.window.show_and_focus();
    } else {
        log::warn(kTrayTarget, "tray.menu.unknown", {{"id", id}});
    }
}

void start_tray(Shell& shell, rt::Runtime& runtime, const AppState& state) {
    const auto tray_state = tray::build_tray(shell.tray_icon.sink(), state.db, runtime);
    for (const char* event : {"recording:started", "recording:stopped", "recording:uploaded",
                              "recording:processed", "recording:failed", "auth:expired"}) {
        shell.events.listen(event, [tray_state, event](const nlohmann::ordered_json&) {
            tray::tray_on_event(tray_state, event);
        });
    }
    shell.window.on_focus = [tray_state] { tray::clear_tray_error_icon(tray_state); };
    shell.window.keep_running_when_closed = [&icon = shell.tray_icon] { return icon.hosted(); };
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Not a failure: the window stays the control, and the icon shows once a host appears.
        log::warn(kTrayTarget, "tray.host.missing");
    }
}

void start_core(Shell& shell, rt::Runtime& runtime, commands::Dispatcher& dispatcher,
                GlobalShortcut& shortcut) {
    auto data_dir = resolve_data_dir();
    if (!data_dir) fail_start("resolve app_data_dir: " + data_dir.error());
    auto state = setup(SetupInputs{
        .data_dir = *data_dir,
        .runtime = &runtime,
        .session = api::SessionStore(secret::make_secret_keychain()),
    });
    if (!state) fail_start(state.error());
    // The shell's events live as long as the process: a non-owning handle.
    (*state)->events = std::shared_ptr<Events>(std::shared_ptr<Events>(), &shell.events);
    (*state)->audio = {std::make_shared<pulse::PulseAudioInput>(),
                       [] { return std::make_unique<pulse::PulseSystemAudio>(); }};
    dispatcher.set_state(*state);
    start_tray(shell, runtime, **state);
    if (auto registered = shortcut.register_shortcut(); !registered) {
        log::warn(kLogTarget, "shortcut.register.failed", {{"error", registered.error()}});
    }
}

}  // namespace

void run(int argc, char** argv) {
    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>();
    } catch (const std::exception& error) {
        fail_start(std::string("failed to build the asynchronous runtime: ") + error.what());
    }

    register_page_scheme();
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(kIdentifier);
    QCoreApplication::setApplicationVersion(
        QString::fromUtf8(commands::kAppVersion.data(), commands::kAppVersion.size()));
    QGuiApplication::setApplicationDisplayName("Kalmora");
    // The window's close decides whether the application ends (see MainWindow::closeEvent).
    QApplication::setQuitOnLastWindowClosed(false);

    commands::Dispatcher dispatcher(*runtime, std::make_shared<QtUrlOpener>());

    MainWindow window;
    auto* scheme_handler = new PageSchemeHandler(&app);
    window.page().profile()->installUrlSchemeHandler(kPageScheme, scheme_handler);
    Bridge bridge(dispatcher, &window);
    ShellEvents events(bridge);
    QWebChannel channel;
    channel.registerObject("kalmora", &bridge);
    window.page().setWebChannel(&channel);
    inject_web_channel_script(window.page());
    window.view().load(QUrl(kPageUrl));
    window.show();

    TrayIcon tray_icon;
    Shell shell{window, events, tray_icon};
    tray_icon.on_item = [&shell](const std::string& id) { handle_tray_menu_event(shell, id); };
    GlobalShortcut shortcut(handle_global_shortcut);
    // The window exists before the core starts; page calls that need the core wait for it.
    QTimer::singleShot(0, &app, [&] { start_core(shell, *runtime, dispatcher, shortcut); });
    end_process(app.exec());
}

}  // namespace kalmora::shell
