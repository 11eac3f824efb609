#!/usr/bin/env bash
# Runs an installed quill ($QUILL_INSTALLED_PROGRAM, with this script's arguments) in a private
# mount namespace (as root) in which the folders of $QUILL_HIDE (":" between them: the clone, the
# build folder, the dependency cache) are covered by empty ones, so that it can reach nothing of
# them. With QUILL_BIND_FROM and QUILL_BIND_TO the first is mounted at the second before (the
# folder above the second is covered by an empty one, as /opt for the Debian package's tree).
# The program's restarts stay in the namespace: they are the same process.
#
#   private_mounts.sh --check   ends with 0 when a private mount namespace can be made here
set -euo pipefail
if [ "${1:-}" = --check ]; then
  exec unshare --mount --propagation private -- true
fi
: "${QUILL_INSTALLED_PROGRAM:?no QUILL_INSTALLED_PROGRAM}"
exec unshare --mount --propagation private -- bash -c '
  set -euo pipefail
  if [ -n "${QUILL_BIND_FROM:-}" ]; then
    mount -t tmpfs -o mode=755 quill-check "$(dirname "$QUILL_BIND_TO")"
    mkdir -p "$QUILL_BIND_TO"
    mount --bind "$QUILL_BIND_FROM" "$QUILL_BIND_TO"
  fi
  IFS=:
  for d in ${QUILL_HIDE:-}; do
    [ -d "$d" ] && mount -t tmpfs -o ro,mode=000 quill-hidden "$d"
  done
  unset IFS QUILL_HIDE QUILL_BIND_FROM QUILL_BIND_TO
  exec "$QUILL_INSTALLED_PROGRAM" "$@"
' private_mounts "$@"
