# shellcheck shell=bash
# PipeWire with its PulseAudio server, for running the sound tests a second time against it: the
# same devices under the same names as the PulseAudio service's. Sourced with TEST_RUNTIME_DIR
# set; starts the stack once (scripts/pipewire-stack.sh) and reuses it after. It exports only
# where to reach it (KALMORA_TEST_PIPEWIRE_SERVER) and the lock of its devices
# (KALMORA_TEST_PIPEWIRE_LOCK): the tests talk to PulseAudio unless told.

pipewire_dir="$TEST_RUNTIME_DIR/pipewire"
export KALMORA_TEST_PIPEWIRE_SERVER="unix:$pipewire_dir/pulse/native"
export KALMORA_TEST_PIPEWIRE_LOCK="$pipewire_dir/tests.lock"

# pactl against the PipeWire stack.
pipewire_pactl() {
  PULSE_SERVER="$KALMORA_TEST_PIPEWIRE_SERVER" PULSE_CLIENTCONFIG="$pipewire_dir/home/.config/pulse/client.conf" \
    pactl "$@"
}

if ! pipewire_pactl info >/dev/null 2>&1; then
  "$(dirname "${BASH_SOURCE[0]}")/../pipewire-stack.sh" "$pipewire_dir" || true
  # A step that fails leaves the rest undone; the check below then says so.
  {
    pipewire_pactl load-module module-null-sink sink_name="$KALMORA_TEST_SPEAKER_SINK" rate=48000 \
      channels=2 sink_properties=device.description=Speakers >/dev/null &&
      pipewire_pactl load-module module-null-sink sink_name="$KALMORA_TEST_MIC_SINK" rate=48000 \
        channels=1 sink_properties=device.description=Microphone-feed >/dev/null &&
      pipewire_pactl load-module module-remap-source source_name="$KALMORA_TEST_MIC_SOURCE" \
        master="$KALMORA_TEST_MIC_SINK.monitor" \
        source_properties="'device.description=\"$KALMORA_TEST_MIC_DESCRIPTION\"'" >/dev/null &&
      pipewire_pactl set-default-sink "$KALMORA_TEST_SPEAKER_SINK" &&
      pipewire_pactl set-default-source "$KALMORA_TEST_MIC_SOURCE"
  } || true
  # Devices appear a moment after they are loaded.
  for _ in $(seq 1 50); do
    pipewire_pactl get-default-source 2>/dev/null | grep -qx "$KALMORA_TEST_MIC_SOURCE" && break
    sleep 0.1
  done
  if ! pipewire_pactl get-default-source 2>/dev/null | grep -qx "$KALMORA_TEST_MIC_SOURCE"; then
    echo "PipeWire did not start; see $pipewire_dir/*.log" >&2
    return 1
  fi
fi
