#!/bin/sh
# make_locales.sh <folder> <name>... : compiles each locale (e.g. de_DE.UTF-8) the machine lacks
# into <folder> with localedef, for programs started with LOCPATH=<folder>. Kept between runs.
set -eu
dir=$1
shift
mkdir -p "$dir"
pids=""
for name in "$@"; do
  [ -f "$dir/$name/LC_CTYPE" ] && continue
  input=${name%%.*}
  charset=${name#*.}
  localedef -i "$input" -f "$charset" "$dir/$name" 2>/dev/null &
  pids="$pids $!"
done
status=0
for p in $pids; do wait "$p" || status=1; done
for name in "$@"; do
  [ -f "$dir/$name/LC_CTYPE" ] || { echo "make_locales: could not make $name" >&2; status=1; }
done
exit $status
