/*
 * Tests the tray menu builder: the fixed item order for the idle and recording states, the
 * recent-recordings submenu with its labels, state suffixes and enabled flags, the tooltip per
 * icon state, and loading the recent list from the database, which yields an empty list and one
 * warning when the database fails. Menus are flattened into Line rows so each position can be
 * compared field by field.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/recordings_fixture.hpp"
#include "tray/menu.hpp"

namespace kalmora::tray {
namespace {

using Kind = MenuItem::Kind;
using db::RecordingState;

// id, text, enabled, accelerator; a separator as "-".
struct Line {
    std::string id;
    std::string text;
    bool enabled = true;
    std::string accelerator = {};
};

// A separator becomes a "-" row with empty text, enabled and without accelerator, whatever fields
// the item carried, so expectations need not spell them out.
std::vector<Line> lines(const std::vector<MenuItem>& items) {
    std::vector<Line> out;
    for (const auto& entry : items) {
        out.push_back(entry.kind == Kind::Separator
                          ? Line{"-", "", true}
                          : Line{entry.id, entry.text, entry.enabled, entry.accelerator});
    }
    return out;
}

void expect_lines(const std::vector<MenuItem>& items, const std::vector<Line>& expected) {
    const auto actual = lines(items);
    // Asserting the length first stops the test before the loop could index past either vector;
    // SCOPED_TRACE names the failing row.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].id, expected[i].id);
        EXPECT_EQ(actual[i].text, expected[i].text);
        EXPECT_EQ(actual[i].enabled, expected[i].enabled);
        EXPECT_EQ(actual[i].accelerator, expected[i].accelerator);
    }
}

TEST(TrayMenu, IdleMenuWithoutRecordings) {
    const auto menu = build_tray_menu(MenuState::Idle, {});
    expect_lines(menu, {
                           {"toggle_recording", "Aufnahme starten", true, "CmdOrControl+Shift+0"},
                           {"open_main_window", "Kalmora anzeigen"},
                           {"open_dashboard", "Dashboard öffnen"},
                           {"-", ""},
                           {"recent_recordings", "Letzte Aufnahmen"},
                           {"-", ""},
                           {"settings", "Einstellungen …"},
                           {"quit", "Kalmora beenden"},
                       });
    // Index 4 is the recent-recordings submenu, after three items and a separator; with no
    // recordings it holds a single disabled placeholder.
    EXPECT_EQ(menu[4].kind, Kind::Submenu);
    expect_lines(menu[4].items, {{"recent_empty", "Noch keine Aufnahmen", false}});
}

TEST(TrayMenu, RecordingMenuListsRecentRecordings) {
    // An entry with a remote id links as "recent:<remote id>" and is enabled; one without gets
    // "recent:local" and is disabled, and its empty title shows as "Ohne Titel". A separator and
    // the open-all item follow the entries.
    const auto menu =
        build_tray_menu(MenuState::Recording, {
                                                  {"R&D weekly", RecordingState::Completed, "r-1"},
                                                  {"", RecordingState::Recording, std::nullopt},
                                              });
    EXPECT_EQ(menu[0].text, "Aufnahme stoppen");
    // The ampersand stays a character here; the toolkit escapes it.
    expect_lines(menu[4].items, {
                                    {"recent:r-1", "R&D weekly  ✓", true},
                                    {"recent:local", "Ohne Titel  ●", false},
                                    {"-", ""},
                                    {"open_all_in_dashboard", "Alle im Dashboard öffnen…", true},
                                });
}

TEST(TrayMenu, LabelsCarryTheStateSuffix) {
    // The suffix follows two spaces: ● while recording, ⋯ for every state from recorded through
    // processing, ✓ completed, ✗ failed, none for awaiting consent or deleted. A title of only
    // white space falls back to "Ohne Titel"; other titles keep their spaces as given.
    const std::vector<std::tuple<std::string, RecordingState, std::string>> cases{
        {"Team", RecordingState::Recording, "Team  ●"},
        {"Team", RecordingState::Recorded, "Team  ⋯"},
        {"Team", RecordingState::Encoding, "Team  ⋯"},
        {"Team", RecordingState::Uploading, "Team  ⋯"},
        {"Team", RecordingState::Uploaded, "Team  ⋯"},
        {"Team", RecordingState::Processing, "Team  ⋯"},
        {"Team", RecordingState::Completed, "Team  ✓"},
        {"Team", RecordingState::Failed, "Team  ✗"},
        {"Team", RecordingState::AwaitingConsent, "Team"},
        {"Team", RecordingState::Deleted, "Team"},
        {" \t ", RecordingState::Completed, "Ohne Titel  ✓"},
        {"", RecordingState::AwaitingConsent, "Ohne Titel"},
        {" Team ", RecordingState::Failed, " Team   ✗"},
        // No-break, ideographic and line-separator spaces are white space too.
        {"\u00A0\u3000\u2028", RecordingState::Completed, "Ohne Titel  ✓"},
    };
    for (const auto& [title, state, label] : cases) {
        EXPECT_EQ(recent_item_label({title, state, std::nullopt}), label)
            << title << "/" << db::to_text(state);
    }
}

TEST(TrayMenu, TooltipsPerIconState) {
    EXPECT_EQ(tray_tooltip(TrayIconState::Idle), "Kalmora — bereit");
    EXPECT_EQ(tray_tooltip(TrayIconState::Recording), "Kalmora — Aufnahme läuft");
    EXPECT_EQ(tray_tooltip(TrayIconState::Error), "Kalmora — Fehler bei einer Aufnahme");
    EXPECT_EQ(tray_tooltip(TrayIconState::DeviceLost),
              "Kalmora — Audiogerät nicht verfügbar: die Aufnahme läuft weiter und setzt fort, "
              "sobald es zurück ist");
}

class TrayRecent : public test::DataFolderTest {};

TEST_F(TrayRecent, LoadsTheFiveNewestThatAreNotDeleted) {
    // Seven recordings started one to seven hours ago plus a deleted one a minute ago: the deleted
    // one is skipped and rec-1 to rec-5 remain, newest first. Only rec-2 has a remote id.
    for (int i = 1; i <= 7; ++i) {
        insert({.id = "rec-" + std::to_string(i),
                .state = i == 2 ? "uploaded" : "completed",
                .started_offset = "-" + std::to_string(i) + " hours",
                .remote_id = i == 2 ? std::optional<std::string>("remote-2") : std::nullopt});
    }
    insert({.id = "gone", .state = "deleted", .started_offset = "-1 minutes"});
    ASSERT_TRUE(pool->execute("UPDATE recordings SET title = 'Standup' WHERE id = 'rec-1'"));

    const auto recent = load_recent_recordings(*pool);
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent[0], (RecentRecording{"Standup", RecordingState::Completed, std::nullopt}));
    EXPECT_EQ(recent[1], (RecentRecording{"", RecordingState::Uploaded, "remote-2"}));
    EXPECT_EQ(recent[4].state, RecordingState::Completed);
    const auto menu = build_tray_menu(MenuState::Idle, recent);
    // Five entries plus the separator and the open-all item make seven; the second entry links by
    // rec-2's remote id.
    EXPECT_EQ(menu[4].items.size(), 7u);
    EXPECT_EQ(menu[4].items[1].id, "recent:remote-2");
}

TEST(TrayRecentFailure, ADatabaseFailureGivesAnEmptyListAndAWarning) {
    const test::LogRecorder recorder("kalmora_desktop_lib::tray");
    // With a default-constructed Pool the query fails; the loader then returns an empty list and
    // logs one warning whose error text starts with "Database error".
    EXPECT_TRUE(load_recent_recordings(db::Pool()).empty());
    const auto warnings = recorder.named("tray.recent.load.failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0]["fields"]["error"].get<std::string>().starts_with("Database error"))
        << warnings[0].dump();
}

}  // namespace
}  // namespace kalmora::tray
