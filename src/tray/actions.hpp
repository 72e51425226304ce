#pragma once

#include <string>
#include <string_view>

namespace kalmora::tray {

// What choosing a tray menu item asks the desktop shell to do.
struct TrayAction {
    enum class Kind {
        None,             // a recent recording that is only local
        OpenRecent,       // open `remote_id` in the dashboard
        Quit,             // end the event loop with exit code 0
        OpenSettings,     // show and focus the main window, then emit "tray:open_settings"
        OpenDashboard,    // emit "tray:open_dashboard"; the window is not shown
        ToggleRecording,  // start or stop, by the active-recording slot
        OpenMainWindow,   // show and focus the main window
        Unknown,
    };

    Kind kind = Kind::None;
    std::string remote_id;

    bool operator==(const TrayAction&) const = default;
};

// The action of the item `id`; logs "tray.quit", "tray.toggle_recording" and, for an id that
// is not on the menu, "tray.menu.unknown".
TrayAction tray_menu_action(std::string_view id);

}  // namespace kalmora::tray
