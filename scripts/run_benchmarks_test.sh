#!/usr/bin/env bash
# scripts/run-benchmarks over a planted build folder whose one benchmark program plants its
# outcome (bench/cap_self_test.cpp): a figure past its cap, a benchmark that errors out, a ratio
# whose baseline measured zero and a ratio past its cap above its floor each make the runner exit
# non-zero (though the program itself exits 0), as does a program that runs no benchmark at all;
# a clean run passes, a ratio past its cap under its floor included.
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
shown=""

# expect_failure <case> <what the summary must name> <variable=value>...
expect_failure() {
  local name=$1 want=$2
  shift 2
  local out status
  out=$(env "$@" bash "$here/run-benchmarks" "$work" 2>&1)
  status=$?
  if [ $status -eq 0 ]; then
    echo "FAIL $name: the runner passed"
  elif ! grep -qF -- "$want" <<<"$(sed -n '/^run-benchmarks: /,$p' <<<"$out")"; then
    echo "FAIL $name: the runner's summary does not name '$want'"
  else
    shown+="  $name: $(tail -n 1 <<<"$out")"$'\n'
    return
  fi
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
}

expect_failure past_its_cap "bench cap exceeded: quill_bench_planted planted figure 1.50 > cap 1.00" \
  QUILL_CAP_FIGURE=1.5
expect_failure errored_out "quill_bench_planted BM_PlantedError/iterations:1: Quill never showed" \
  QUILL_BENCH_ERROR="Quill never showed"
expect_failure zero_baseline "planted ratio: no ratio of 1.000000 to a baseline of 0.000000" \
  QUILL_CAP_BASELINE=0
expect_failure nan_baseline "planted ratio: no ratio" QUILL_CAP_BASELINE=nan
expect_failure above_its_floor \
  "bench cap exceeded: quill_bench_planted planted ratio near zero 6.00 > cap 1.50" \
  QUILL_FLOOR_MEASURED=0.6

# A figure past its cap gives the figure and its cap in the last line.
last=$(QUILL_CAP_FIGURE=1.5 bash "$here/run-benchmarks" "$work" 2>&1 | tail -n 1)
if [[ "$last" != *"bench cap exceeded:"*"planted figure 1.50 > cap 1.00"* ]]; then
  echo "FAIL: the last line does not give the figure and its cap: '$last'"
  failures=$((failures + 1))
fi

out_ok=$(QUILL_CAP_FIGURE=0.8 bash "$here/run-benchmarks" "$work" 2>&1)
if [ $? -ne 0 ]; then
  echo "FAIL: a clean run (figure within its cap, a real baseline, no error, a ratio past its cap"
  echo "  under its floor) failed the runner"
  echo "$out_ok" | sed 's/^/    /'
  failures=$((failures + 1))
elif ! grep -qF "planted ratio near zero 3.00 is past its cap 1.50, but 0.3 is under its floor 0.5" \
  <<<"$out_ok"; then
  echo "FAIL: a ratio past its cap under its floor passed without saying so"
  echo "$out_ok" | sed 's/^/    /'
  failures=$((failures + 1))
fi

# A program that exits 0 without running a benchmark.
rm "$work/bench/quill_bench_planted"
printf '#!/bin/sh\nexit 0\n' >"$work/bench/quill_bench_silent"
chmod +x "$work/bench/quill_bench_silent"
expect_failure no_results "quill_bench_silent wrote no benchmark results"

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "run-benchmarks: each planted failure fails the run"
printf '%s' "$shown"
