#pragma once

#include <chrono>
#include <utility>

#include <benchmark/benchmark.h>

namespace quill::test {

// Times `baseline` and `measured` alternately in every iteration and reports both and their
// ratio, so a benchmark's figure is relative to a baseline measured in the same run on the same
// machine. The benchmark's own time is the sum of both; `between` runs untimed before each
// iteration (to put state back).
template <class Baseline, class Measured, class Between>
void ratio_against_baseline(benchmark::State& state, Baseline&& baseline, Measured&& measured,
                            Between&& between) {
  using clock = std::chrono::steady_clock;
  std::chrono::nanoseconds base{0}, meas{0};
  for (auto _ : state) {
    between();
    auto t0 = clock::now();
    baseline();
    auto t1 = clock::now();
    measured();
    auto t2 = clock::now();
    base += t1 - t0;
    meas += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["baseline_ns"] = static_cast<double>(base.count()) / n;
  state.counters["measured_ns"] = static_cast<double>(meas.count()) / n;
  state.counters["ratio"] =
      base.count() > 0 ? static_cast<double>(meas.count()) / static_cast<double>(base.count()) : 0;
}

// The same without untimed work between iterations.
template <class Baseline, class Measured>
void ratio_against_baseline(benchmark::State& state, Baseline&& baseline, Measured&& measured) {
  ratio_against_baseline(state, std::forward<Baseline>(baseline), std::forward<Measured>(measured),
                         [] {});
}

}  // namespace quill::test
