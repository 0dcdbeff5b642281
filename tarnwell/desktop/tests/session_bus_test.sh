#!/usr/bin/env bash
# The window's session bus (scripts/with-session-bus.sh): without one the
# command gets a bus that answers and starts services, keeps its exit status,
# and the bus ends with it without writing to the terminal; a command that
# has a bus keeps it.
#   session_bus_test.sh <with-session-bus.sh>
set -uo pipefail
run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
answers() {
  DBUS_SESSION_BUS_ADDRESS=$1 dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}

# Notes the address it was given and whether the bus answers, has the bus
# start GTK's settings service (whose start the bus would log), and ends with
# the status it is given.
probe='printf %s "${DBUS_SESSION_BUS_ADDRESS:-}" >"$0/address"
if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
  echo yes >"$0/answered"
fi
dbus-send --session --print-reply --dest=ca.desrt.dconf /ca/desrt/dconf/Writer/user org.freedesktop.DBus.Peer.Ping \
  >/dev/null 2>&1
exit "$1"'

for status in 0 3; do
  rm -f "$work/address" "$work/answered"
  env -u DBUS_SESSION_BUS_ADDRESS "$run" sh -c "$probe" "$work" "$status" >"$work/out" 2>"$work/err"
  got=$?
  echo "exit $status: status $got, bus $(cat "$work/address" 2>/dev/null)"
  [ "$got" -eq "$status" ] || fail "status $got, expected $status"
  address=$(cat "$work/address" 2>/dev/null)
  [ -n "$address" ] || fail "exit $status: the command was given no bus"
  [ -s "$work/answered" ] || fail "exit $status: the bus did not answer"
  [ ! -s "$work/err" ] || fail "exit $status: written to the terminal: $(head -n3 "$work/err")"
  ended=
  for _ in $(seq 1 50); do
    answers "$address" || { ended=yes; break; }
    sleep 0.1
  done
  [ -n "$ended" ] || fail "exit $status: the bus still answers after the command ended"
done

# A bus of the caller's is handed on as it is, and none is started.
rm -f "$work/address"
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus "$run" sh -c 'printf %s "$DBUS_SESSION_BUS_ADDRESS" >"$0/address"' \
  "$work" || fail "status $? with the caller's bus"
[ "$(cat "$work/address" 2>/dev/null)" = "unix:path=/nonexistent/bus" ] ||
  fail "the caller's bus became $(cat "$work/address" 2>/dev/null)"

[ "$failures" -eq 0 ] && echo ok
