#!/usr/bin/env bash
# Start-up failures end the program with status 101 and a message on
# standard error, before any window: an unusable temporary folder for the
# PROJ data, and no display to open the window on.
set -uo pipefail
app=$1
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
failures=0

expect_failure() {
  local what=$1 text=$2
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_RUNTIME_DIR="$work" "$@" "$app" >"$work/out" 2>"$work/err"
  local status=$?
  echo "$what: status $status: $(head -n1 "$work/err")"
  if [ "$status" -ne 101 ]; then echo "FAIL: $what: status $status, expected 101"; failures=$((failures + 1)); fi
  if ! head -n1 "$work/err" | grep -q "^$text"; then echo "FAIL: $what: message"; failures=$((failures + 1)); fi
}

mkdir -p "$work/locked" && chmod 0500 "$work/locked"
if [ "$(id -u)" -ne 0 ]; then
  expect_failure "temporary folder not writable" "Failed to setup gdal: " TMPDIR="$work/locked"
fi
expect_failure "temporary folder missing" "Failed to setup gdal: " TMPDIR="$work/missing"
expect_failure "no display" "failed to initialise GTK: cannot open display" TMPDIR="$work"
# The failed start-ups leave no PROJ data folder behind.
if ls -d "$work"/nubodata-* >/dev/null 2>&1; then echo "FAIL: a nubodata- folder was left"; failures=$((failures + 1)); fi
[ "$failures" -eq 0 ] && echo ok
exit "$failures"
