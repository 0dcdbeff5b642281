#!/usr/bin/env bash
# Runs the real program on the display of xvfb-run: finds its window by the
# title, checks its size, lets the page ask is_logged_in through the web view
# (the answer comes back through the program's probe file) and photographs
# the screen.
#   window_e2e.sh <oxa-tarnwell> <close-window helper> <artifact folder>
set -euo pipefail
app=$1
close_window=$2
artifacts=$3
mkdir -p "$artifacts"
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  # The web view's helper processes may still be writing their caches for a
  # moment after the window is gone.
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && return 0; sleep 0.2; done
  rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/tmp
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS PROJ_DATA PROJ_LIB
export MESA_SHADER_CACHE_DISABLE=true
export OXA_TARNWELL_PROBE_FILE=$work/probe.json

"$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!

fail() {
  echo "FAIL: $*"
  echo "--- program output"; cat "$work/app.out" "$work/app.err" || true
  import -window root "$artifacts/tarnwell-window-failed.png" 2>/dev/null || true
  exit 1
}

window=
for _ in $(seq 1 120); do
  window=$(xdotool search --name '^OXA Tarnwell 3\.18\.1$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before its window appeared"
  sleep 0.5
done
[ -n "$window" ] || fail "no window titled 'OXA Tarnwell 3.18.1'"
echo "window $window: $(xdotool getwindowname "$window")"
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "800x600" ] || fail "window size $geometry, expected 800x600"

for _ in $(seq 1 120); do
  [ -s "$OXA_TARNWELL_PROBE_FILE" ] && break
  sleep 0.5
done
[ -s "$OXA_TARNWELL_PROBE_FILE" ] || fail "the page never answered"
probe=$(cat "$OXA_TARNWELL_PROBE_FILE")
echo "probe: $probe"
# is_logged_in answers false; the page's content policy stops an inline
# script; the replaced confirm is refused by the access check; no new window.
expected='{"probe":{"answer":{"ok":false},"confirm":{"err":"Command plugin:dialog|confirm not allowed by ACL"},'
expected+='"inline_script_ran":false,"window_opened":false},"title":"OXA Tarnwell 3.18.1"}'
[ "$probe" = "$expected" ] ||
  fail "unexpected probe answer"

sleep 1  # let the page's answer reach the screen
import -window root "$artifacts/tarnwell-window.png"
echo "screenshot: $artifacts/tarnwell-window.png"
kill -0 "$pid" || fail "the program ended"

# The PROJ data lives in one fresh folder while the program runs ...
data_dirs=("$TMPDIR"/nubodata-*)
[ "${#data_dirs[@]}" -eq 1 ] && [ -s "${data_dirs[0]}/oxa-version.txt" ] && [ -s "${data_dirs[0]}/proj.db" ] ||
  fail "no unpacked PROJ data folder in $TMPDIR"
# ... and is removed when the window is closed, which ends the program.
"$close_window" "$window" || fail "could not ask the window to close"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "status $status after closing the window, expected 0"
[ ! -e "${data_dirs[0]}" ] || fail "the PROJ data folder is still there after closing"

# A request to end works the same way, with the signal's status.
rm -f "$OXA_TARNWELL_PROBE_FILE"
"$app" >"$work/app.out" 2>"$work/app.err" &
pid=$!
for _ in $(seq 1 120); do
  [ -s "$OXA_TARNWELL_PROBE_FILE" ] && break
  sleep 0.5
done
[ -s "$OXA_TARNWELL_PROBE_FILE" ] || fail "the second run's page never answered"
data_dirs=("$TMPDIR"/nubodata-*)
[ "${#data_dirs[@]}" -eq 1 ] || fail "expected one PROJ data folder in the second run"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 143 ] || fail "status $status after SIGTERM, expected 143"
[ ! -e "${data_dirs[0]}" ] || fail "the PROJ data folder is still there after SIGTERM"
echo ok
