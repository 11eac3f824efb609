#!/usr/bin/env bash
# Runs an install flow (node's test runner), or skips it (exit 77, which ctest reports as
# skipped) with the reason where no private mount namespace can be made: that takes root.
#
#   run_flow.sh <node> <flow file>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if ! why=$(bash "$here/private_mounts.sh" --check 2>&1); then
  echo "skipped: no private mount namespace here (unshare --mount needs root): ${why:-refused}"
  exit 77
fi
exec "$1" --test --test-reporter=tap "$2"
