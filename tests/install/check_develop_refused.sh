#!/usr/bin/env bash
# What ships comes from a release build: scripts/install, scripts/release and scripts/package-deb
# refuse to install a Develop build (the tests' build, less optimised), before they change
# anything, and take a RelWithDebInfo one past that point (where a planted folder, which holds only
# its cache, then fails to install: that shows the refusal is the build type's).
#
#   check_develop_refused.sh <source tree>
set -uo pipefail
source=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# plant <folder> <build type>: a build folder that holds only its cache.
plant() {
  mkdir -p "$1"
  printf '%s\n' "CMAKE_BUILD_TYPE:STRING=$2" "DOWNLOADS_BASE_URL:STRING=https://downloads.example" \
    "UPDATER_PUBKEY:STRING=" "SUPPORT_EMAIL:STRING=support@example" \
    "WEB_APP_URL:STRING=https://app.example" >"$1/CMakeCache.txt"
}
: >"$work/secret.key"

# run_each <build folder>: each script over the folder, its output in $work/<script>.out.
run_each() {
  bash "$source/scripts/install" "$1" "$work/prefix" >"$work/install.out" 2>&1
  echo $? >"$work/install.status"
  bash "$source/scripts/release" --build "$1" --out "$work/release" --key "$work/secret.key" \
    >"$work/release.out" 2>&1
  echo $? >"$work/release.status"
  bash "$source/scripts/package-deb" --build "$1" --out "$work/deb" >"$work/package-deb.out" 2>&1
  echo $? >"$work/package-deb.status"
}

plant "$work/develop" Develop
run_each "$work/develop"
for script in install release package-deb; do
  [ "$(cat "$work/$script.status")" -ne 0 ] || fail "$script installed a Develop build"
  grep -q "is a Develop build" "$work/$script.out" ||
    fail "$script did not say why it refused the Develop build: $(cat "$work/$script.out")"
done
[ ! -e "$work/prefix" ] && [ ! -e "$work/prefix.quill-new" ] ||
  fail "install changed the install folder before refusing"
[ -z "$(ls -A "$work/release" 2>/dev/null)" ] || fail "release wrote into its folder: $(ls "$work/release")"
[ -z "$(ls -A "$work/deb" 2>/dev/null)" ] || fail "package-deb wrote into its folder: $(ls -A "$work/deb")"

plant "$work/release-build" RelWithDebInfo
run_each "$work/release-build"
for script in install release package-deb; do
  ! grep -q "is a Develop build" "$work/$script.out" ||
    fail "$script refused a RelWithDebInfo build as a Develop one"
  grep -q "failed" "$work/$script.out" ||
    fail "$script did not go on to install the RelWithDebInfo build: $(cat "$work/$script.out")"
done

[ "$failures" -eq 0 ] || exit 1
echo "ok: a Develop build is refused by each, a RelWithDebInfo one goes on to the install"
