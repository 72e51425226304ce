# shellcheck shell=bash
# PulseAudio for the capture tests: a speaker null sink at 48 kHz stereo as the default sink (its
# monitor is the system audio) and a mono null sink remapped as the default source (the
# microphone). Sourced with TEST_RUNTIME_DIR set; starts the daemon once and reuses it after.

pulse_dir="$TEST_RUNTIME_DIR/pulse"
mkdir -p "$pulse_dir/home/.config/pulse" && chmod 700 "$pulse_dir"
printf 'autospawn = no\n' >"$pulse_dir/home/.config/pulse/client.conf"

export PULSE_SERVER="unix:$pulse_dir/native"
export PULSE_CLIENTCONFIG="$pulse_dir/home/.config/pulse/client.conf"
export KALMORA_TEST_SPEAKER_SINK=kalmora_speakers
export KALMORA_TEST_MIC_SINK=kalmora_mic_feed
export KALMORA_TEST_MIC_SOURCE=kalmora_microphone
export KALMORA_TEST_MIC_DESCRIPTION="Test microphone"
# Tests that play into or listen to these sinks hold this lock (flock), so parallel test
# processes do not hear each other's sounds.
export KALMORA_TEST_PULSE_LOCK="$pulse_dir/tests.lock"

if ! pactl info >/dev/null 2>&1; then
  cat >"$pulse_dir/daemon.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse_dir/native
load-module module-null-sink sink_name=$KALMORA_TEST_SPEAKER_SINK rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=$KALMORA_TEST_MIC_SINK rate=48000 channels=1 sink_properties=device.description=Microphone-feed
load-module module-remap-source source_name=$KALMORA_TEST_MIC_SOURCE master=$KALMORA_TEST_MIC_SINK.monitor source_properties='device.description="$KALMORA_TEST_MIC_DESCRIPTION"'
set-default-sink $KALMORA_TEST_SPEAKER_SINK
set-default-source $KALMORA_TEST_MIC_SOURCE
PA
  # A HOME and runtime folder of its own keep the daemon away from any user's session.
  HOME="$pulse_dir/home" XDG_RUNTIME_DIR="$pulse_dir" nohup pulseaudio -n -F "$pulse_dir/daemon.pa" \
    --daemonize=no --exit-idle-time=-1 --system=false --disallow-exit \
    --log-target=file:"$pulse_dir/daemon.log" </dev/null >/dev/null 2>&1 &
  echo $! >"$pulse_dir/daemon.pid"
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl get-default-source 2>/dev/null | grep -qx "$KALMORA_TEST_MIC_SOURCE"; then
    echo "PulseAudio did not start; see $pulse_dir/daemon.log" >&2
    return 1
  fi
fi
