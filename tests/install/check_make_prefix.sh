#!/usr/bin/env bash
# `make install` and `make uninstall` hand PREFIX on as one word, a folder with a space in its name
# too ("My Quill" would otherwise install into "My"). The Makefile runs in a scratch copy of the
# tree's top whose scripts/install and installed program only write down what they were given, so
# nothing is built or installed.
#
#   check_make_prefix.sh <source tree>
set -uo pipefail
source=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/scripts"
cp "$source/Makefile" "$work/tree/"
cat >"$work/tree/scripts/install" <<'STUB'
printf '%s\n' "$@" >"$ARGS_FILE"
STUB
prefix="$work/My Quill"

# install-build (the release build) is taken as made; QUILL_DEPS_DIR keeps the set-up from running.
ARGS_FILE=$work/install.args QUILL_DEPS_DIR=$work/deps \
  make -s -C "$work/tree" -o install-build install PREFIX="$prefix" RELEASE_BUILD="$work/a build" \
  >"$work/install.out" 2>&1 || fail "make install failed: $(cat "$work/install.out")"
expected=$(printf '%s\n' "$work/a build" "$prefix")
[ "$(cat "$work/install.args" 2>/dev/null)" = "$expected" ] ||
  fail "make install gave scripts/install: $(cat "$work/install.args" 2>/dev/null)"

mkdir -p "$prefix"
echo '{"kind": "folder"}' >"$prefix/install.json"
printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$@" >"$ARGS_FILE"\n' >"$prefix/quill"
chmod +x "$prefix/quill"
ARGS_FILE=$work/uninstall.args QUILL_DEPS_DIR=$work/deps \
  make -s -C "$work/tree" uninstall PREFIX="$prefix" >"$work/uninstall.out" 2>&1 ||
  fail "make uninstall failed: $(cat "$work/uninstall.out")"
expected=$(printf '%s\n' "$prefix/quill" --uninstall)
[ "$(cat "$work/uninstall.args" 2>/dev/null)" = "$expected" ] ||
  fail "make uninstall ran: $(cat "$work/uninstall.args" 2>/dev/null)"

[ "$failures" -eq 0 ] || exit 1
echo "ok: make install and make uninstall take PREFIX=\"$prefix\" as one folder"
