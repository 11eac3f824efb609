#!/usr/bin/env bash
# An install folder holds what it should and nothing of the build: the program and its desktop
# half on top, the pinned libraries side by side in lib/ (libwhisper with its ggml CPU back ends),
# their licences, the icon, the desktop registration and install.json; every run path of every
# binary relative to the folder ($ORIGIN); every binary stripped (a plain `cmake --install` made
# the folder); no file that names the clone, the build folder or the dependency cache anywhere in
# its bytes (a run path, a needed library, a folder compiled into a binary, a text file); and the
# run-time package list matching what the binaries link.
#
#   check_layout.sh <install folder> <version> <source dir> <build dir> <deps dir>
set -uo pipefail
folder=$1 version=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

top=$(cd "$folder" && ls -A | sort | paste -sd' ')
[ "$top" = "install.json lib libquill-desktop.so licenses quill share" ] \
  || fail "the folder's top holds: $top"
for f in lib/libquill-documents.so lib/libonnxruntime.so.1 lib/libwhisper.so.1 lib/libggml.so.0 \
         lib/libggml-base.so.0 \
         licenses/onnxruntime/copyright licenses/whisper.cpp/LICENSE licenses/interface.txt \
         share/icons/hicolor/512x512/apps/com.larkwell.quill.png share/quill/install-desktop-entry \
         share/man/man1/quill.1; do
  [ -s "$folder/$f" ] || fail "no $f"
done
ls "$folder"/lib/libggml-cpu-*.so >/dev/null 2>&1 || fail "no ggml CPU back end in lib/"
[ -x "$folder/quill" ] || fail "quill is not executable"
grep -q '^react 19' "$folder/licenses/interface.txt" || fail "the interface's licences lack React"
[ "$(cat "$folder/install.json")" = "{\"version\": \"$version\", \"kind\": \"folder\"}" ] \
  || fail "install.json: $(cat "$folder/install.json")"

while IFS= read -r -d '' f; do
  rel=${f#"$folder"/}
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    dyn=$(readelf -d "$f")
    for p in $(sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' <<<"$dyn" | tr ':' ' '); do
      case "$p" in '$ORIGIN' | '$ORIGIN/'*) ;; *) fail "$rel has the run path $p" ;; esac
    done
    sections=$(readelf -S --wide "$f")
    grep -qE ' \.(symtab|debug_[a-z]+) ' <<<"$sections" && fail "$rel is not stripped"
  fi
  for d in "$@"; do
    grep -qaF "$d" "$f" && fail "$rel names $d: $(strings -a "$f" | grep -F "$d" | head -1)"
  done
done < <(find "$folder" -type f -print0)
# The program's run path reaches lib/, and its desktop half loads every pinned library from there.
for f in quill libquill-desktop.so; do
  dyn=$(readelf -d "$folder/$f")
  grep -q 'RUNPATH.*\[\$ORIGIN/lib\]' <<<"$dyn" || fail "$f's run path is not \$ORIGIN/lib"
done
for f in libquill-desktop.so lib/libquill-documents.so; do
  out=$(ldd "$folder/$f")
  grep -q "not found" <<<"$out" && fail "$f: $(grep 'not found' <<<"$out")"
done

bash "$here/../../scripts/check-runtime-deps" "$folder" >/dev/null || fail "the run-time package list"
echo "$(du -sh "$folder" | cut -f1) in $(find "$folder" -type f | wc -l) files"
[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo ok
