#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked gnome-keyring, so a test
# can use a real Secret Service without touching the user's keyrings. Exits 77 (skipped) when the
# tools are missing. The keyring daemon leaves with the session bus.
command -v dbus-run-session >/dev/null 2>&1 || exit 77
command -v gnome-keyring-daemon >/dev/null 2>&1 || exit 77
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
export QUILL_KEYRING_SESSION=1 HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  printf "quill-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
  exec "$@"' sh "$@"
