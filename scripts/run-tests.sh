#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS=N limits the build (and the tests) to N parallel jobs.
jobs=${JOBS:-}
if [ -n "$jobs" ] && ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS must be a whole number above 0, not '$jobs'" >&2
  exit 2
fi
# The tests do not get the lock's descriptor: a daemon one of them leaves
# behind must not hold it.
source scripts/build-lock.sh
bash scripts/install-deps.sh
# playwright-core for the browser tests of the page, from the committed lock file;
# skipped while the installed copy matches it.
e2e=tarnwell/frontend/tests/e2e
if ! cmp -s "$e2e/package-lock.json" "$e2e/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error >/dev/null && cp package-lock.json node_modules/.installed-lock.json)
fi
build=${OXA_BUILD_DIR:-build}
# Every test runs instrumented: OXA_TEST_BUILDS lists the test builds as
# entries "<sanitizers>=<labels>", each in a folder of its own
# ("$build-<sanitizers>"), which builds the test programs of those ctest
# labels ("all" for every one) and runs their tests. A finding stops a test,
# and the reviewed suppressions of sanitizers/ apply. The default builds and
# runs everything under AddressSanitizer and UBSan, the window and browser
# tests included, and then the threaded code's tests (label threads) under
# ThreadSanitizer; "none=all" is the ordinary build (folder "$build").
test_builds=${OXA_TEST_BUILDS:-"address,undefined=all thread=threads"}
for entry in $test_builds; do
  if ! [[ "$entry" =~ ^[a-z,]+=[a-z0-9_,]+$ ]]; then
    echo "OXA_TEST_BUILDS entries are <sanitizers>=<labels>, not '$entry'" >&2
    exit 2
  fi
done
for entry in $test_builds; do
  sanitize=${entry%%=*}
  labels=${entry#*=}
  if [ "$sanitize" = none ]; then
    dir=$build
    sanitize=
  else
    dir="$build-${sanitize//,/-}"
  fi
  lock_build_folder "$dir"
  # -DOXA_LINE_TABLES_ONLY: backtraces need files and lines, not full debug info.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXA_BUILD_TESTS=ON \
    -DOXA_LINE_TABLES_ONLY=ON -DOXA_SANITIZE="$sanitize"
  if [ "$labels" = all ]; then
    cmake --build "$dir" ${jobs:+-j "$jobs"}
    ctest --test-dir "$dir" --output-on-failure -j "${jobs:-$(nproc)}" --timeout 900 9>&-
  else
    targets=()
    for label in ${labels//,/ }; do targets+=("oxa_tests_$label"); done
    cmake --build "$dir" ${jobs:+-j "$jobs"} --target "${targets[@]}"
    ctest --test-dir "$dir" --output-on-failure -j "${jobs:-$(nproc)}" --timeout 900 \
      -L "^(${labels//,/|})\$" 9>&-
  fi
  exec 9>&-
done
