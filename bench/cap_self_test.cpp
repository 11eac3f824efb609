// A benchmark with one capped figure, taken from QUILL_CAP_FIGURE (default 0.5) and capped at 1:
// scripts/run_benchmarks_test.sh runs it through scripts/run-benchmarks to show that a benchmark
// past its cap fails `make bench`, and one within it does not.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "support/bench_ratio.h"

namespace {

void BM_PlantedFigure(benchmark::State& state) {
  const char* text = std::getenv("QUILL_CAP_FIGURE");
  const double figure = text ? std::strtod(text, nullptr) : 0.5;
  for (auto _ : state) benchmark::DoNotOptimize(figure);
  quill::test::report_capped(state, "planted", "planted figure", figure, 1.0);
}
BENCHMARK(BM_PlantedFigure)->Iterations(1);

}  // namespace
