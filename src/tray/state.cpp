/*
 * Keeps the tray's menu state, icon state and lost-device count behind one mutex in a Shared block
 * that every TrayState copy points to, and turns application events into icon changes and menu
 * rebuilds. Icon changes happen at once under the lock. A menu rebuild needs the recent list, so a
 * spawned task loads it from the database through rt::spawn_blocking and then hands it to
 * build_tray_menu. The sink is only called with the lock held, so its calls keep the order of the
 * changes.
 */
#include "tray/state.hpp"

#include <algorithm>
#include <mutex>

#include "base/events.hpp"

namespace kalmora::tray {

struct TrayState::Shared {
    mutable std::mutex lock;
    MenuState menu = MenuState::Idle;
    TrayIconState icon = TrayIconState::Idle;
    int devices_lost = 0;  // of the running recording
    TraySink sink;
    db::Pool pool;
    // This is a raw pointer, so the runtime given to build_tray must outlive every copy of the
    // state, because spawned tasks go through it.
    rt::Runtime* runtime = nullptr;
};

namespace {

rt::Task<std::vector<RecentRecording>> load_recent(db::Pool pool) {
    co_return co_await rt::spawn_blocking(
        [](const db::Pool& p) { return load_recent_recordings(p); }, pool);
}

// Rebuilds with the menu state captured when the reload was scheduled, not the state current when
// loading ends.
rt::Task<void> tray_reload_task(TrayState state, db::Pool pool, MenuState menu) {
    const auto recent = co_await load_recent(std::move(pool));
    rebuild_tray_menu(state, menu, recent);
}

// One body for the start-up refresh and the refreshes after an upload, a processing or a failure.
rt::Task<void> tray_refresh_task(TrayState state, db::Pool pool) {
    auto recent = co_await load_recent(std::move(pool));
    refresh_tray_menu(state, std::move(recent));
}

// A recording without one of its devices says so; the count is of the running recording.
TrayIconState recording_icon(MenuState menu, int devices_lost) {
    // Example: a recording with two devices lost shows DeviceLost, and with zero lost it shows
    // Recording. Idle always shows Idle, whatever the count.
    if (menu == MenuState::Idle) return TrayIconState::Idle;
    return devices_lost > 0 ? TrayIconState::DeviceLost : TrayIconState::Recording;
}

}  // namespace

MenuState TrayState::menu_state() const {
    std::lock_guard guard(shared_->lock);
    return shared_->menu;
}

TrayIconState TrayState::icon_state() const {
    std::lock_guard guard(shared_->lock);
    return shared_->icon;
}

TrayState build_tray(TraySink sink, db::Pool pool, rt::Runtime& runtime) {
    auto shared = std::make_shared<TrayState::Shared>();
    shared->sink = std::move(sink);
    shared->pool = std::move(pool);
    shared->runtime = &runtime;
    TrayState state(std::move(shared));
    {
        std::lock_guard guard(state.shared_->lock);
        // The first menu and icon are handed over under the lock, so they reach the sink before
        // the refreshed menu.
        state.shared_->sink.set_menu(build_tray_menu(MenuState::Idle, {}));
        state.shared_->sink.set_icon(TrayIconState::Idle);
    }
    spawn_tray_refresh(state);
    return state;
}

void apply_tray_icon_state(const TrayState& state, TrayIconState icon) {
    std::lock_guard guard(state.shared_->lock);
    // Comparing first spares the sink a redraw of an unchanged icon.
    if (state.shared_->icon == icon) return;
    state.shared_->sink.set_icon(icon);
    state.shared_->icon = icon;
}

void set_tray_menu_state(const TrayState& state, MenuState menu) {
    {
        std::lock_guard guard(state.shared_->lock);
        if (state.shared_->menu == menu) return;
        state.shared_->menu = menu;
        // Every start or stop resets the lost-device count, so a new recording begins with none
        // lost.
        state.shared_->devices_lost = 0;
    }
    schedule_tray_menu_rebuild(state, menu, std::nullopt);
}

void refresh_tray_menu(const TrayState& state, std::optional<std::vector<RecentRecording>> recent) {
    schedule_tray_menu_rebuild(state, state.menu_state(), std::move(recent));
}

void schedule_tray_menu_rebuild(const TrayState& state, MenuState menu,
                                std::optional<std::vector<RecentRecording>> recent) {
    if (recent) {
        rebuild_tray_menu(state, menu, *recent);
        return;
    }
    state.shared_->runtime->spawn(tray_reload_task(state, state.shared_->pool, menu));
}

void rebuild_tray_menu(const TrayState& state, MenuState menu,
                       const std::vector<RecentRecording>& recent) {
    const auto built = build_tray_menu(menu, recent);
    std::lock_guard guard(state.shared_->lock);
    state.shared_->sink.set_menu(built);
}

void clear_tray_error_icon(const TrayState& state) {
    TrayIconState icon{};
    {
        std::lock_guard guard(state.shared_->lock);
        if (state.shared_->icon != TrayIconState::Error) return;
        // The replacement icon is chosen under the lock but applied after the lock is released,
        // because apply_tray_icon_state takes the same non-recursive mutex.
        icon = recording_icon(state.shared_->menu, state.shared_->devices_lost);
    }
    apply_tray_icon_state(state, icon);
}

void spawn_tray_refresh(const TrayState& state) {
    state.shared_->runtime->spawn(tray_refresh_task(state, state.shared_->pool));
}

void tray_on_event(const TrayState& state, std::string_view event) {
    if (event == event::kRecordingStarted) {
        apply_tray_icon_state(state, TrayIconState::Recording);
        set_tray_menu_state(state, MenuState::Recording);
    } else if (event == event::kRecordingDeviceLost || event == event::kRecordingDeviceFound) {
        TrayIconState icon{};
        {
            std::lock_guard guard(state.shared_->lock);
            if (state.shared_->menu != MenuState::Recording) return;
            auto& lost = state.shared_->devices_lost;
            // The count is clamped at zero, so a found event without a matching lost one cannot
            // push it negative. The count keeps moving while the error icon shows, so clearing the
            // error later picks the right icon.
            lost = std::max(0, lost + (event == event::kRecordingDeviceLost ? 1 : -1));
            if (state.shared_->icon == TrayIconState::Error) return;
            icon = recording_icon(state.shared_->menu, lost);
        }
        apply_tray_icon_state(state, icon);
    } else if (event == event::kRecordingStopped) {
        apply_tray_icon_state(state, TrayIconState::Idle);
        set_tray_menu_state(state, MenuState::Idle);
    } else if (event == event::kRecordingUploaded) {
        // Rebuilds the menu at once with an empty recent list, then again once the freshly loaded
        // list arrives.
        refresh_tray_menu(state, std::vector<RecentRecording>{});
        spawn_tray_refresh(state);
    } else if (event == event::kRecordingProcessed || event == event::kRecordingDeleted) {
        spawn_tray_refresh(state);
    } else if (event == event::kRecordingFailed) {
        apply_tray_icon_state(state, TrayIconState::Error);
        spawn_tray_refresh(state);
    }
}

}  // namespace kalmora::tray
