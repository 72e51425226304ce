#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include "tray/state.hpp"

namespace kalmora::shell {

// Renders the core's tray model with QSystemTrayIcon. The sink it hands the core may be called
// from any thread: every change is posted to the main thread.
class TrayIcon : public QObject {
    Q_OBJECT
  public:
    TrayIcon();

    tray::TraySink sink();

    // Whether a tray host shows the icon, so the window may hide instead of quitting.
    bool hosted() const;

    // Receives the identifier of a chosen menu item, on the main thread.
    std::function<void(const std::string&)> on_item = [](const std::string&) {};

  private:
    void set_menu(const tray::TrayMenu& menu);
    void set_icon(tray::TrayIconState state);
    void fill(QMenu& target, const tray::TrayMenu& items);

    QSystemTrayIcon icon_;
    std::unique_ptr<QMenu> menu_;
};

}  // namespace kalmora::shell
