#!/usr/bin/env bash
# Installs what the tests need, builds with the sanitizers and runs every test suite:
# all of them under AddressSanitizer and UndefinedBehaviorSanitizer, and the run-time suites
# once more under ThreadSanitizer.
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mapfile -t packages < <(packages_of build; packages_of test)
ensure_packages "${packages[@]}"
# The page and the end-to-end tests use npm packages, at the versions of their lock files.
command -v npm >/dev/null || ensure_packages npm
(cd "$ROOT/ui" && npm_ci)
(cd "$ROOT/tests/e2e" && npm_ci)

common=(-DCMAKE_BUILD_TYPE=Debug -DKALMORA_WERROR=ON -DKALMORA_UPDATE_TEST_OVERRIDE=ON)
configure_and_build "$ROOT/build/asan" "${common[@]}" -DKALMORA_SANITIZE=address,undefined
cmake -S "$ROOT" -B "$ROOT/build/tsan" -G Ninja "${common[@]}" -DKALMORA_SANITIZE=thread >/dev/null
cmake --build "$ROOT/build/tsan" --parallel "$(nproc)" --target runtime_tests

# Services the tests talk to (audio server, keyring, display), started for this run.
export TEST_RUNTIME_DIR="$ROOT/build/test-runtime"
# shellcheck source=test-services.sh
source "$ROOT/scripts/test-services.sh"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan-suppressions.txt"

# Skipped tests are counted apart: a test that never ran has not passed.
passed=0
failed=0
skipped=0
run_suite() {
  local name="$1"; shift
  local log="$ROOT/build/ctest-$name.log"
  local status=0
  (cd "$ROOT" && ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@") 2>&1 | tee "$log" || status=1
  local line
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    local total fails
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    local skips
    skips=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
    passed=$((passed + total - fails - skips))
    failed=$((failed + fails))
    skipped=$((skipped + skips))
  else
    failed=$((failed + 1))
  fi
  [ "$status" -eq 0 ] || failed=$((failed > 0 ? failed : 1))
}

run_suite asan --test-dir "$ROOT/build/asan" -LE long
# Tests that hold the sound server for minutes, one after the other.
run_suite long --test-dir "$ROOT/build/asan" -L long -j 1
run_suite tsan --test-dir "$ROOT/build/tsan" -L runtime
# The sound tests once more against PipeWire's PulseAudio server (users run both), with the
# PulseAudio daemon out of reach. Not the clock drift: PipeWire reads a pipe source at 48 000
# frames per second of its own clock whatever pace the writer keeps, so the pipe is no device with
# a clock of its own there (at 0.98, bursts written 4 s apart land 3.92 s apart and the pipe's
# backlog drains from 974 to 253 ms over the 40 s). Nor the restarts and stops of a sound server,
# nor one that does not feed a stream: those tests start servers of their own (PulseAudio and
# PipeWire) whichever one the suite talks to.
PULSE_SERVER="$KALMORA_TEST_PIPEWIRE_SERVER" KALMORA_TEST_PULSE_LOCK="$KALMORA_TEST_PIPEWIRE_LOCK" \
  run_suite pipewire --test-dir "$ROOT/build/asan" -L sound \
  -LE long -E '^SlowAndFast/ClockDrift\.|^RecorderTest\.[A-Za-z]+(RestartedDuringARecording|StoppedLongerThan|DoesNotFeed)'

# Adds the counts of a node test runner's TAP log; a run that ended badly counts as a failure.
count_tap() {
  local log="$1" status="$2"
  local pass fail skip
  pass=$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$log" | tail -1)
  fail=$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$log" | tail -1)
  skip=$(sed -nE 's/^# skipped ([0-9]+)$/\1/p' "$log" | tail -1)
  if [ -z "$pass" ] || [ -z "$fail" ]; then
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + pass))
  failed=$((failed + fail))
  skipped=$((skipped + ${skip:-0}))
  [ "$status" -eq 0 ] || failed=$((failed > 0 ? failed : 1))
}

# The page: its types, then its rules under node's test runner.
run_ui() {
  local log="$ROOT/build/ui-tests.log"
  local status=0
  (cd "$ROOT/ui" && npm run --silent check && npm test --silent -- --test-reporter=tap) 2>&1 |
    tee "$log" || status=1
  count_tap "$log" "$status"
}
run_ui

# The real application under the display of the services, driven over the DevTools protocol.
run_e2e() {
  local log="$ROOT/build/e2e.log"
  local status=0
  (cd "$ROOT/tests/e2e" && KALMORA_BIN="$ROOT/build/asan/kalmora" npm test --silent -- --test-reporter=tap) 2>&1 |
    tee "$log" || status=1
  count_tap "$log" "$status"
}
run_e2e

# The gates of style and structure, one test each: C++ formatting, the formatting of every script
# (the page's, the end-to-end tests' and the benchmarks'), the page's lint, the commands the core
# answers against those the page names, the shell scripts' lint, and includes across modules that
# only the link graph allows.
run_check() {
  local name="$1"; shift
  local log="$ROOT/build/check-$name.log"
  if (cd "$ROOT" && "$@") >"$log" 2>&1; then
    passed=$((passed + 1))
  else
    cat "$log"
    echo "check failed: $name"
    failed=$((failed + 1))
  fi
}
run_check cxx-format cmake --build "$ROOT/build/asan" --target format-check
run_check page-format npm --prefix "$ROOT/ui" run --silent format-check
run_check page-lint npm --prefix "$ROOT/ui" run --silent lint
run_check contract npm --prefix "$ROOT/ui" run --silent contract-check
run_check shell-lint shellcheck "$ROOT"/scripts/*.sh "$ROOT"/scripts/services/*.sh
run_check layering cmake --build "$ROOT/build/asan" --target layering-check

# CI reads the closing "N passed, N failed" at the end of the line.
echo "$skipped skipped, $passed passed, $failed failed"
[ "$failed" -eq 0 ]
