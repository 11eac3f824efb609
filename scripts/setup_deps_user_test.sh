#!/usr/bin/env bash
# setup-deps run by a user who is not root (nobody, with a home folder of its own here) on this
# machine, where every Debian package is installed:
#   - with a complete cache (a view of the given one: links to its folders), it succeeds without
#     asking for root, and writes nothing but its own cache folder, ~/.cache/quill-deps;
#   - with a package missing (a planted name) and no way to become root (no sudo; a sudo that
#     can't ask for a password), it fails naming the package and the command that installs it;
#   - a build folder holding root's files, and a cache it can't write, are refused, saying why.
# Needs root (to become nobody); elsewhere it is skipped, and says why.
#
#   setup_deps_user_test.sh <dependency cache made by setup-deps>
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
cache=${1:?usage: setup_deps_user_test.sh <dependency cache>}
skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "it runs setup-deps as the user nobody, which needs root"
command -v setpriv >/dev/null && command -v setsid >/dev/null || skip "no setpriv or setsid"
id nobody >/dev/null 2>&1 && getent group nogroup >/dev/null || skip "no user nobody or group nogroup"
[ -f "$cache/quill-deps.cmake" ] || { echo "FAIL no dependency cache at $cache"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
home=$work/home
mkdir -p "$home"
chown nobody:nogroup "$home"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# as_nobody <PATH> <command>...: runs a command as nobody with only HOME and PATH set, in a
# session of its own (no terminal sudo could ask a password on).
as_nobody() {
  local path=$1
  shift
  (cd "$home" && setsid -w setpriv --reuid=nobody --regid=nogroup --clear-groups \
     env -i HOME="$home" PATH="$path" "$@")
}
as_nobody "$PATH" test -r "$cache/quill-deps.cmake" -a -x "$cache" \
  || skip "nobody can't read the dependency cache $cache"

# The tree setup-deps reads: its scripts and the npm package files.
clone=$work/clone
mkdir -p "$clone/tests" "$clone/ui"
cp -r "$repo/scripts" "$clone/"
cp "$repo/tests/package.json" "$repo/tests/package-lock.json" "$clone/tests/"
cp "$repo/ui/package.json" "$repo/ui/package-lock.json" "$clone/ui/"
# The same with a Debian package that no machine has.
planted=$work/planted
cp -r "$clone" "$planted"
echo quill-planted-package-for-a-test > "$planted/scripts/deps/apt-planted.txt"

# A sudo that notes each call and can't ask for a password, as sudo does without a terminal; and
# a PATH without any sudo.
mkdir -p "$work/sudo-bin" "$work/no-sudo-bin"
touch "$work/sudo.log"
chown nobody:nogroup "$work/sudo.log"
cat > "$work/sudo-bin/sudo" <<EOF
#!/bin/sh
echo "\$*" >> "$work/sudo.log"
echo "sudo: a password is required" >&2
exit 1
EOF
chmod 755 "$work/sudo-bin/sudo"
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  for f in "$d"/*; do
    name=${f##*/}
    [ "$name" = sudo ] || [ -e "$work/no-sudo-bin/$name" ] || ln -s "$f" "$work/no-sudo-bin/$name"
  done
done
with_sudo=$work/sudo-bin:$PATH
without_sudo=$work/no-sudo-bin

# The user's cache: links to the folders of the given one, made by the user; the files setup-deps
# writes are the user's own.
user_cache=$home/.cache/quill-deps
as_nobody "$PATH" mkdir -p "$user_cache"
for f in "$cache"/* "$cache"/.[!.]*; do
  name=${f##*/}
  case "$name" in
    .setup.lock | quill-deps.cmake* | test-node-modules* | ccache | *.log | *.build*) continue ;;
  esac
  [ -e "$f" ] && as_nobody "$PATH" ln -s "$f" "$user_cache/$name"
done
as_nobody "$PATH" mkdir "$home/build"

# --- a complete cache ------------------------------------------------------------------------
marker=$work/marker
touch "$marker"
sleep 0.01
out=$(as_nobody "$with_sudo" bash "$clone/scripts/setup-deps" --writable "$home/build" 2>&1)
status=$?
if [ $status -ne 0 ]; then
  fail "complete cache: setup-deps failed (status $status): $out"
else
  echo "ok   complete cache: setup-deps succeeds as nobody"
fi
[ -s "$work/sudo.log" ] && fail "complete cache: setup-deps asked sudo: $(cat "$work/sudo.log")"
grep -q "set(ONNXRUNTIME_LIB \"$user_cache/" "$user_cache/quill-deps.cmake" 2>/dev/null \
  || fail "complete cache: no quill-deps.cmake in $user_cache naming its folders"
# What nobody wrote: under its home, only the cache; elsewhere (the folders anyone may write),
# nothing.
written=$(find "$home" -newer "$marker" ! -path "$user_cache" ! -path "$user_cache/*" \
               ! -path "$home" 2>/dev/null)
[ -z "$written" ] || fail "complete cache: setup-deps wrote outside $user_cache: $written"
written=$(find /tmp /var/tmp /dev/shm -xdev -user nobody -newer "$marker" \
               ! -path "$work" ! -path "$work/*" 2>/dev/null)
[ -z "$written" ] || fail "complete cache: setup-deps wrote outside its home: $written"
echo "ok   complete cache: no sudo, nothing written outside $user_cache"

# --- a missing package -----------------------------------------------------------------------
# missing_case <name> <PATH>: setup-deps of the planted tree fails, naming the package and the
# command; it never calls apt-get through sudo.
missing_case() {
  local out status
  : > "$work/sudo.log"
  out=$(as_nobody "$2" bash "$planted/scripts/setup-deps" 2>&1)
  status=$?
  if [ $status -eq 0 ]; then
    fail "missing package, $1: setup-deps succeeded: $out"
  elif [[ "$out" != *"not installed: quill-planted-package-for-a-test"* ]] \
       || [[ "$out" != *"apt-get install --no-install-recommends quill-planted-package-for-a-test"* ]] \
       || [[ "$out" != *"then run this again"* ]]; then
    fail "missing package, $1: the message names no package or command: $out"
  elif grep -q apt-get "$work/sudo.log"; then
    fail "missing package, $1: sudo was asked to run apt-get: $(cat "$work/sudo.log")"
  else
    echo "ok   missing package, $1: $(grep error: <<<"$out")"
  fi
}
missing_case "no sudo" "$without_sudo"
missing_case "a sudo that can't ask" "$with_sudo"

# --- what a user can't write -----------------------------------------------------------------
# refused_case <name> <expected words> <env>... -- <arguments>: setup-deps refuses, saying so.
refused_case() {
  local name=$1 want=$2 env=() out status
  shift 2
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  out=$(as_nobody "$with_sudo" env "${env[@]}" bash "$clone/scripts/setup-deps" "$@" 2>&1)
  status=$?
  if [ $status -ne 0 ] && [[ "$out" == *"$want"* ]]; then
    echo "ok   $name: $out"
  else
    fail "$name: expected a refusal saying '$want', got (status $status): $out"
  fi
}
mkdir -p "$work/root-build/CMakeFiles"
touch "$work/root-build/CMakeCache.txt"
chmod 777 "$work/root-build"
refused_case "a build folder made by root" \
  "$work/root-build holds files of root (for one, $work/root-build" -- --writable "$work/root-build"
refused_case "a cache of root's" "can't write the dependency cache $cache as nobody" \
  QUILL_DEPS_DIR="$cache" -- --writable "$home/build"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
