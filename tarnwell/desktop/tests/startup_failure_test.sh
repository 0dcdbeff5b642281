#!/usr/bin/env bash
# Without a display the program cannot build its window: status 101 and a
# message on standard error, before any window.
set -uo pipefail
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_RUNTIME_DIR="$work" "$app" >"$work/out" 2>"$work/err"
status=$?
cat "$work/err"
[ "$status" -eq 101 ] || { echo "FAIL: status $status, expected 101"; exit 1; }
grep -q "failed to initialise GTK: cannot open display" "$work/err" || { echo "FAIL: message"; exit 1; }
echo ok
