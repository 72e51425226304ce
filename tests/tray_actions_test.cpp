/*
 * Checks that tray_menu_action maps each menu item id to its action kind and payload, and that
 * quit, toggle and unknown ids are each logged once while opening the main window logs nothing.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tray/actions.hpp"

namespace kalmora::tray {
namespace {

using Kind = TrayAction::Kind;

TEST(TrayActions, EachItemIdMapsToItsAction) {
    // Only the first "recent:" prefix is stripped, so "recent:recent:x" keeps the rest; "local"
    // after it gives no action, an empty rest still opens, and matching is case-sensitive, so
    // "Quit" is unknown.
    const std::vector<std::pair<std::string, TrayAction>> cases{
        {"recent:abc/1", {Kind::OpenRecent, "abc/1"}},
        {"recent:recent:x", {Kind::OpenRecent, "recent:x"}},
        {"recent:local", {Kind::None, ""}},
        {"recent:", {Kind::OpenRecent, ""}},
        {"quit", {Kind::Quit, ""}},
        {"settings", {Kind::OpenSettings, ""}},
        {"open_dashboard", {Kind::OpenDashboard, ""}},
        {"open_all_in_dashboard", {Kind::OpenDashboard, ""}},
        {"toggle_recording", {Kind::ToggleRecording, ""}},
        {"open_main_window", {Kind::OpenMainWindow, ""}},
        {"Quit", {Kind::Unknown, ""}},
        {"recent_empty", {Kind::Unknown, ""}},
    };
    for (const auto& [id, action] : cases) EXPECT_EQ(tray_menu_action(id), action) << id;
}

TEST(TrayActions, LogsQuitToggleAndUnknownIds) {
    const test::LogRecorder recorder("kalmora_desktop_lib::tray");
    tray_menu_action("quit");
    tray_menu_action("toggle_recording");
    tray_menu_action("future_item");
    tray_menu_action("open_main_window");
    EXPECT_EQ(recorder.count("tray.quit"), 1u);
    EXPECT_EQ(recorder.count("tray.toggle_recording"), 1u);
    const auto unknown = recorder.named("tray.menu.unknown");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0]["fields"]["id"], "future_item");
    EXPECT_EQ(recorder.all().size(), 3u);
}

}  // namespace
}  // namespace kalmora::tray
