#!/usr/bin/env bash
# The build tree's programs and libraries (`make run` starts the build's program, and the desktop
# entry may point at it): no run path entry is empty or relative. The loader reads an empty entry
# as the working folder and a relative one from it, so a program started from a folder holding a
# library of a needed name would load that one.
set -uo pipefail
build=$1
failures=0
checked=0
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  path=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  checked=$((checked + 1))
  [ -n "$path" ] || continue
  while IFS= read -r e; do
    case "$e" in
      /* | '$ORIGIN' | '$ORIGIN/'*) ;;
      *) echo "FAIL: ${f#"$build"/} has the run path [$path], whose entry \"$e\" is read from the working folder"
         failures=$((failures + 1))
         break ;;
    esac
  done < <(awk -F: '{for (i = 1; i <= NF; i++) print $i}' <<<"$path")
done < <(find "$build" -path "$build/install-check" -prune -o -path "$build/ui-src" -prune \
           -o -type f \( -perm -u+x -o -name '*.so*' \) -print0)
echo "$checked files checked"
[ $checked -gt 0 ] || { echo "FAIL: nothing to check in $build"; exit 1; }
[ $failures -eq 0 ]
