#!/usr/bin/env bash
# Installs the dependencies, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${OXA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
app="$build/tarnwell/desktop/oxa-tarnwell"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "Built every library in $build; the desktop application is not part of this build yet."
