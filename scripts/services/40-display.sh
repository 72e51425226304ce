# shellcheck shell=bash
# A virtual X display with a tray host for the end-to-end tests. DISPLAY itself is not exported
# (other services must not see a display); the tests read KALMORA_TEST_DISPLAY.
display_state="$TEST_RUNTIME_DIR/display"
mkdir -p "$display_state"

display_alive() {
  [ -s "$display_state/xvfb.pid" ] && kill -0 "$(cat "$display_state/xvfb.pid")" 2>/dev/null
}

display_free() {
  [ ! -e "/tmp/.X11-unix/X$1" ] && [ ! -e "/tmp/.X$1-lock" ]
}

if display_alive && [ -n "${TEST_DISPLAY:-}" ] && [ "$TEST_DISPLAY" != "$(cat "$display_state/name")" ]; then
  echo "the test display $(cat "$display_state/name") runs already; TEST_DISPLAY=$TEST_DISPLAY applies once it has ended (kill $(cat "$display_state/xvfb.pid"))" >&2
  return 1
fi
if ! display_alive; then
  display_number=""
  if [ -n "${TEST_DISPLAY:-}" ]; then
    if ! display_free "${TEST_DISPLAY#:}"; then
      echo "the X display $TEST_DISPLAY (TEST_DISPLAY) is taken" >&2
      return 1
    fi
    display_number="${TEST_DISPLAY#:}"
  fi
  for candidate in $(seq 90 150); do
    [ -z "$display_number" ] || break
    display_free "$candidate" && display_number="$candidate"
  done
  if [ -z "$display_number" ]; then
    echo "no free X display number between 90 and 150" >&2
    return 1
  fi
  Xvfb ":$display_number" -screen 0 1280x800x24 -nolisten tcp >"$display_state/xvfb.log" 2>&1 &
  echo $! >"$display_state/xvfb.pid"
  echo ":$display_number" >"$display_state/name"
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$display_number" ] && break
    sleep 0.1
  done
  if [ ! -e "/tmp/.X11-unix/X$display_number" ]; then
    echo "Xvfb did not start on :$display_number" >&2
    cat "$display_state/xvfb.log" >&2
    return 1
  fi
fi
KALMORA_TEST_DISPLAY="$(cat "$display_state/name")"
export KALMORA_TEST_DISPLAY

if ! { [ -s "$display_state/trayer.pid" ] && kill -0 "$(cat "$display_state/trayer.pid")" 2>/dev/null; }; then
  DISPLAY="$KALMORA_TEST_DISPLAY" trayer --edge top --align right --widthtype request --height 32 \
    --SetDockType true --expand true >"$display_state/trayer.log" 2>&1 &
  echo $! >"$display_state/trayer.pid"
fi
