#!/usr/bin/env bash
# Measures a clean build of everything from an empty compiler cache, and lists
# where the time went. The test command's build is the one with
# -DOXA_SANITIZE=address,undefined -DOXA_LINE_TABLES_ONLY=ON.
#   scripts/build-cost.sh <build-folder> [cmake options...]
# CPUS=0,1 (default) pins the build to those cores and JOBS (default: their
# count) sets the parallel jobs. The folder is deleted first. Compare builds by
# user+sys: wall time depends on what else the machine runs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: $0 <build-folder> [cmake options...]" >&2
  exit 2
fi
build=$1
shift
cpus=${CPUS:-0,1}
if ! [[ "$cpus" =~ ^[0-9]+([,-][0-9]+)*$ ]]; then
  echo "CPUS must be a core list such as 0,1 or 0-3, not '$cpus'" >&2
  exit 2
fi
jobs=${JOBS:-$(taskset -c "$cpus" nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS must be a whole number above 0, not '$jobs'" >&2
  exit 2
fi
rm -rf -- "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXA_BUILD_TESTS=ON "$@" >/dev/null
CCACHE_DISABLE=1 /usr/bin/time -f "%e s wall, %U s user, %S s sys" -o "$build/build-time.txt" \
  taskset -c "$cpus" ninja -C "$build" -j "$jobs" >/dev/null
echo "build ($jobs jobs on cores $cpus): $(cat "$build/build-time.txt")"
# .ninja_log: start and end (ms), mtime, output, command hash.
echo "heaviest steps (s):"
awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$build/.ninja_log" | sort -rn | head -30
echo "heaviest targets (s, sum of their steps):"
awk -F'\t' 'NR > 1 {
    t = $4
    if (match(t, /CMakeFiles\/[^\/]+\.dir\//)) t = substr(t, RSTART + 11, RLENGTH - 16)
    sum[t] += ($2 - $1) / 1000
  } END { for (t in sum) printf "%8.1f  %s\n", sum[t], t }' "$build/.ninja_log" | sort -rn | head -30
