#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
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

// The line that marks a benchmark past its cap; scripts/run-benchmarks looks for it and fails.
inline constexpr std::string_view CAP_EXCEEDED = "bench cap exceeded:";

// Reports a capped figure: `figure` (what `what` says it is, e.g. "first paint / placeholder's")
// may be at most `cap`. Both go in the counters as `<key>` and `<key>_cap`. Past the cap the
// benchmark is marked failed and one line goes to standard error,
//   bench cap exceeded: <program> <what> 1.41 > cap 1.25
// which makes scripts/run-benchmarks (and so `make bench`) exit non-zero. Returns whether the
// figure is within its cap.
inline bool report_capped(benchmark::State& state, std::string_view key, std::string_view what,
                          double figure, double cap) {
  state.counters[std::string(key)] = figure;
  state.counters[std::string(key) + "_cap"] = cap;
  if (figure <= cap) return true;
  std::fprintf(stderr, "%.*s %s %.*s %.2f > cap %.2f\n", static_cast<int>(CAP_EXCEEDED.size()),
               CAP_EXCEEDED.data(), program_invocation_short_name, static_cast<int>(what.size()),
               what.data(), figure, cap);
  std::fflush(stderr);
  const std::string message = std::string(what) + " over its cap";
  state.SkipWithError(message.c_str());
  return false;
}

}  // namespace quill::test
