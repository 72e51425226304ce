/*
 * Checks the command line and whether a display can be reached before handing control to the
 * shell's run.
 */
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <X11/Xlib.h>

#include "shell/run.hpp"

namespace {

constexpr char kUsage[] =
    "Usage: kalmora [--no-sandbox]\n"
    "Records conversations and uploads them once the participants' consent is documented.\n"
    "\n"
    "  --no-sandbox  run the page's web engine without its sandbox (needed as root)\n"
    "  --help        show this text and end\n"
    "  --version     show the version and end\n";

// Qt ends with several lines and an abort when it finds no display; one line says it instead.
// A platform chosen other than X11 is left to Qt's own judgement.
bool display_reachable() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    const std::string_view platform = chosen ? chosen : "";
    // A platform other than xcb, or Wayland with no platform chosen, is left to Qt; only the X11
    // case is probed by opening the display.
    if (!platform.empty() && !platform.starts_with("xcb")) return true;
    if (platform.empty() && std::getenv("WAYLAND_DISPLAY")) return true;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are read in order: "--no-sandbox --help" prints help, and any word other than the
    // three known ones ends with code 2. --no-sandbox itself is acted on later, from argv, by run.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::fputs("kalmora " KALMORA_VERSION "\n", stdout);
            return 0;
        }
        if (argument != "--no-sandbox") {
            std::fprintf(stderr, "kalmora: unknown argument '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (!display_reachable()) {
        // Tells apart an unset DISPLAY and one that is set but could not be opened.
        std::fprintf(stderr, "kalmora: no display to show the window on (DISPLAY is %s)\n",
                     std::getenv("DISPLAY") ? "unreachable" : "not set");
        return 1;
    }
    kalmora::shell::run(argc, argv);
}
