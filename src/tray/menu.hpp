#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/recordings.hpp"

namespace kalmora::tray {

// The icon shown; the desktop shell maps each to its image. `DeviceLost` is a recording that
// goes on without one of its audio devices.
enum class TrayIconState : std::uint8_t { Idle = 0, Recording = 1, Error = 2, DeviceLost = 3 };
// Which toggle the menu offers. Kept apart from the icon: after a failure the icon shows the
// error while the menu still follows the recording.
enum class MenuState : std::uint8_t { Idle = 0, Recording = 1 };

std::string_view tray_tooltip(TrayIconState state);

// Item identifiers the menu handler dispatches on.
namespace item {
inline constexpr std::string_view kToggleRecording = "toggle_recording";
inline constexpr std::string_view kOpenMainWindow = "open_main_window";
inline constexpr std::string_view kOpenDashboard = "open_dashboard";
inline constexpr std::string_view kRecentRecordings = "recent_recordings";
inline constexpr std::string_view kRecentEmpty = "recent_empty";
inline constexpr std::string_view kOpenAllInDashboard = "open_all_in_dashboard";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kQuit = "quit";
// A recent recording's id is this prefix and its remote identifier, or the prefix and "local".
inline constexpr std::string_view kRecentPrefix = "recent:";
}  // namespace item

inline constexpr std::string_view kToggleAccelerator = "CmdOrControl+Shift+0";

// A menu entry as a plain value. Texts are shown as they stand: an "&" is a character, which a
// toolkit that reads it as a mnemonic marker must escape.
struct MenuItem {
    enum class Kind { Action, Separator, Submenu };

    Kind kind = Kind::Action;
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    std::string accelerator;      // empty when none is shown
    std::vector<MenuItem> items;  // a submenu's entries

    bool operator==(const MenuItem&) const = default;
};
using TrayMenu = std::vector<MenuItem>;

// One entry of the recent-recordings submenu.
struct RecentRecording {
    std::string title;  // empty when the row has none
    db::RecordingState state;
    std::optional<std::string> remote_id;

    bool operator==(const RecentRecording&) const = default;
};

std::string recent_item_label(const RecentRecording& recording);
TrayMenu build_tray_menu(MenuState state, const std::vector<RecentRecording>& recent);

// The five newest recordings that are not deleted, newest first. A database failure is logged
// and gives an empty list.
std::vector<RecentRecording> load_recent_recordings(const db::Pool& pool);

}  // namespace kalmora::tray
