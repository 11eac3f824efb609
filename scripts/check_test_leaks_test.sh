#!/usr/bin/env bash
# scripts/check-test-leaks on commands that stand in for a test run: each leak it must catch is
# planted by the command, and a clean run passes with the command's own status. The shared
# temporary folder it watches is a scratch one, so tests running beside this one can't move it.
set -uo pipefail
check="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check-test-leaks"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# case <name> <expected status> <text the report must hold, or "" for no report> <command>
case_() {
  local name=$1 want=$2 says=$3 cmd=$4 out status
  mkdir -p "$work/shared"
  out=$(QUILL_SHARED_TMP="$work/shared" QUILL_SHARED_TMP_STRICT=${STRICT-1} TMPDIR="$work" \
    bash "$check" bash -c "$cmd" 2>&1)
  status=$?
  [ "$status" -eq "$want" ] || fail "$name: status $status, want $want: $out"
  if [ -n "$says" ]; then
    grep -qF -- "$says" <<<"$out" || fail "$name: the report doesn't name '$says': $out"
  else
    ! grep -q 'check-test-leaks' <<<"$out" || fail "$name: a report for a clean run: $out"
  fi
  # The run's own folder goes whatever was left in it.
  [ -z "$(find "$work" -maxdepth 1 -name 'quill-run-*')" ] || fail "$name: the run's folder stayed"
  rm -rf "$work/shared"
}

case_ "a clean run" 0 "" 'mkdir -p "$TMPDIR/quill-test-x/home" && rm -rf "$TMPDIR/quill-test-x"'
case_ "a failing clean run keeps its status" 3 "" 'exit 3'
case_ "the link handler set in the home" 1 "home/.config/mimeapps.list" \
  'mkdir -p "$XDG_CONFIG_HOME" && echo x >"$XDG_CONFIG_HOME/mimeapps.list"'
case_ "a browser profile under HOME" 1 "home/.config/chromium" 'mkdir -p "$HOME/.config/chromium"'
case_ "a data folder under XDG_DATA_HOME" 1 "home/.local/share/com.larkwell.quill.test" \
  'mkdir -p "$XDG_DATA_HOME/com.larkwell.quill.test"'
case_ "a temporary folder left" 1 "tmp/quill-test-abc" 'mkdir "$TMPDIR/quill-test-abc"'
case_ "a socket folder left in the runtime folder" 1 "run/pulse" 'mkdir "$XDG_RUNTIME_DIR/pulse"'
case_ "a folder made in the shared temporary folder" 1 \
  "new in the shared temporary folder: $work/shared/quill-pulse-1" 'mkdir "$QUILL_SHARED_TMP/quill-pulse-1"'
# Without the strict switch another run's entry can't be told from this one's: named, not failed.
STRICT=0 case_ "a folder in the shared temporary folder, not strict" 0 \
  "new in the shared temporary folder during the run" 'mkdir "$QUILL_SHARED_TMP/quill-pulse-1"'
case_ "a failing run with a leak keeps its status" 4 "tmp/quill-test-abc" \
  'mkdir "$TMPDIR/quill-test-abc"; exit 4'

# What was in the shared folder before the run is not the run's.
mkdir -p "$work/shared/quill-old"
out=$(QUILL_SHARED_TMP="$work/shared" TMPDIR="$work" bash "$check" true 2>&1) ||
  fail "an older entry of the shared folder failed the run: $out"

# The desktop's variables, set for the check: the run must not see them.
out=$(DISPLAY=:0 WAYLAND_DISPLAY=wayland-0 DBUS_SESSION_BUS_ADDRESS=unix:path=/x PULSE_SERVER=unix:/y \
  QUILL_SHARED_TMP="$work/shared" TMPDIR="$work" bash "$check" \
  bash -c 'echo "${DISPLAY:-}${WAYLAND_DISPLAY:-}${DBUS_SESSION_BUS_ADDRESS:-}${PULSE_SERVER:-}"' 2>&1)
[ -z "$out" ] || fail "the run saw the desktop's display, bus or sound server: $out"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "ok: check-test-leaks catches every planted leak"
