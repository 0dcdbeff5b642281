#!/usr/bin/env bash
# Fuzzes the targets of fuzz/ with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang 16: scripts/install-fuzz-deps.sh).
#
#   scripts/fuzz.sh [target ...]      every target when none is named
#
# FUZZ_SECONDS (default 180): wall-clock seconds per target.
# FUZZ_CPU_SECONDS: instead, each target runs until its fuzzer has used this
#   many CPU-seconds (user + system, its child processes included); a run cut
#   short by a busy machine is followed by another on the grown corpus.
# FUZZ_KEEP_GOING=1: a finding does not end the target's run (libFuzzer's
#   fork mode, ignoring crashes), for a target with a finding that stays open
#   (fuzz/open-findings/); every finding is still written out.
# JOBS (default 2) targets at once, and the parallel build.
# OXA_FUZZ_BUILD_DIR (default build-fuzz).
#
# Each target grows a working corpus in <build>/fuzz-corpus/<target> from
# the committed seeds; a finding is written to <build>/findings/<target>/,
# the fuzzer's output to <build>/findings/<target>.log. Mend it, then keep
# the input as fuzz/regressions/<target>/<name> so the replay of the
# test builds runs it from then on.
#
# A run that ends before it has read every input it was given (a target
# that ends the process on one of them, which the fuzzer cannot see) is a
# failure too, as is a target without seeds. The script exits with status 1
# when any target did not end with "no finding".
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-180}
cpu_seconds=${FUZZ_CPU_SECONDS:-0}
keep_going=${FUZZ_KEEP_GOING:-0}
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

# Symbolized reports when the symbolizer of clang 16 (Debian's llvm-16) is there.
for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
    break
  fi
done

# One libFuzzer run of `target` for at most `limit` wall seconds; appends its
# output to the target's log and prints "<status> <cpu-seconds> <executions>
# <inputs given> <read through>", the last 1 when the run read every input
# it was given before it went on to fuzz.
fuzz_once() {
  local target=$1 build=$2 limit=$3 keep_going=$4
  local corpus="$build/fuzz-corpus/$target" findings="$build/findings/$target"
  local log="$build/findings/$target.log" run_log="$build/findings/$target.run.log"
  local mode=()
  [ "$keep_going" = 1 ] && mode=(-fork=1 -ignore_crashes=1)
  local inputs
  inputs=$(find "$corpus" "fuzz/corpus/$target" "fuzz/regressions/$target" -maxdepth 1 -type f | wc -l)
  local TIMEFORMAT='%3U %3S' times status
  # Per input: 10 s and 2 GiB at most, no single allocation above 1 GiB.
  # Leaks inside third-party libraries: the reviewed list of sanitizers/.
  times=$( { time LSAN_OPTIONS=suppressions=$PWD/sanitizers/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/oxa_fuzz_$target" "${mode[@]}" -max_total_time="$limit" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "fuzz/corpus/$target" "fuzz/regressions/$target" >"$run_log" 2>&1; } 2>&1 ) && status=0 || status=$?
  cat "$run_log" >>"$log"
  local runs
  # The final statistics of a plain run; the last progress line of fork mode.
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$run_log" | grep -o '[0-9]*$' | tail -n1 || true)
  [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+' "$run_log" | tail -n1 | tr -d '#' || true)
  # A plain run says INITED once every input has run, and has run each at
  # least once. A process that ended before (an _exit inside the target)
  # leaves neither, yet status 0. Fork mode merges the inputs first, which
  # drops those that add nothing and those that fail: it must keep some.
  local read_through=0
  if [ "$keep_going" = 1 ]; then
    local kept
    kept=$(grep -oE -- '-fork=[0-9]+: [0-9]+ seed inputs' "$run_log" | grep -oE '[0-9]+ seed' | grep -oE '[0-9]+' || true)
    [ -n "$kept" ] && { [ "$kept" -gt 0 ] || [ "$inputs" -eq 0 ]; } && read_through=1
  elif grep -qE '^#[0-9]+[[:space:]]+INITED' "$run_log" && [ "${runs:-0}" -ge "$inputs" ]; then
    read_through=1
  fi
  rm -f "$run_log"
  local user sys
  read -r user sys <<<"$(tail -n1 <<<"$times")"
  echo "$status $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }') ${runs:-0} $inputs $read_through"
}

# Fuzzes `target`, prints its line and fails unless the run found nothing.
run_one() {
  local target=$1 build=$2 seconds=$3 cpu_seconds=$4 keep_going=$5
  local corpus="$build/fuzz-corpus/$target" findings="$build/findings/$target"
  if [ -z "$(find "fuzz/corpus/$target" -maxdepth 1 -type f 2>/dev/null | head -n1)" ]; then
    printf '%-22s NO SEEDS in fuzz/corpus/%s\n' "$target" "$target"
    return 1
  fi
  mkdir -p "$corpus" "$findings" fuzz/regressions/"$target"
  : >"$build/findings/$target.log"
  local stamp
  stamp=$(mktemp)
  local status=0 cpu=0 runs=0 rounds=0 stopped=0 s c r given whole
  while :; do
    local limit=$seconds
    if [ "$cpu_seconds" -gt 0 ]; then
      # Wall time is never less than CPU time for the one fuzzing process, so
      # the CPU still owed is the longest this run can need.
      limit=$(awk -v b="$cpu_seconds" -v u="$cpu" 'BEGIN { l = int(b - u + 0.999); print (l < 10 ? 10 : l) }')
    fi
    read -r s c r given whole <<<"$(fuzz_once "$target" "$build" "$limit" "$keep_going")"
    cpu=$(awk -v a="$cpu" -v b="$c" 'BEGIN { printf "%.1f", a + b }')
    runs=$((runs + r))
    rounds=$((rounds + 1))
    # What a run stopped halfway leaves to count.
    echo "== run $rounds: status $s, $c CPU-seconds, $r executions, $given inputs given," \
      "$([ "$whole" = 1 ] && echo "all read" || echo "NOT all read")" >>"$build/findings/$target.log"
    status=$s
    [ "$status" -eq 0 ] || break
    if [ "$whole" != 1 ]; then
      stopped=1
      break
    fi
    [ "$cpu_seconds" -gt 0 ] || break
    awk -v u="$cpu" -v b="$cpu_seconds" 'BEGIN { exit !(u < b) }' || break
    # A machine so busy that runs gain almost nothing: give up rather than loop.
    if [ "$rounds" -ge 50 ]; then
      status=125
      break
    fi
  done
  local found
  found=$(find "$findings" -type f -newer "$stamp" | wc -l)
  rm -f "$stamp"
  local result
  if [ "$status" -eq 125 ]; then
    result="CPU budget not reached in $rounds runs"
  elif [ "$status" -ne 0 ]; then
    result="FINDING (see $build/findings/$target.log)"
  elif [ "$stopped" = 1 ]; then
    result="STOPPED before it had read its $given inputs (see $build/findings/$target.log)"
  elif [ "$found" -gt 0 ]; then
    result="$found finding(s) passed over (see $findings/)"
  else
    result="no finding"
  fi
  printf '%-22s %s executions, %s CPU-seconds, corpus %s inputs, %s\n' "$target" "$runs" "$cpu" \
    "$(ls "$corpus" | wc -l)" "$result"
  [ "$result" = "no finding" ]
}
export -f fuzz_once run_one
if ! printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$cpu_seconds" "$keep_going"; then
  echo "Fuzzing found something, or a target did not run (see the lines above)" >&2
  exit 1
fi
