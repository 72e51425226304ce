#!/usr/bin/env bash
# Installs what the application needs, builds it and starts it.
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mapfile -t packages < <(packages_of build)
ensure_packages "${packages[@]}"
# The page is built from npm packages, at the versions of its lock file.
command -v npm >/dev/null || ensure_packages npm
# Only when the lock file changed since the last install, which leaves a copy of it as a stamp.
stamp="$ROOT/ui/node_modules/.installed-lock.json"
if ! cmp -s "$ROOT/ui/package-lock.json" "$stamp" 2>/dev/null; then
  (cd "$ROOT/ui" && npm_ci && cp package-lock.json "$stamp")
fi
configure_and_build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DKALMORA_BUILD_TESTS=OFF
if [ "$(id -u)" -eq 0 ]; then
  # The web engine will not run as root inside its sandbox. The page is the application's own
  # embedded code under a strict content security policy, so it runs without it.
  echo "run.sh: started as root, so the page's web engine runs without its sandbox (--no-sandbox)" >&2
  exec "$ROOT/build/release/kalmora" --no-sandbox "$@"
fi
exec "$ROOT/build/release/kalmora" "$@"
