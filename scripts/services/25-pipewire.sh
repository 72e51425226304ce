# PipeWire with its PulseAudio server, for running the sound tests a second time against it: the
# same devices under the same names as the PulseAudio service's. Sourced with TEST_RUNTIME_DIR
# set; starts the stack once (a session bus of its own, pipewire, wireplumber, pipewire-pulse)
# and reuses it after. It exports only where to reach it (KALMORA_TEST_PIPEWIRE_SERVER) and the
# lock of its devices (KALMORA_TEST_PIPEWIRE_LOCK): the tests talk to PulseAudio unless told.

pipewire_dir="$TEST_RUNTIME_DIR/pipewire"
mkdir -p "$pipewire_dir/home/.config/pulse" "$pipewire_dir/config" "$pipewire_dir/state" &&
  chmod 700 "$pipewire_dir"
printf 'autospawn = no\n' >"$pipewire_dir/home/.config/pulse/client.conf"

export KALMORA_TEST_PIPEWIRE_SERVER="unix:$pipewire_dir/pulse/native"
export KALMORA_TEST_PIPEWIRE_LOCK="$pipewire_dir/tests.lock"

# pactl against the PipeWire stack.
pipewire_pactl() {
  PULSE_SERVER="$KALMORA_TEST_PIPEWIRE_SERVER" PULSE_CLIENTCONFIG="$pipewire_dir/home/.config/pulse/client.conf" \
    pactl "$@"
}

if ! pipewire_pactl info >/dev/null 2>&1; then
  (
    # A runtime folder, home and bus of its own keep the stack away from any user's session.
    export XDG_RUNTIME_DIR="$pipewire_dir" HOME="$pipewire_dir/home"
    export XDG_CONFIG_HOME="$pipewire_dir/config" XDG_STATE_HOME="$pipewire_dir/state"
    unset PULSE_SERVER DISPLAY
    DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address=1 \
      --print-pid=3 3>"$pipewire_dir/dbus.pid")
    export DBUS_SESSION_BUS_ADDRESS
    for program in pipewire wireplumber pipewire-pulse; do
      nohup "$program" </dev/null >"$pipewire_dir/$program.log" 2>&1 &
      echo $! >"$pipewire_dir/$program.pid"
      # Each part finds the one before it ready.
      sleep 1
    done
  )
  for _ in $(seq 1 100); do
    pipewire_pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pipewire_pactl load-module module-null-sink sink_name="$KALMORA_TEST_SPEAKER_SINK" rate=48000 \
    channels=2 sink_properties=device.description=Speakers >/dev/null &&
    pipewire_pactl load-module module-null-sink sink_name="$KALMORA_TEST_MIC_SINK" rate=48000 \
      channels=1 sink_properties=device.description=Microphone-feed >/dev/null &&
    pipewire_pactl load-module module-remap-source source_name="$KALMORA_TEST_MIC_SOURCE" \
      master="$KALMORA_TEST_MIC_SINK.monitor" \
      source_properties="'device.description=\"$KALMORA_TEST_MIC_DESCRIPTION\"'" >/dev/null &&
    pipewire_pactl set-default-sink "$KALMORA_TEST_SPEAKER_SINK" &&
    pipewire_pactl set-default-source "$KALMORA_TEST_MIC_SOURCE" || true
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
