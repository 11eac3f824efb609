#!/usr/bin/env bash
# The install folder the other install tests check: the build installed into <check>/quill as
# `cmake --install` lays it out, with no option (it strips what it installs, as `make install`
# does). Beside it <check>/quill-testing, the same with the test form of the desktop half, for the
# flows that drive the installed program under the test switch.
#
#   make_folder.sh <build folder> <check folder> <whisper.cpp library folder of the cache>
set -euo pipefail
build=$1 check=$2 whisper=$3
rm -rf "$check"
started=$(date +%s%N)
# The build's dependency cache may hold ggml's CPU back end for this processor only (what the
# tests load); a shipped install needs every variant, which cmake --install insists on unless
# told so.
for v in $(ls "$whisper/../cpu-variants"); do
  [ -f "$whisper/libggml-cpu-$v.so" ] && continue
  if out=$(cmake --install "$build" --prefix "$check/refused" 2>&1); then
    echo "cmake --install made an install without ggml's CPU back end for $v" >&2
    exit 1
  fi
  grep -q "built for this processor only (not for.*$v" <<<"${out//$'\n'/ }" \
    || { echo "cmake --install failed, but not for the missing variant $v: $out" >&2; exit 1; }
  rm -rf "$check/refused"
  break
done
QUILL_INSTALL_MACHINE_VARIANTS_ONLY=1 cmake --install "$build" --prefix "$check/quill" >/dev/null
echo "installed into $check/quill in $(( ($(date +%s%N) - started) / 1000000 )) ms, $(du -sh "$check/quill" | cut -f1)"
cp -a "$check/quill" "$check/quill-testing"
cmake --install "$build" --prefix "$check/quill-testing" --component testing --strip >/dev/null
