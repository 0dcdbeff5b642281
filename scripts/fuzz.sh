#!/usr/bin/env bash
# Fuzzes the targets of fuzz/ with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang 16: scripts/install-fuzz-deps.sh).
#
#   scripts/fuzz.sh [target ...]      every target when none is named
#
# FUZZ_SECONDS (default 180) per target, JOBS (default 2) targets at once.
# Each target grows a working corpus in <build>/fuzz-corpus/<target> from
# the committed seeds; a finding is written to <build>/findings/<target>/.
# Mend it, then keep the input as fuzz/regressions/<target>/<name> so the
# replay of the ordinary build runs it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-180}
jobs=${JOBS:-2}
build=${OXA_FUZZ_BUILD_DIR:-build-fuzz}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(ls fuzz/targets/*.cpp | xargs -n1 basename | sed 's/\.cpp$//')
fi
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOXA_BUILD_TESTS=ON -DOXA_BUILD_FUZZERS=ON -DOXA_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/oxa_fuzz_}"

run_one() {
  local target=$1 build=$2 seconds=$3
  local corpus="$build/fuzz-corpus/$target" findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings" fuzz/regressions/"$target"
  # Per input: 10 s and 2 GiB at most, no single allocation above 1 GiB.
  # Leaks inside third-party libraries: the reviewed list of sanitizers/.
  LSAN_OPTIONS=suppressions=$PWD/sanitizers/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/oxa_fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "fuzz/corpus/$target" "fuzz/regressions/$target" >"$build/findings/$target.log" 2>&1
  local status=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/findings/$target.log" | grep -o '[0-9]*$' || echo 0)
  printf '%-22s %s executions, corpus %s inputs, %s\n' "$target" "${runs:-0}" \
    "$(ls "$corpus" | wc -l)" "$([ $status -eq 0 ] && echo 'no finding' || echo "FINDING (see $build/findings/$target.log)")"
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds"
