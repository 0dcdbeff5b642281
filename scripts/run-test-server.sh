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
source scripts/build-lock.sh
bash scripts/install-deps.sh
# The same folder as run-app.sh: the server is built with the tests' targets,
# which that configuration includes.
build=${OXA_BUILD_DIR:-build}
lock_build_folder "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXA_BUILD_TESTS=ON
cmake --build "$build" --target oxa-test-server ${jobs:+-j "$jobs"}
exec 9>&-  # the running server does not hold the folder
exec "$build/testing/oxa-test-server/oxa-test-server" "$@"
