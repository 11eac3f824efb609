#!/usr/bin/env bash
# scripts/run-benchmarks over a planted build folder whose one benchmark program plants its
# outcome (bench/cap_self_test.cpp), judged by guards of its own: a figure past its guard, a
# figure without a guard, a guard whose figure is missing, a benchmark that errors out, a ratio
# whose baseline measured zero, a ratio past its guard above its floor and a program that runs no
# benchmark at all each make the runner exit non-zero (though the program itself exits 0); a
# clean run passes, a figure past its goal but within its guard and a ratio past its guard under
# its floor included, and writes the table with the run's cores and load. The interface's benches
# count by their median times.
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
figure=quill_bench_planted/BM_PlantedFigure/iterations:1/planted
ratio=quill_bench_planted/BM_PlantedRatio/iterations:1/planted_ratio
floor=quill_bench_planted/BM_PlantedFloor/iterations:1/planted_near_zero
# guards <name=guard>...: the guards file of the planted figures.
guards() {
  python3 -c '
import json, sys
print(json.dumps({k: {"guard": float(v), "best": float(v), "what": "planted"} for k, v in (a.split("=") for a in sys.argv[1:])}))' "$@" >"$work/guards.json"
}
all_guards() { guards "$figure=1.2" "$ratio=0.6" "$floor=4"; }
run() { BENCH_GUARDS="$work/guards.json" bash "$here/run-benchmarks" "$work" --doc "$work/benchmarks.md"; }

# expect_failure <case> <what the summary must name> <variable=value>...
expect_failure() {
  local name=$1 want=$2
  shift 2
  local out status
  out=$(env "$@" BENCH_GUARDS="$work/guards.json" bash "$here/run-benchmarks" "$work" 2>&1)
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

all_guards
expect_failure past_its_guard "bench guard exceeded: $figure 1.50 > guard 1.20" QUILL_CAP_FIGURE=1.5
expect_failure errored_out "quill_bench_planted BM_PlantedError/iterations:1: Quill never showed" \
  QUILL_BENCH_ERROR="Quill never showed"
expect_failure zero_baseline "planted ratio: no ratio of 1.000000 to a baseline of 0.000000" \
  QUILL_CAP_BASELINE=0
expect_failure nan_baseline "planted ratio: no ratio" QUILL_CAP_BASELINE=nan
expect_failure above_its_floor "bench guard exceeded: $floor 6.00x > guard 4.00x" \
  QUILL_FLOOR_MEASURED=0.6
guards "$figure=1.2" "$floor=4"
expect_failure without_a_guard "$ratio: no guard"
all_guards
guards "$figure=1.2" "$ratio=0.6" "$floor=4" "quill_bench_planted/BM_Gone/iterations:1/ratio=2"
expect_failure guard_without_figure \
  "quill_bench_planted/BM_Gone/iterations:1/ratio: guarded, but the run has no such figure"

# A clean run: a figure past its goal (1) within its guard (1.2), a real baseline, no error, a
# ratio past its guard under its floor. The table has every figure, the cores and the load.
all_guards
out_ok=$(QUILL_CAP_FIGURE=1.1 run 2>&1)
if [ $? -ne 0 ]; then
  echo "FAIL: a clean run failed the runner"
  echo "$out_ok" | sed 's/^/    /'
  failures=$((failures + 1))
else
  for want in "$figure: 1.10, goal 1.00: 0.10 past it; guard 1.20: within" \
    "$floor: 3.00x, goal 1.50x: met; guard 4.00x: within (under its floor 0.5)" \
    "bench goal: quill_bench_planted planted figure 1.10, goal 1.00: 0.10 past it"; do
    grep -qF -- "$want" <<<"$out_ok" && continue
    echo "FAIL: a clean run does not say '$want'"
    echo "$out_ok" | sed 's/^/    /'
    failures=$((failures + 1))
  done
  for want in "| planted BM_PlantedRatio/iterations:1 | planted | 1 | 2 | 0.50x |  | 0.60x |" \
    "| planted BM_PlantedFigure/iterations:1 | planted |  |  | 1.10 | 1.00 (not met) | 1.20 |" \
    "cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')); the run pinned to cores all; load average"; do
    grep -qF -- "$want" "$work/benchmarks.md" && continue
    echo "FAIL: the table has no '$want'"
    sed 's/^/    /' "$work/benchmarks.md"
    failures=$((failures + 1))
  done
fi

# Guards set from five runs sit within a tenth over the median (at least 3 %), so a regression of
# a tenth fails; a figure whose runs spread further is a figure only and fails nothing; fewer than
# five runs set no guards.
for i in 1 2 3 4 5; do
  value=$(( 100 + i - 1 ))
  noisy=$([ $i -eq 5 ] && echo 0.9 || echo 0.5)
  QUILL_CAP_FIGURE=1.$(printf '%02d' $((value - 100))) QUILL_FLOOR_MEASURED=$noisy \
    BENCH_RESULTS="$work/runs/$i" run >/dev/null 2>&1
done
all_guards
python3 "$here/bench-report" --set-guards --guards "$work/guards.json" "$work"/runs/{1,2,3,4} \
  >/dev/null 2>&1 && { echo "FAIL: guards were set from four runs"; failures=$((failures + 1)); }
python3 "$here/bench-report" --set-guards --guards "$work/guards.json" "$work"/runs/* >/dev/null
read -r set_guard set_only <<<"$(python3 -c '
import json, sys
g = json.load(open(sys.argv[1]))
print(g[sys.argv[2]]["guard"], g[sys.argv[3]].get("figure_only", False))' \
  "$work/guards.json" "$figure" "$floor")"
if [ "$set_guard" != "1.0506" ] || [ "$set_only" != "True" ]; then
  echo "FAIL: guards from five runs: $figure $set_guard (want 1.0506), $floor figure only $set_only"
  failures=$((failures + 1))
fi
expect_failure a_tenth_worse "bench guard exceeded: $figure 1.12 > guard 1.05" QUILL_CAP_FIGURE=1.122
out_noisy=$(QUILL_CAP_FIGURE=1.02 QUILL_FLOOR_MEASURED=3 run 2>&1)
if [ $? -ne 0 ] || ! grep -qF "$floor: 30.00x, goal 1.50x: 28.50 past it; figure only (its 5 runs went" <<<"$out_noisy"; then
  echo "FAIL: a figure only past its guard failed the run or was not named as one"
  echo "$out_noisy" | sed 's/^/    /'
  failures=$((failures + 1))
fi

# BENCH_ONLY runs the programs it names and judges them by their own guards alone.
all_guards
ln -s "$program" "$work/bench/quill_bench_other"
python3 - "$work/guards.json" <<'PLANT'
import json, sys
g = json.load(open(sys.argv[1]))
g.update({k.replace("quill_bench_planted", "quill_bench_other"): v for k, v in g.items()})
json.dump(g, open(sys.argv[1], "w"))
PLANT
out_only=$(QUILL_CAP_FIGURE=1.1 BENCH_ONLY=planted BENCH_GUARDS="$work/guards.json" \
  bash "$here/run-benchmarks" "$work" 2>&1)
if [ $? -ne 0 ] || grep -q '== quill_bench_other\|== ui bench' <<<"$out_only"; then
  echo "FAIL: BENCH_ONLY=planted failed or ran another program"
  echo "$out_only" | sed 's/^/    /'
  failures=$((failures + 1))
fi
expect_failure only_past_its_guard "bench guard exceeded: $figure 1.50 > guard 1.20" \
  QUILL_CAP_FIGURE=1.5 BENCH_ONLY=planted
rm "$work/bench/quill_bench_other"

# The interface's benches are judged by their median times: a pause that lands in a few rounds
# moves a mean, not them.
mkdir -p "$work/ui-run"
python3 - "$work/ui-run/ui.json" <<'UI'
import json, sys
json.dump({"files": [{"filepath": "/ui/bench/tab.bench.ts", "groups": [{"fullName": "bench/tab.bench.ts > the tab", "benchmarks": [
    {"name": "baseline: open a short one", "mean": 4.0, "median": 1.0},
    {"name": "open a long one", "mean": 4.0, "median": 2.0}]}]}]}, open(sys.argv[1], "w"))
UI
echo '{"ui/tab.bench.ts/the tab/open a long one": {"guard": 1.5}}' >"$work/ui-guards.json"
out_ui=$(python3 "$here/bench-report" --guards "$work/ui-guards.json" "$work/ui-run" 2>&1)
if [ $? -eq 0 ] || ! grep -qF "ui/tab.bench.ts/the tab/open a long one 2.00x > guard 1.50x" <<<"$out_ui"; then
  echo "FAIL: an interface bench twice its baseline's median time passed its guard"
  echo "$out_ui" | sed 's/^/    /'
  failures=$((failures + 1))
fi

# A program that exits 0 without running a benchmark.
rm "$work/bench/quill_bench_planted"
printf '#!/bin/sh\nexit 0\n' >"$work/bench/quill_bench_silent"
chmod +x "$work/bench/quill_bench_silent"
guards
expect_failure no_results "quill_bench_silent wrote no benchmark results"

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "run-benchmarks: each planted failure fails the run"
printf '%s' "$shown"
