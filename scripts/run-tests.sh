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
bash scripts/install-deps.sh
# playwright-core for the browser tests of the page, from the committed lock file;
# skipped while the installed copy matches it.
e2e=tarnwell/frontend/tests/e2e
if ! cmp -s "$e2e/package-lock.json" "$e2e/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error >/dev/null && cp package-lock.json node_modules/.installed-lock.json)
fi
build=${OXA_BUILD_DIR:-build}
# The sanitizer stage: one more build folder per entry "<sanitizers>=<labels>",
# which builds only the test programs of those ctest labels (the targets
# oxa_tests_<label>) instrumented, and runs those tests; a finding stops them,
# and the reviewed suppressions of sanitizers/ apply. The unit and integration
# tests then run instrumented only, and the ordinary build makes and runs the
# window and browser tests (label e2e): GTK and WebKit are not instrumented.
# OXA_SANITIZER_STAGE=1 runs the stage; without it every test runs in the
# ordinary build. It is not on by default: on two cores the instrumented
# builds take longer than CI's 90 minutes.
sanitizer_stage=${OXA_SANITIZER_SET:-"address,undefined=unit,integration thread=threads"}
stage=${OXA_SANITIZER_STAGE:-0}
if [ "$stage" != 0 ]; then
  for entry in $sanitizer_stage; do
    if ! [[ "$entry" =~ ^[a-z,]+=[a-z0-9_,]+$ ]]; then
      echo "OXA_SANITIZER_SET entries are <sanitizers>=<labels>, not '$entry'" >&2
      exit 2
    fi
  done
  ordinary_labels=e2e
else
  ordinary_labels=
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXA_BUILD_TESTS=ON \
  -DOXA_LINE_TABLES_ONLY=ON -DOXA_ALL_TEST_LABELS="$ordinary_labels"
cmake --build "$build" ${jobs:+-j "$jobs"}
ctest --test-dir "$build" --output-on-failure -j "${jobs:-$(nproc)}" --timeout 600 \
  ${ordinary_labels:+-L "^($ordinary_labels)\$"}

if [ "$stage" != 0 ]; then
  for entry in $sanitizer_stage; do
    sanitize=${entry%%=*}
    labels=${entry#*=}
    dir="$build-${sanitize//,/-}"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXA_BUILD_TESTS=ON \
      -DOXA_SANITIZE="$sanitize"
    targets=()
    for label in ${labels//,/ }; do targets+=("oxa_tests_$label"); done
    cmake --build "$dir" ${jobs:+-j "$jobs"} --target "${targets[@]}"
    ctest --test-dir "$dir" --output-on-failure -j "${jobs:-$(nproc)}" --timeout 900 \
      -L "^(${labels//,/|})\$"
  done
fi
