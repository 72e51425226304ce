# shellcheck shell=bash
# Shared by run.sh and test.sh: package installation and the build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are missing; quick when all are there. apt's lists can be
# locked for a while right after a machine starts, so each apt step is retried.
ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local attempt
  for attempt in $(seq 1 30); do
    if as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
       as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; then
      return 0
    fi
    echo "apt-get failed (attempt $attempt), retrying in 10 s" >&2
    sleep 10
  done
  echo "could not install: ${missing[*]}" >&2
  return 1
}

# The package lists: scripts/packages/build-*.txt to build and run, test-*.txt for the tests.
packages_of() {
  cat "$ROOT"/scripts/packages/"$1"-*.txt | sed -e 's/#.*//' -e '/^[[:space:]]*$/d'
}

# The npm packages of the lock file in the current folder; says nothing unless something fails.
npm_ci() {
  npm ci --no-audit --no-fund --no-update-notifier --loglevel=error
}

# configure_and_build <build dir> <cmake args...>: prints only what a compiler says.
configure_and_build() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)" -- --quiet | { grep -vx 'ninja: no work to do.' || true; }
}
