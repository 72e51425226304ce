#include "shell/tray_icon.hpp"

#include <QAction>
#include <QCursor>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>

namespace kalmora::shell {
namespace {

QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A lone "&" would mark a mnemonic in a Qt menu; titles show it as itself.
QString menu_text(const std::string& text) {
    return qt_text(text).replace("&", "&&");
}

// An item's shortcut follows its text after a tab: the menu draws it in its shortcut column, and
// the accessibility bus reads it as shown. Linux desktops call the key of the global shortcut
// "Super"; a Qt shortcut would reach a screen reader as "Meta".
QString item_text(const tray::MenuItem& item) {
    QString text = menu_text(item.text);
    if (!item.accelerator.empty()) {
        text += '\t' + qt_text(item.accelerator).replace("CmdOrControl", "Super");
    }
    return text;
}

// The application icon, with a badge in the lower right corner for a running recording (red
// dot, also while it waits for a device: the tooltip says so) or a failure (amber, exclamation
// mark).
QIcon icon_image(tray::TrayIconState state) {
    constexpr int kSize = 512;
    QPixmap image(kSize, kSize);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#7a1f2b"));
    painter.drawRoundedRect(QRectF(32, 32, 448, 448), 96, 96);
    QFont font("DejaVu Serif");
    font.setPixelSize(300);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(QColor("#fbfaf8"));
    painter.drawText(QRectF(32, 32, 448, 448), Qt::AlignCenter, "K");
    if (state == tray::TrayIconState::Idle) return QIcon(image);

    const QRectF badge(300, 300, 200, 200);
    painter.setPen(QPen(QColor("#fbfaf8"), 16));
    painter.setBrush(state == tray::TrayIconState::Error ? QColor("#e0a030") : QColor("#d92d20"));
    painter.drawEllipse(badge);
    if (state == tray::TrayIconState::Error) {
        font.setPixelSize(160);
        font.setWeight(QFont::Bold);
        painter.setFont(font);
        painter.setPen(QColor("#19181a"));
        painter.drawText(badge, Qt::AlignCenter, "!");
    }
    return QIcon(image);
}

}  // namespace

TrayIcon::TrayIcon() {
    // The menu opens on a left click too.
    connect(&icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
            });
}

tray::TraySink TrayIcon::sink() {
    // The icon lives until the process ends, so posted changes always find it.
    return tray::TraySink{
        .set_menu =
            [this](const tray::TrayMenu& menu) {
                QMetaObject::invokeMethod(
                    this, [this, menu] { set_menu(menu); }, Qt::QueuedConnection);
            },
        .set_icon =
            [this](tray::TrayIconState state) {
                QMetaObject::invokeMethod(
                    this, [this, state] { set_icon(state); }, Qt::QueuedConnection);
            },
    };
}

bool TrayIcon::hosted() const {
    return QSystemTrayIcon::isSystemTrayAvailable() && icon_.isVisible();
}

void TrayIcon::set_menu(const tray::TrayMenu& menu) {
    auto next = std::make_unique<QMenu>();
    fill(*next, menu);
    icon_.setContextMenu(next.get());
    // The old menu may be open right now: let Qt close it first.
    if (menu_) menu_.release()->deleteLater();
    menu_ = std::move(next);
}

void TrayIcon::fill(QMenu& target, const tray::TrayMenu& items) {
    for (const auto& item : items) {
        switch (item.kind) {
            case tray::MenuItem::Kind::Separator:
                target.addSeparator();
                break;
            case tray::MenuItem::Kind::Submenu: {
                QMenu* submenu = target.addMenu(menu_text(item.text));
                submenu->setEnabled(item.enabled);
                fill(*submenu, item.items);
                break;
            }
            case tray::MenuItem::Kind::Action: {
                QAction* action = target.addAction(item_text(item));
                action->setEnabled(item.enabled);
                connect(action, &QAction::triggered, this, [this, id = item.id] { on_item(id); });
                break;
            }
        }
    }
}

void TrayIcon::set_icon(tray::TrayIconState state) {
    icon_.setIcon(icon_image(state));
    icon_.setToolTip(qt_text(tray::tray_tooltip(state)));
    // Shown from the first image on; without a tray host Qt shows it once a host appears.
    icon_.show();
}

}  // namespace kalmora::shell
