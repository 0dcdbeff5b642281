#!/usr/bin/env bash
# Runs a command with a session bus: its own when DBUS_SESSION_BUS_ADDRESS is
# set, else one started for it, as a desktop session would give it, and ended
# with it (a virtual display, a bare X server or ssh -X give none, and GTK then
# keeps no settings and says so for every file chooser). The bus logs to the
# system log, not to the terminal. Exits with the command's status.
#   with-session-bus.sh COMMAND [ARGUMENT ...]
set -euo pipefail
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec "$@"
fi
bus=$(dbus-daemon --session --fork --syslog-only --print-address=1 --print-pid=1)
{ read -r bus_address; read -r bus_pid; } <<<"$bus"
trap 'kill "$bus_pid" 2>/dev/null || true' EXIT
status=0
DBUS_SESSION_BUS_ADDRESS=$bus_address "$@" || status=$?
exit "$status"
