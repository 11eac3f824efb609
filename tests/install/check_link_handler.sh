#!/usr/bin/env bash
# A larkwell: link opened with the real xdg-open reaches the program that
# scripts/install-desktop-entry registered, on a private desktop of its own (XDG_DATA_HOME,
# XDG_CONFIG_HOME and no system folders): a stub program at a path without a space and at one with
# a space records the arguments it was started with.
#  - xdg-open's generic path (a window manager without a desktop environment: XDG_CURRENT_DESKTOP
#    unset, no session bus) reads the default handler and runs its Exec itself, first word as it
#    stands. It splits at spaces however the word is quoted, so only the path without a space
#    can work there.
#  - GNOME's path (XDG_CURRENT_DESKTOP=GNOME) hands the link to `gio open`, GIO's reading of the
#    entry, which takes both.
#
#   check_link_handler.sh <source dir>
set -uo pipefail
source=$1
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
for tool in xdg-open xdg-mime gio; do
  command -v $tool >/dev/null || { echo "FAIL no $tool here (scripts/deps/apt-release.txt)"; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
link='larkwell://auth/callback?code=a%20b&state=x;y'

# desk <name>: a fresh private desktop in $tmp/<name>; prints the variables that make it.
desk() {
  local d=$tmp/$1
  mkdir -p "$d/home" "$d/data" "$d/config" "$d/system"
  printf '%s\n' HOME="$d/home" XDG_DATA_HOME="$d/data" XDG_CONFIG_HOME="$d/config" \
    XDG_DATA_DIRS="$d/system" PATH="$PATH" DISPLAY=:9876 \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$d/no-bus" BROWSER=false
}

# opens <desk> <program path> <desktop>: registers a stub at the path, opens the link, and checks
# what the stub was given.
opens() {
  local name=$1 exe=$2 de=$3
  local -a env
  mapfile -t env < <(desk "$name")
  [ -z "$de" ] || env+=(XDG_CURRENT_DESKTOP="$de")
  mkdir -p "$(dirname "$exe")"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/got-%s"\n' "$tmp" "$name" > "$exe"
  chmod 755 "$exe"
  env -i "${env[@]}" bash "$source/scripts/install-desktop-entry" "$exe" \
    || { fail "$name: install-desktop-entry failed"; return; }
  local default
  default=$(env -i "${env[@]}" xdg-mime query default x-scheme-handler/larkwell)
  [ "$default" = com.larkwell.quill.desktop ] || fail "$name: the link's default is '$default'"
  local out
  out=$(cd "$tmp" && env -i "${env[@]}" timeout 30 xdg-open "$link" 2>&1) \
    || fail "$name: xdg-open failed: $out ($(grep '^Exec=' "$tmp/$name/data/applications/com.larkwell.quill.desktop" | head -1))"
  # xdg-open has waited for the program (the generic path) or GIO has started it: the stub's
  # file is written by the time it is there; a few seconds at most for a started one.
  for _ in $(seq 50); do [ -s "$tmp/got-$name" ] && break; sleep 0.1; done
  local got
  got=$(cat "$tmp/got-$name" 2>/dev/null)
  [ "$got" = "$link" ] || fail "$name: the program got '$got', not the link"
  [ $failures -gt 0 ] || echo "ok: $name"
}

opens generic "$tmp/generic/quill" ""
opens gnome "$tmp/gnome/quill" GNOME
opens gnome-space "$tmp/with space/quill" GNOME
[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo ok
