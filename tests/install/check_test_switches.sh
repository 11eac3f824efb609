#!/usr/bin/env bash
# The installed program obeys none of the switches the tests drive it with (QUILL_TEST_AUTOMATION
# and its companions), and the test form of it, made from the same build, obeys them (which shows
# that what is looked for can be seen):
#  - no file of the install folder, nor of the package's tree, holds a switch's name; the test
#    form's desktop half does;
#  - the folder's program, started with every switch set, reads none: its log says nothing of a
#    test switch, where the test form's log says it took the stand-in cloud and the version of
#    its install.json. There is no display, so each start ends once the context that reads the
#    switches is built.
#
#   check_test_switches.sh <install folder> <the same with the test form> [<package root>]
set -uo pipefail
folder=$1 testing=$2 package=${3:-}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
switches=(-e QUILL_TEST_AUTOMATION -e QUILL_TEST_CLOUD -e QUILL_TEST_MODELS_KEY -e QUILL_WEB_CONSOLE)

for tree in "$folder" ${package:+"$package"}; do
  holding=$(grep -rlaF "${switches[@]}" "$tree")
  [ -z "$holding" ] || fail "$tree holds test switches in: $holding"
done
grep -qaF "${switches[@]}" "$testing/libquill-desktop.so" ||
  fail "the test form's desktop half holds no test switch: the check can't see them"

# The log of <folder>'s program started with every switch set.
started_log() {
  local home
  home=$(mktemp -d)
  env -i HOME="$home" PATH=/usr/bin:/bin NO_COLOR=1 QUILL_ALLOW_ROOT=1 QUILL_TEST_AUTOMATION=1 \
    QUILL_TEST_CLOUD=http://127.0.0.1:9 QUILL_TEST_MODELS_KEY=key QUILL_WEB_CONSOLE=1 \
    timeout 60 "$1/quill" >/dev/null 2>&1
  cat "$home/.local/state/com.larkwell.quill/larkwell.log" 2>/dev/null
  rm -rf "$home"
}
log=$(started_log "$folder")
grep -q 'startup: quill' <<<"$log" || fail "the folder's program didn't start: $log"
! grep -q 'test switch' <<<"$log" || fail "the folder's program read a test switch: $(grep 'test switch' <<<"$log")"
log=$(started_log "$testing")
grep -q 'test switch: the cloud and the downloads host are http://127.0.0.1:9' <<<"$log" ||
  fail "the test form didn't take the stand-in cloud: $log"
grep -q 'test switch: this copy reports the version of its install.json' <<<"$log" ||
  fail "the test form didn't report its install.json's version: $log"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "ok: the installed program reads no test switch"
