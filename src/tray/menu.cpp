/*
 * Builds the tray menu as plain values and loads the recent recordings it lists. build_tray_menu
 * places the start/stop toggle, the window and dashboard items, a submenu of recent recordings,
 * and the settings and quit items in a fixed order. Each recent entry takes its label from
 * recent_item_label and its id from the recent prefix. load_recent_recordings reads the rows from
 * the database and turns a failure into an empty list, so a menu can still be built.
 */
#include "tray/menu.hpp"

#include "base/text.hpp"
#include "log/log.hpp"

namespace kalmora::tray {
namespace {

constexpr std::string_view kLogTarget = "kalmora_desktop_lib::tray";
// The number of rows requested from the database for the recent submenu.
constexpr std::int64_t kRecentLimit = 5;

MenuItem action(std::string_view id, std::string text, bool enabled = true) {
    return {.kind = MenuItem::Kind::Action,
            .id = std::string(id),
            .text = std::move(text),
            .enabled = enabled,
            .accelerator = {},
            .items = {}};
}

MenuItem separator() {
    return {.kind = MenuItem::Kind::Separator,
            .id = {},
            .text = {},
            .enabled = true,
            .accelerator = {},
            .items = {}};
}

// Sorts the states into four marker groups that are appended to a recent label: recording, the
// in-progress states from recorded through processing, completed, and failed. Awaiting consent and
// deleted get no marker. The trailing return covers a value outside the enumeration.
std::string_view state_suffix(db::RecordingState state) {
    using enum db::RecordingState;
    switch (state) {
        case Recording:
            return "  \u25CF";
        case Recorded:
        case Encoding:
        case Uploading:
        case Uploaded:
        case Processing:
            return "  \u22EF";
        case Completed:
            return "  \u2713";
        case Failed:
            return "  \u2717";
        case AwaitingConsent:
        case Deleted:
            return {};
    }
    return {};
}

MenuItem recent_item(const RecentRecording& recording) {
    // A recording without a remote identifier gets the id "recent:local" and is disabled, so it
    // appears in the menu but cannot be chosen. tray_menu_action ignores that id as well.
    const auto id = std::string(item::kRecentPrefix) + recording.remote_id.value_or("local");
    return action(id, recent_item_label(recording), recording.remote_id.has_value());
}

}  // namespace

std::string_view tray_tooltip(TrayIconState state) {
    switch (state) {
        case TrayIconState::Idle:
            return "Kalmora \u2014 bereit";
        case TrayIconState::Recording:
            return "Kalmora \u2014 Aufnahme l\u00e4uft";
        case TrayIconState::Error:
            return "Kalmora \u2014 Fehler bei einer Aufnahme";
        case TrayIconState::DeviceLost:
            return "Kalmora \u2014 Audioger\u00e4t nicht verf\u00fcgbar: die Aufnahme l\u00e4uft "
                   "weiter und setzt fort, sobald es zur\u00fcck ist";
    }
    return {};
}

std::string recent_item_label(const RecentRecording& recording) {
    // A title made only of white space counts as missing. Otherwise the original, untrimmed title
    // is used.
    std::string label =
        text::trim_white_space(recording.title).empty() ? "Ohne Titel" : recording.title;
    label += state_suffix(recording.state);
    return label;
}

TrayMenu build_tray_menu(MenuState state, const std::vector<RecentRecording>& recent) {
    auto toggle = action(item::kToggleRecording,
                         state == MenuState::Recording ? "Aufnahme stoppen" : "Aufnahme starten");
    toggle.accelerator = kToggleAccelerator;

    MenuItem submenu{.kind = MenuItem::Kind::Submenu,
                     .id = std::string(item::kRecentRecordings),
                     .text = "Letzte Aufnahmen",
                     .enabled = true,
                     .accelerator = {},
                     .items = {}};
    // An empty list still shows the submenu, holding one disabled placeholder. The "open all" item
    // appears only when there are recordings to list.
    if (recent.empty()) {
        submenu.items.push_back(action(item::kRecentEmpty, "Noch keine Aufnahmen", false));
    } else {
        std::transform(recent.begin(), recent.end(), std::back_inserter(submenu.items),
                       recent_item);
        submenu.items.push_back(separator());
        submenu.items.push_back(
            action(item::kOpenAllInDashboard, "Alle im Dashboard \u00f6ffnen\u2026"));
    }

    return {
        std::move(toggle),
        action(item::kOpenMainWindow, "Kalmora anzeigen"),
        action(item::kOpenDashboard, "Dashboard \u00f6ffnen"),
        separator(),
        std::move(submenu),
        separator(),
        action(item::kSettings, "Einstellungen \u2026"),
        action(item::kQuit, "Kalmora beenden"),
    };
}

std::vector<RecentRecording> load_recent_recordings(const db::Pool& pool) {
    const auto failed = [](const std::string& error) {
        log::warn(kLogTarget, "tray.recent.load.failed", {{"error", error}});
        return std::vector<RecentRecording>{};
    };
    auto rows = db::list_live_recordings(pool, kRecentLimit);
    if (!rows) return failed(rows.error().display());
    std::vector<RecentRecording> recent;
    for (auto& row : *rows) {
        recent.push_back({.title = row.title.value_or(""),
                          .state = row.state,
                          .remote_id = std::move(row.remote_id)});
    }
    return recent;
}

}  // namespace kalmora::tray
