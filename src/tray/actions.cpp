/*
 * Maps the identifier of a chosen tray menu item to the action the shell performs, logging quits,
 * toggles and identifiers it does not recognise.
 */
#include "tray/actions.hpp"

#include "log/log.hpp"
#include "tray/menu.hpp"

namespace kalmora::tray {

TrayAction tray_menu_action(std::string_view id) {
    using Kind = TrayAction::Kind;
    constexpr std::string_view kLogTarget = "kalmora_desktop_lib::tray";
    // Recent items are matched by prefix before the fixed ids, and the rest of the id is the
    // remote identifier, so "recent:abc" opens "abc". A recording that exists only locally has the
    // id "recent:local" and yields the default None action.
    if (id.starts_with(item::kRecentPrefix)) {
        const auto remote_id = id.substr(item::kRecentPrefix.size());
        if (remote_id == "local") return {};
        return {.kind = Kind::OpenRecent, .remote_id = std::string(remote_id)};
    }
    if (id == item::kQuit) {
        log::info(kLogTarget, "tray.quit");
        return {.kind = Kind::Quit, .remote_id = {}};
    }
    if (id == item::kSettings) return {.kind = Kind::OpenSettings, .remote_id = {}};
    if (id == item::kOpenDashboard || id == item::kOpenAllInDashboard)
        return {.kind = Kind::OpenDashboard, .remote_id = {}};
    if (id == item::kToggleRecording) {
        log::info(kLogTarget, "tray.toggle_recording");
        return {.kind = Kind::ToggleRecording, .remote_id = {}};
    }
    if (id == item::kOpenMainWindow) return {.kind = Kind::OpenMainWindow, .remote_id = {}};
    log::warn(kLogTarget, "tray.menu.unknown", {{"id", id}});
    return {.kind = Kind::Unknown, .remote_id = {}};
}

}  // namespace kalmora::tray
