#!/usr/bin/env bash
# Usage: pipewire-stack.sh FOLDER [PROGRAM...]
# Starts a PipeWire stack with its PulseAudio server in FOLDER, away from any user's session: a
# runtime folder, home, configuration and session bus of its own. Without PROGRAM the whole stack
# (pipewire, wireplumber, pipewire-pulse); else only those, beside what runs there (to start again
# what was killed). Objects the stack itself should own, such as devices that outlive its
# PulseAudio server, go in FOLDER/config/pipewire/pipewire.conf.d/ first. Each program's process
# id is in FOLDER/PROGRAM.pid, its output in FOLDER/PROGRAM.log. Ends once the PulseAudio server
# answers at unix:FOLDER/pulse/native; fails when it does not within 10 s.
set -euo pipefail

folder=$1
shift
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(pipewire wireplumber pipewire-pulse)

mkdir -p "$folder/home/.config/pulse" "$folder/config" "$folder/state"
chmod 700 "$folder"
printf 'autospawn = no\n' >"$folder/home/.config/pulse/client.conf"
export XDG_RUNTIME_DIR="$folder" HOME="$folder/home"
export XDG_CONFIG_HOME="$folder/config" XDG_STATE_HOME="$folder/state"
export PULSE_SERVER="unix:$folder/pulse/native" PULSE_CLIENTCONFIG="$folder/home/.config/pulse/client.conf"
unset DISPLAY

# The bus outlives the programs, as a session's does.
if ! { [ -s "$folder/dbus.pid" ] && kill -0 "$(cat "$folder/dbus.pid")" 2>/dev/null; }; then
  dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$folder/dbus.pid" \
    >"$folder/dbus.address"
fi
DBUS_SESSION_BUS_ADDRESS=$(cat "$folder/dbus.address")
export DBUS_SESSION_BUS_ADDRESS

# Runs "$@" every 0.1 s until it succeeds, for up to 10 s.
wait_for() {
  for _ in $(seq 1 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
pulse_answers() { pactl info >/dev/null 2>&1; }

for program in "${programs[@]}"; do
  # A killed pipewire leaves its socket behind; the others must wait for the new one.
  [ "$program" != pipewire ] || rm -f "$folder/pipewire-0"
  nohup "$program" </dev/null >"$folder/$program.log" 2>&1 &
  echo $! >"$folder/$program.pid"
  [ "$program" != pipewire ] || wait_for test -S "$folder/pipewire-0"
done
wait_for pulse_answers
