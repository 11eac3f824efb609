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

// Every figure a benchmark reports against its baseline or its goal goes in its counters under a
// key, with what it is made of beside it:
//   <key>            the figure (a ratio to the baseline, a difference from it, or a figure alone)
//   <key>_measured   what the program measured, and
//   <key>_baseline   the baseline measured in the same run, for a ratio or a difference;
//   <key>_goal       the figure the design aims at (a cap of the issue that asked for it);
//   <key>_floor      a measured figure at or under which the figure counts as met whatever it is.
// scripts/bench-report reads them from the run's results: a goal is printed with the distance to
// it and fails nothing; each figure's guard (bench/guards.json: within a tenth over the figure's
// median of five runs) fails `make bench` when the figure passes it, so the run is red the day
// something got worse and green while nothing did.

// A figure with a goal, `what` saying what it is (e.g. "wake-ups per second shown"). Past the
// goal one line goes to standard error,
//   bench goal: <program> <what> 1.41, goal 1.25: 0.16 past it
// and nothing fails by it alone. Returns whether the figure meets its goal.
inline bool report_goal(benchmark::State& state, std::string_view key, std::string_view what,
                        double figure, double goal) {
  state.counters[std::string(key)] = figure;
  state.counters[std::string(key) + "_goal"] = goal;
  if (figure <= goal) return true;
  std::fprintf(stderr, "bench goal: %s %.*s %.2f, goal %.2f: %.2f past it\n",
               program_invocation_short_name, static_cast<int>(what.size()), what.data(), figure,
               goal, figure - goal);
  std::fflush(stderr);
  return false;
}

namespace detail {
// A baseline that is zero, negative or not a finite number measured nothing to compare with, and
// a measured figure that is negative or not finite is no figure: either marks the benchmark
// failed, which fails `make bench`. True when both are figures.
inline bool figures(benchmark::State& state, std::string_view what, double measured,
                    double baseline) {
  if (std::isfinite(baseline) && baseline > 0 && std::isfinite(measured) && measured >= 0)
    return true;
  const std::string message = std::string(what) + ": no ratio of " + std::to_string(measured) +
                              " to a baseline of " + std::to_string(baseline);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::fflush(stderr);
  state.SkipWithError(message.c_str());
  return false;
}
}  // namespace detail

// The one place a ratio against a baseline is worked out: reports `measured / baseline` as the
// figure `key` (`what` says what it compares, e.g. "idle RSS shown"), with its goal when given.
// With a `floor` as well, a measured figure at or under it meets the goal (and passes its guard)
// whatever the ratio: readings near zero (a tenth of a per cent of a core, say) give ratios that
// say nothing; the ratio is still reported. A baseline or figure that is none fails the benchmark
// (the ratio is not reported). Returns the ratio when there is one.
inline std::optional<double> report_ratio(benchmark::State& state, std::string_view key,
                                          std::string_view what, double measured, double baseline,
                                          std::optional<double> goal = std::nullopt,
                                          std::optional<double> floor = std::nullopt) {
  if (!detail::figures(state, what, measured, baseline)) return std::nullopt;
  const double ratio = measured / baseline;
  const std::string k(key);
  state.counters[k + "_measured"] = measured;
  state.counters[k + "_baseline"] = baseline;
  if (floor) state.counters[k + "_floor"] = *floor;
  if (goal && floor && measured <= *floor && ratio > *goal) {
    state.counters[k] = ratio;
    state.counters[k + "_goal"] = *goal;
    std::fprintf(stderr, "%s: %.*s %.2f is past its goal %.2f, but %g is under its floor %g\n",
                 program_invocation_short_name, static_cast<int>(what.size()), what.data(), ratio,
                 *goal, measured, *floor);
    std::fflush(stderr);
  } else if (goal) {
    report_goal(state, key, what, ratio, *goal);
  } else {
    state.counters[k] = ratio;
  }
  return ratio;
}

// The same for a figure that counts by how much it lies over its baseline (`measured - baseline`,
// in the unit of both: "first page, ms later than the empty store's").
inline double report_difference(benchmark::State& state, std::string_view key,
                                std::string_view what, double measured, double baseline,
                                std::optional<double> goal = std::nullopt) {
  const std::string k(key);
  state.counters[k + "_measured"] = measured;
  state.counters[k + "_baseline"] = baseline;
  const double difference = measured - baseline;
  if (goal)
    report_goal(state, key, what, difference, *goal);
  else
    state.counters[k] = difference;
  return difference;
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
  report_ratio(state, "ratio", "time against the baseline", static_cast<double>(meas.count()) / n,
               static_cast<double>(base.count()) / n);
}

// The same without untimed work between iterations.
template <class Baseline, class Measured>
void ratio_against_baseline(benchmark::State& state, Baseline&& baseline, Measured&& measured) {
  ratio_against_baseline(state, std::forward<Baseline>(baseline), std::forward<Measured>(measured),
                         [] {});
}

}  // namespace quill::test
