#!/usr/bin/env bash
# Installs the dependencies, builds the application and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${OXA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target oxa_tarnwell
app="$build/tarnwell/desktop/oxa-tarnwell"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Built $app; it needs a desktop session (DISPLAY or WAYLAND_DISPLAY) to open its window." >&2
  exit 1
fi
exec "$app"
