#!/usr/bin/env bash
# Installs the dependencies, builds the OXA test server and starts it with the
# given options (see testing/oxa-test-server/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS=N limits the build to N parallel jobs.
jobs=${JOBS:-}
if [ -n "$jobs" ] && ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS must be a whole number above 0, not '$jobs'" >&2
  exit 2
fi
# Waits while another of these scripts builds in the same folder (run-app.sh
# and run-test-server.sh share "build"), rather than building over it.
lock_build_folder() {
  mkdir -p "$1"
  exec 9>"$1/.build-lock"
  if ! flock -n 9; then
    echo "Waiting for the build that is running in $1 ..." >&2
    flock 9
  fi
}
bash scripts/install-deps.sh
# The same folder as run-app.sh: the server is built with the tests' targets,
# which that configuration includes.
build=${OXA_BUILD_DIR:-build}
lock_build_folder "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXA_BUILD_TESTS=ON
cmake --build "$build" --target oxa-test-server ${jobs:+-j "$jobs"}
exec 9>&-  # the running server does not hold the folder
exec "$build/testing/oxa-test-server/oxa-test-server" "$@"
