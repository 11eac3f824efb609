// A benchmark program whose outcome its environment plants, for scripts/run_benchmarks_test.sh,
// which runs it through scripts/run-benchmarks (with guards of its own) to show what fails
// `make bench` and what does not:
//   QUILL_CAP_FIGURE     a figure with the goal 1 (default 0.5, within it);
//   QUILL_CAP_BASELINE   the baseline of a ratio (default 2; "0" measured nothing);
//   QUILL_BENCH_ERROR    when set, a benchmark that errors out with this text (as one whose
//                        program never showed does);
//   QUILL_FLOOR_MEASURED a figure (default 0.3) against a baseline of 0.1, its ratio's goal 1.5
//                        with a floor of 0.5: under the floor it passes whatever the ratio.
// The program itself exits 0 whatever happens, as Google Benchmark's own main does.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "support/bench_ratio.h"

namespace {

double planted(const char* name, double otherwise) {
  const char* text = std::getenv(name);
  return text ? std::strtod(text, nullptr) : otherwise;
}

void BM_PlantedFigure(benchmark::State& state) {
  double figure = planted("QUILL_CAP_FIGURE", 0.5);
  for (auto _ : state) benchmark::DoNotOptimize(figure);
  quill::test::report_goal(state, "planted", "planted figure", figure, 1.0);
}
BENCHMARK(BM_PlantedFigure)->Iterations(1);

void BM_PlantedRatio(benchmark::State& state) {
  double baseline = planted("QUILL_CAP_BASELINE", 2.0);
  for (auto _ : state) benchmark::DoNotOptimize(baseline);
  quill::test::report_ratio(state, "planted_ratio", "planted ratio", 1.0, baseline);
}
BENCHMARK(BM_PlantedRatio)->Iterations(1);

void BM_PlantedFloor(benchmark::State& state) {
  double measured = planted("QUILL_FLOOR_MEASURED", 0.3);
  for (auto _ : state) benchmark::DoNotOptimize(measured);
  quill::test::report_ratio(state, "planted_near_zero", "planted ratio near zero", measured, 0.1,
                            1.5, 0.5);
}
BENCHMARK(BM_PlantedFloor)->Iterations(1);

void BM_PlantedError(benchmark::State& state) {
  const char* error = std::getenv("QUILL_BENCH_ERROR");
  for (auto _ : state) {
    if (error) return state.SkipWithError(error);
  }
}
BENCHMARK(BM_PlantedError)->Iterations(1);

}  // namespace
