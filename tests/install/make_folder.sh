#!/usr/bin/env bash
# The install folder the other install tests check: the build installed into <check>/quill as
# `cmake --install` lays it out, with no option (it strips what it installs, as `make install`
# does). Beside it <check>/quill-testing, the same with the test form of the desktop half, for the
# flows that drive the installed program under the test switch.
#
#   make_folder.sh <build folder> <check folder>
set -euo pipefail
build=$1 check=$2
rm -rf "$check"
started=$(date +%s%N)
cmake --install "$build" --prefix "$check/quill" >/dev/null
echo "installed into $check/quill in $(( ($(date +%s%N) - started) / 1000000 )) ms, $(du -sh "$check/quill" | cut -f1)"
cp -a "$check/quill" "$check/quill-testing"
cmake --install "$build" --prefix "$check/quill-testing" --component testing --strip >/dev/null
