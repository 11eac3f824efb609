#!/usr/bin/env bash
# scripts/run-benchmarks over a planted build folder whose one benchmark has a capped figure:
# past the cap the runner exits non-zero with the figure and the cap in its last line; within it
# the runner passes.
# Usage: run_benchmarks_test.sh <path of quill_cap_self_test>
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bench" "$work/ui-src/bench" "$work/ui-src/node_modules/vitest"
ln -s "$program" "$work/bench/quill_bench_planted"
# A stand-in for the interface's benches, so the runner's own checks are what is tested.
echo 'console.log("ui bench stand-in");' >"$work/ui-src/node_modules/vitest/vitest.mjs"
failures=0

out=$(QUILL_CAP_FIGURE=1.5 bash "$here/run-benchmarks" "$work" 2>&1)
status=$?
last=$(tail -n 1 <<<"$out")
if [ $status -eq 0 ]; then
  echo "FAIL: a benchmark past its cap left the runner passing"
  failures=$((failures + 1))
elif [[ "$last" != *"bench cap exceeded:"*"planted figure 1.50 > cap 1.00"* ]]; then
  echo "FAIL: the last line does not give the figure and its cap: '$last'"
  failures=$((failures + 1))
fi

out_ok=$(QUILL_CAP_FIGURE=0.8 bash "$here/run-benchmarks" "$work" 2>&1)
if [ $? -ne 0 ]; then
  echo "FAIL: a benchmark within its cap failed the runner"
  echo "$out_ok" | sed 's/^/    /'
  failures=$((failures + 1))
fi

if [ $failures -ne 0 ]; then
  echo "--- the run past the cap:"
  echo "$out" | sed 's/^/    /'
  exit 1
fi
echo "run-benchmarks: a figure past its cap fails the run ($last)"
