// Cost of formatting a performance line against a plain fmt::format of the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/bench_ratio.h"
#include "util/perf_line.h"

namespace {
using quill::perf::Duration;

void BM_PerfLineFormat(benchmark::State& state) {
  const std::vector<quill::perf::Field> fields = {
      {"post", Duration(812'460'000)}, {"save", Duration(3'010'000)}, {"n", std::uint64_t{42}}};
  quill::test::ratio_against_baseline(
      state,
      [] {
        benchmark::DoNotOptimize(
            fmt::format("perf: {} post={:.1f} save={:.1f} n={}", "answer_live", 812.46, 3.01, 42));
      },
      [&] { benchmark::DoNotOptimize(quill::perf::format_line("answer_live", fields)); });
}
BENCHMARK(BM_PerfLineFormat);

}  // namespace
