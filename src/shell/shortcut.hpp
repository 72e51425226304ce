#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <QAbstractNativeEventFilter>

namespace kalmora::shell {

// The one global shortcut, Super+Shift+0, as a key grab on the X11 root window. `on_press` runs
// on the main thread once per press: releases and auto-repeat are ignored.
class GlobalShortcut : public QAbstractNativeEventFilter {
  public:
    explicit GlobalShortcut(std::function<void()> on_press) : on_press_(std::move(on_press)) {}

    // Grabs the keys in every Lock/NumLock combination; fails off X11 or when another client
    // holds the grab.
    std::expected<void, std::string> register_shortcut();

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

  private:
    std::function<void()> on_press_;
    std::uint8_t keycode_ = 0;
    bool held_ = false;
    std::uint32_t last_release_time_ = 0;
};

}  // namespace kalmora::shell
