/*
 * Tests the tray state made by build_tray: it hands an idle menu and icon to the sink at once,
 * then reloads the recent recordings in the background and hands the menu again. RecordingSink
 * stores each menu and icon under a lock and wakes waiters, so a test can block until a reloaded
 * menu arrives. tray_on_event drives icon and menu from recording, upload, delete and sign-in
 * events, and clear_tray_error_icon returns from the error icon to whatever still holds.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/recordings_fixture.hpp"
#include "tray/state.hpp"

namespace kalmora::tray {
namespace {

// What the shell would be handed, in order.
class RecordingSink {
  public:
    // Both callbacks capture this, so the sink must not outlive the RecordingSink; reloads may
    // call them from other threads, hence push takes the lock.
    TraySink sink() {
        return {.set_menu = [this](const TrayMenu& menu) { push([&] { menus_.push_back(menu); }); },
                .set_icon = [this](TrayIconState icon) { push([&] { icons_.push_back(icon); }); }};
    }

    // Waits (generously) until the latest menu satisfies `done`, and returns it.
    TrayMenu wait_for_menu(const std::function<bool(const TrayMenu&)>& done) {
        std::unique_lock guard(lock_);
        // The predicate is checked under the lock before waiting and after each notify; on timeout
        // the latest menu is returned anyway so the test's own expectations report the mismatch,
        // or an empty TrayMenu if none arrived.
        changed_.wait_for(guard, std::chrono::seconds(20),
                          [&] { return !menus_.empty() && done(menus_.back()); });
        return menus_.empty() ? TrayMenu{} : menus_.back();
    }
    std::vector<TrayIconState> icons() const {
        std::lock_guard guard(lock_);
        return icons_;
    }
    std::size_t menu_count() const {
        std::lock_guard guard(lock_);
        return menus_.size();
    }
    TrayMenu first_menu() const {
        // Needs at least one menu handed over; build_tray hands the first before it returns, which
        // the first test relies on.
        std::lock_guard guard(lock_);
        return menus_.front();
    }

  private:
    template <typename F>
    void push(F change) {
        // Changing and notifying under the lock means a waiter never sees a half-pushed vector nor
        // misses the wake-up.
        std::lock_guard guard(lock_);
        change();
        changed_.notify_all();
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TrayMenu> menus_;
    std::vector<TrayIconState> icons_;
};

// With the empty placeholder the submenu holds one item, so lists(menu, 0) does not match a menu
// before any recordings load.
bool lists(const TrayMenu& menu, std::size_t recent_items) {
    // The recent entries, a separator and "open all".
    return menu[4].items.size() == recent_items + 2;
}

class TrayStateTest : public test::DataFolderTest {
  protected:
    void SetUp() override {
        DataFolderTest::SetUp();
        insert({.id = "rec-1", .state = "completed", .remote_id = "r-1"});
    }

    RecordingSink shell;
    // Declared after shell, the runtime is destroyed before the sink its reload tasks hand menus
    // to.
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
};

TEST_F(TrayStateTest, StartsIdleWithAnEmptyListThenLoadsTheRecentRecordings) {
    const auto state = build_tray(shell.sink(), *pool, runtime);
    // The first menu is the idle one with the empty list, handed over before any reload.
    EXPECT_EQ(shell.first_menu(), build_tray_menu(MenuState::Idle, {}));
    EXPECT_EQ(shell.icons(), std::vector{TrayIconState::Idle});
    const auto loaded = shell.wait_for_menu([](const TrayMenu& menu) { return lists(menu, 1); });
    EXPECT_EQ(loaded,
              build_tray_menu(MenuState::Idle, {{"", db::RecordingState::Completed, "r-1"}}));
    EXPECT_EQ(state.menu_state(), MenuState::Idle);
}

TEST_F(TrayStateTest, RecordingEventsDriveIconAndMenu) {
    const auto state = build_tray(shell.sink(), *pool, runtime);
    shell.wait_for_menu([](const TrayMenu& menu) { return lists(menu, 1); });

    tray_on_event(state, "recording:started");
    // The repeated start must not hand over a second Recording icon; the icon list at the end
    // counts on that.
    tray_on_event(state, "recording:started");
    EXPECT_EQ(state.icon_state(), TrayIconState::Recording);
    auto menu =
        shell.wait_for_menu([](const TrayMenu& m) { return m[0].text == "Aufnahme stoppen"; });
    EXPECT_TRUE(lists(menu, 1)) << "the reload after the change lists the recordings";

    // A failure shows the error icon while the menu follows the recording.
    tray_on_event(state, "recording:failed");
    EXPECT_EQ(state.icon_state(), TrayIconState::Error);
    EXPECT_EQ(state.menu_state(), MenuState::Recording);
    clear_tray_error_icon(state);
    EXPECT_EQ(state.icon_state(), TrayIconState::Recording);
    clear_tray_error_icon(state);

    // An expired sign-in does not end the recording, so the tray goes on showing it.
    tray_on_event(state, "auth:expired");
    EXPECT_EQ(state.icon_state(), TrayIconState::Recording);
    EXPECT_EQ(state.menu_state(), MenuState::Recording);

    tray_on_event(state, "recording:stopped");
    EXPECT_EQ(state.icon_state(), TrayIconState::Idle);
    shell.wait_for_menu([](const TrayMenu& m) { return m[0].text == "Aufnahme starten"; });
    tray_on_event(state, "recording:failed");
    clear_tray_error_icon(state);
    // Icon trace: Idle at build, Recording on start, Error on failure, Recording on clear;
    // auth:expired and the second clear hand nothing; Idle on stop, then Error and Idle for the
    // late failure and its clear; the unknown event adds nothing.
    tray_on_event(state, "unknown:event");

    // Each change is handed over once; repeating a state hands over nothing.
    EXPECT_EQ(shell.icons(),
              (std::vector{TrayIconState::Idle, TrayIconState::Recording, TrayIconState::Error,
                           TrayIconState::Recording, TrayIconState::Idle, TrayIconState::Error,
                           TrayIconState::Idle}));
}

TEST_F(TrayStateTest, ARecordingWithoutADeviceSaysSoUntilEveryDeviceIsBack) {
    const auto state = build_tray(shell.sink(), *pool, runtime);
    // Not recording: a late loss of a stopped recording shows nothing.
    tray_on_event(state, "recording:device_lost");
    EXPECT_EQ(state.icon_state(), TrayIconState::Idle);

    tray_on_event(state, "recording:started");
    tray_on_event(state, "recording:device_lost");
    tray_on_event(state, "recording:device_lost");
    EXPECT_EQ(state.icon_state(), TrayIconState::DeviceLost);
    tray_on_event(state, "recording:device_found");
    // Two losses need two finds before the plain recording icon returns.
    EXPECT_EQ(state.icon_state(), TrayIconState::DeviceLost) << "one of two is back";

    // The error icon wins while it shows, and gives way to the loss that still holds.
    tray_on_event(state, "recording:failed");
    EXPECT_EQ(state.icon_state(), TrayIconState::Error);
    clear_tray_error_icon(state);
    EXPECT_EQ(state.icon_state(), TrayIconState::DeviceLost);

    tray_on_event(state, "recording:device_found");
    EXPECT_EQ(state.icon_state(), TrayIconState::Recording);

    // A loss does not outlive its recording.
    tray_on_event(state, "recording:device_lost");
    tray_on_event(state, "recording:stopped");
    tray_on_event(state, "recording:started");
    EXPECT_EQ(state.icon_state(), TrayIconState::Recording);
}

TEST_F(TrayStateTest, AnUploadRebuildsAtOnceAndThenWithTheReloadedList) {
    const auto state = build_tray(shell.sink(), *pool, runtime);
    shell.wait_for_menu([](const TrayMenu& menu) { return lists(menu, 1); });
    insert(
        {.id = "rec-2", .state = "uploaded", .started_offset = "-1 minutes", .remote_id = "r-2"});
    const auto before = shell.menu_count();

    tray_on_event(state, "recording:uploaded");
    // The immediate rebuild happened on this thread, with the empty list.
    EXPECT_GT(shell.menu_count(), before);
    // rec-2 started a minute ago, so the reload puts it first; it has no title and uploaded shows
    // ⋯.
    const auto menu = shell.wait_for_menu([](const TrayMenu& m) { return lists(m, 2); });
    EXPECT_EQ(menu[4].items[0].id, "recent:r-2");
    EXPECT_EQ(menu[4].items[0].text, "Ohne Titel  ⋯");
}

TEST_F(TrayStateTest, ADeleteReloadsTheRecentRecordings) {
    insert({.id = "rec-2", .state = "completed", .started_offset = "-1 minutes"});
    const auto state = build_tray(shell.sink(), *pool, runtime);
    shell.wait_for_menu([](const TrayMenu& menu) { return lists(menu, 2); });
    // The row is marked deleted before the event, so the reload the event starts no longer loads
    // it.
    ASSERT_TRUE(pool->execute("UPDATE recordings SET state = 'deleted' WHERE id = 'rec-2'"));

    tray_on_event(state, "recording:deleted");
    const auto menu = shell.wait_for_menu([](const TrayMenu& m) { return lists(m, 1); });
    ASSERT_TRUE(lists(menu, 1));
    EXPECT_EQ(menu[4].items[0].id, "recent:r-1");
}

TEST_F(TrayStateTest, AFailingDatabaseLeavesTheEmptyList) {
    // Every reload fails and keeps the empty list, so after start the menu equals the recording
    // menu built with no recordings; the processed event does not change that.
    const auto state = build_tray(shell.sink(), db::Pool(), runtime);
    tray_on_event(state, "recording:processed");
    tray_on_event(state, "recording:started");
    const auto menu =
        shell.wait_for_menu([](const TrayMenu& m) { return m[0].text == "Aufnahme stoppen"; });
    EXPECT_EQ(menu, build_tray_menu(MenuState::Recording, {}));
}

}  // namespace
}  // namespace kalmora::tray
