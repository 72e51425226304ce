#include "shell/shortcut.hpp"

#include <array>

#include <QCoreApplication>
#include <QGuiApplication>

// X11 last: its macros (None, Bool, KeyPress...) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace kalmora::shell {
namespace {

constexpr unsigned kModifiers = Mod4Mask | ShiftMask;
// The grab must hold whatever the state of Caps Lock and Num Lock (Mod2 on common keymaps).
constexpr std::array<unsigned, 4> kIgnoredModifiers{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

bool grab_refused = false;

int note_refusal(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) grab_refused = true;
    return 0;
}

}  // namespace

std::expected<void, std::string> GlobalShortcut::register_shortcut() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->display() == nullptr)
        return std::unexpected("no X11 display: global key grabs need X11");
    Display* display = x11->display();
    const KeyCode keycode = XKeysymToKeycode(display, XK_0);
    if (keycode == 0) return std::unexpected("the keyboard map has no key for 0");

    const Window root = DefaultRootWindow(display);
    XSync(display, False);
    grab_refused = false;
    auto* previous = XSetErrorHandler(note_refusal);
    for (const unsigned extra : kIgnoredModifiers) {
        XGrabKey(display, keycode, kModifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    if (grab_refused) {
        for (const unsigned extra : kIgnoredModifiers)
            XUngrabKey(display, keycode, kModifiers | extra, root);
        XSync(display, False);
        return std::unexpected("Super+Shift+0 is already grabbed by another application");
    }
    keycode_ = keycode;
    QCoreApplication::instance()->installNativeEventFilter(this);
    return {};
}

bool GlobalShortcut::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
    if (event_type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const auto type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
    const auto* key = static_cast<const xcb_key_press_event_t*>(message);
    if (key->detail != keycode_) return false;
    if (type == XCB_KEY_RELEASE) {
        // Whatever modifiers are still down; the release itself is left to whoever wants it.
        held_ = false;
        last_release_time_ = key->time;
        return false;
    }
    const unsigned modifiers = key->state & ~(LockMask | Mod2Mask);
    if (modifiers != kModifiers) return false;
    // Auto-repeat arrives as more presses (and, without detectable repeat, as a release with
    // the same time stamp as the next press).
    const bool repeat = held_ || (last_release_time_ != 0 && key->time == last_release_time_);
    held_ = true;
    if (!repeat) on_press_();
    return true;
}

}  // namespace kalmora::shell
