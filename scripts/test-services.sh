# shellcheck shell=bash
# Starts the services the tests talk to (PulseAudio, PipeWire, the keyring, an X display with a
# tray host) for this checkout, or finds them still running, and exports where they are. Sourced in
# the shell that runs tests: `source scripts/test-services.sh`. TEST_DISPLAY=:N chooses the X
# display a new one starts on (otherwise the first free one from :90).
export TEST_RUNTIME_DIR="${TEST_RUNTIME_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/test-runtime}"
mkdir -p "$TEST_RUNTIME_DIR" && chmod 700 "$TEST_RUNTIME_DIR"
for service in "$(dirname "${BASH_SOURCE[0]}")"/services/*.sh; do
  # shellcheck source=/dev/null
  source "$service" || return 1
done
unset service
