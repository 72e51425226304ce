# shellcheck shell=bash
# Starts a private D-Bus session bus with an unlocked gnome-keyring (secrets component only), so
# the application under test keeps its session in a real Secret Service (the keychain unit tests
# start buses of their own). Both outlive the sourcing shell, so ctest can use them; a second run
# reuses what is still running.
keyring_dir="$TEST_RUNTIME_DIR/keyring"
mkdir -p "$keyring_dir/home" "$keyring_dir/runtime"
chmod 700 "$keyring_dir" "$keyring_dir/runtime"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$keyring_dir/bus"
# GDBus would otherwise join a bus autolaunched for a display.
unset DISPLAY

keyring_bus_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner "string:$1" >/dev/null 2>&1
}

if ! keyring_bus_owner org.freedesktop.DBus; then
  rm -f "$keyring_dir/bus"
  # Services it starts on demand (the accessibility bus among them) keep their sockets in a
  # runtime folder of this run, not in the user's.
  XDG_RUNTIME_DIR="$keyring_dir/runtime" dbus-daemon --session --fork --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null
fi
if ! keyring_bus_owner org.freedesktop.secrets; then
  (
    export HOME="$keyring_dir/home" XDG_RUNTIME_DIR="$keyring_dir/runtime"
    # The piped password creates and unlocks the login keyring, which becomes the default.
    printf 'kalmora-test\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  )
fi
unset -f keyring_bus_owner
