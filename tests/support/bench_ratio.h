#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace quill::test {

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

// The one place a ratio against a baseline is worked out: reports `measured / baseline` as the
// counter `key` (`what` says what it compares, e.g. "idle RSS shown") and, given a `cap`, caps it
// as report_capped does. With a `floor` as well, a measured figure at or under it passes whatever
// the ratio: readings near zero (a tenth of a per cent of a core, say) give ratios that say
// nothing; the ratio is still reported, and the floor beside it as `<key>_floor`. A baseline that
// is zero, negative or not a finite number measured nothing to compare with, and a measured
// figure that is negative or not finite is no figure: either marks the benchmark failed (the
// ratio is not reported), which fails `make bench`. Returns the ratio when there is one (past
// its cap too).
inline std::optional<double> report_ratio(benchmark::State& state, std::string_view key,
                                          std::string_view what, double measured, double baseline,
                                          std::optional<double> cap = std::nullopt,
                                          std::optional<double> floor = std::nullopt) {
  if (!(std::isfinite(baseline) && baseline > 0) || !(std::isfinite(measured) && measured >= 0)) {
    const std::string message = std::string(what) + ": no ratio of " + std::to_string(measured) +
                                " to a baseline of " + std::to_string(baseline);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::fflush(stderr);
    state.SkipWithError(message.c_str());
    return std::nullopt;
  }
  const double ratio = measured / baseline;
  if (floor) state.counters[std::string(key) + "_floor"] = *floor;
  if (cap && floor && measured <= *floor && ratio > *cap) {
    state.counters[std::string(key)] = ratio;
    state.counters[std::string(key) + "_cap"] = *cap;
    std::fprintf(stderr, "%s: %.*s %.2f is past its cap %.2f, but %g is under its floor %g\n",
                 program_invocation_short_name, static_cast<int>(what.size()), what.data(), ratio,
                 *cap, measured, *floor);
    std::fflush(stderr);
  } else if (cap) {
    report_capped(state, key, what, ratio, *cap);
  } else {
    state.counters[std::string(key)] = ratio;
  }
  return ratio;
}

// Which side of the timed pair goes first in each iteration.
enum class Turns {
  // The baseline, then the measured side, every time.
  baseline_first,
  // In the order baseline-measured, measured-baseline, measured-baseline, baseline-measured (ABBA,
  // repeated), so that neither side is always the second of a pair, which runs on what the first
  // left warm and comes out a few per cent faster. Also reports the median of the pairs' ratios
  // (`median_ratio`), which a slow moment of a busy machine moves less than the totals.
  abba,
};

// Whether the baseline is timed first in the pair numbered `i` (from 0) under `turns`.
inline bool baseline_goes_first(Turns turns, std::size_t i) {
  const std::size_t turn = i % 4;
  return turns == Turns::baseline_first || turn == 0 || turn == 3;
}

// The median of `values`, which must not be empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Times `baseline` and `measured` in every iteration and reports both and their ratio, so a
// benchmark's figure is relative to a baseline measured in the same run on the same machine. The
// benchmark's own time is the sum of both; `between` runs untimed before each iteration (to put
// state back).
template <class Baseline, class Measured, class Between>
void ratio_against_baseline(benchmark::State& state, Baseline&& baseline, Measured&& measured,
                            Between&& between, Turns turns = Turns::baseline_first) {
  using clock = std::chrono::steady_clock;
  std::chrono::nanoseconds base{0}, meas{0};
  auto timed = [](auto& fn) {
    const auto t0 = clock::now();
    fn();
    return clock::now() - t0;
  };
  std::size_t i = 0;
  std::vector<double> pairs;
  for (auto _ : state) {
    between();
    std::chrono::nanoseconds b{0}, m{0};
    if (baseline_goes_first(turns, i++)) {
      b = timed(baseline);
      m = timed(measured);
    } else {
      m = timed(measured);
      b = timed(baseline);
    }
    base += b;
    meas += m;
    if (turns == Turns::abba && b.count() > 0)
      pairs.push_back(static_cast<double>(m.count()) / static_cast<double>(b.count()));
  }
  if (state.error_occurred()) return;  // failed already, with its own reason
  const double n = static_cast<double>(state.iterations());
  state.counters["baseline_ns"] = static_cast<double>(base.count()) / n;
  state.counters["measured_ns"] = static_cast<double>(meas.count()) / n;
  if (!pairs.empty()) state.counters["median_ratio"] = median(std::move(pairs));
  report_ratio(state, "ratio", "time against the baseline", static_cast<double>(meas.count()),
               static_cast<double>(base.count()));
}

// The same without untimed work between iterations.
template <class Baseline, class Measured>
void ratio_against_baseline(benchmark::State& state, Baseline&& baseline, Measured&& measured) {
  ratio_against_baseline(state, std::forward<Baseline>(baseline), std::forward<Measured>(measured),
                         [] {});
}

}  // namespace quill::test
