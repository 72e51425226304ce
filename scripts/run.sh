#!/usr/bin/env bash
# Installs what the application needs, builds it and starts it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mapfile -t packages < <(packages_of build)
ensure_packages "${packages[@]}"
configure_and_build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DKALMORA_BUILD_TESTS=OFF
echo "Build finished. The application window comes with the desktop shell; until then there is nothing to start."
