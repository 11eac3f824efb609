#!/usr/bin/env bash
# The install folder the other install tests check: the build installed into <check>/quill as
# `cmake --install` lays it out (stripped, as `make install` does).
#
#   make_folder.sh <build folder> <check folder>
set -euo pipefail
build=$1 check=$2
rm -rf "$check"
started=$(date +%s%N)
cmake --install "$build" --prefix "$check/quill" --strip >/dev/null
echo "installed into $check/quill in $(( ($(date +%s%N) - started) / 1000000 )) ms, $(du -sh "$check/quill" | cut -f1)"
