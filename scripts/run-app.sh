#!/usr/bin/env bash
# Installs the dependencies, builds the application and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS=N limits the build (and the tests) to N parallel jobs.
jobs=${JOBS:-}
if [ -n "$jobs" ] && ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS must be a whole number above 0, not '$jobs'" >&2
  exit 2
fi
source scripts/build-lock.sh
bash scripts/install-deps.sh
build=${OXA_BUILD_DIR:-build}
lock_build_folder "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target oxa_tarnwell ${jobs:+-j "$jobs"}
exec 9>&-  # the window does not hold the folder
app="$build/tarnwell/desktop/oxa-tarnwell"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Built $app; it needs a desktop session (DISPLAY or WAYLAND_DISPLAY) to open its window." >&2
  exit 1
fi
# Without a session bus (as under xvfb-run), one of the window's own.
exec bash scripts/with-session-bus.sh "$app"
