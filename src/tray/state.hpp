#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "rt/runtime.hpp"
#include "tray/menu.hpp"

namespace kalmora::tray {

// What the desktop shell renders. Called from any thread with the tray's lock held, so calls
// arrive in the order the changes were made; the shell hands the value to its GUI thread and
// returns at once, without calling back into the tray. Both are required.
struct TraySink {
    std::function<void(const TrayMenu&)> set_menu;
    // The image of the state and its `tray_tooltip`.
    std::function<void(TrayIconState)> set_icon;
};

// The tray's menu state and icon state behind one mutex, shared by every copy. Every routine
// may be called from any thread.
class TrayState {
  public:
    MenuState menu_state() const;
    TrayIconState icon_state() const;

  private:
    struct Shared;
    explicit TrayState(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    friend TrayState build_tray(TraySink sink, db::Pool pool, rt::Runtime& runtime);
    friend void apply_tray_icon_state(const TrayState& state, TrayIconState icon);
    friend void set_tray_menu_state(const TrayState& state, MenuState menu);
    friend void refresh_tray_menu(const TrayState& state,
                                  std::optional<std::vector<RecentRecording>> recent);
    friend void schedule_tray_menu_rebuild(const TrayState& state, MenuState menu,
                                           std::optional<std::vector<RecentRecording>> recent);
    friend void rebuild_tray_menu(const TrayState& state, MenuState menu,
                                  const std::vector<RecentRecording>& recent);
    friend void clear_tray_error_icon(const TrayState& state);
    friend void spawn_tray_refresh(const TrayState& state);
    friend void tray_on_event(const TrayState& state, std::string_view event);

    std::shared_ptr<Shared> shared_;
};

// Hands the idle menu (with an empty recent list) and the idle icon to `sink`, then loads the
// recent recordings from `pool` on `runtime` and rebuilds the menu with them.
TrayState build_tray(TraySink sink, db::Pool pool, rt::Runtime& runtime);

// Sets the icon unless it already shows `icon`.
void apply_tray_icon_state(const TrayState& state, TrayIconState icon);
// On a change, rebuilds the menu with a freshly loaded recent list.
void set_tray_menu_state(const TrayState& state, MenuState menu);
// Rebuilds with the current menu state: at once with `recent`, else after loading the list.
void refresh_tray_menu(const TrayState& state, std::optional<std::vector<RecentRecording>> recent);
void schedule_tray_menu_rebuild(const TrayState& state, MenuState menu,
                                std::optional<std::vector<RecentRecording>> recent);
void rebuild_tray_menu(const TrayState& state, MenuState menu,
                       const std::vector<RecentRecording>& recent);
// Back from the error icon to the one of the menu state (the main window gained the focus).
void clear_tray_error_icon(const TrayState& state);
// Loads the recent list and then rebuilds with the menu state current at that moment.
void spawn_tray_refresh(const TrayState& state);

// The tray's listener of application-wide events: "recording:started", "recording:stopped",
// "recording:uploaded", "recording:processed", "recording:failed", "recording:device_lost",
// "recording:device_found"; others are ignored. An expired
// sign-in is among the others: a recording it does not stop keeps its menu and icon.
void tray_on_event(const TrayState& state, std::string_view event);

}  // namespace kalmora::tray
