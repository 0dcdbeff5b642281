#!/usr/bin/env bash
# Runs a test program inside its own session bus with a fresh, unlocked
# keyring whose files live in a temporary HOME, never the user's.
set -euo pipefail
home=$(mktemp -d)
# The keyring daemon ends with the session bus and may still write its
# files for a moment.
cleanup() {
  for _ in 1 2 3 4 5; do rm -rf "$home" 2>/dev/null && return 0; sleep 0.2; done
  rm -rf "$home" || true
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Not exec: the folder is removed once the session has ended.
dbus-run-session -- sh -c 'printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
