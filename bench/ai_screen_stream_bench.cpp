// The screen stream's line reader on a long newline-delimited reply fed in odd-sized chunks (as a
// connection hands it over), against a plain newline split of the same bytes held whole.
#include <benchmark/benchmark.h>

#include "ai/answers.h"
#include "support/bench_ratio.h"
#include "util/json.h"

namespace {

using namespace quill;
using util::Json;

// About 2,000 text items, a reset and a done item: a long written answer.
std::string long_stream() {
  std::string out;
  for (int i = 0; i < 2'000; ++i) {
    out +=
        util::to_compact(Json{{"text", "a piece of the answer number " + std::to_string(i) + " "}});
    out += i % 3 == 0 ? "\r\n" : "\n";
  }
  out += util::to_compact(Json{{"reset", true}}) + "\n";
  out += util::to_compact(Json{
             {"done", Json{{"problem", "What is shown"}, {"formattedAnswer", "The answer."}}}}) +
         "\n";
  return out;
}

void BM_ScreenStreamLines(benchmark::State& state) {
  const std::string bytes = long_stream();
  // Chunk sizes that never line up with the lines.
  constexpr std::size_t SIZES[] = {1, 7, 61, 997, 4'093, 13, 16'381};
  std::size_t baseline_lines = 0, measured_lines = 0;
  test::ratio_against_baseline(
      state,
      [&] {
        std::string_view rest = bytes;
        std::size_t n = 0;
        for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
          benchmark::DoNotOptimize(rest.substr(0, nl + 1));
          rest.remove_prefix(nl + 1);
          ++n;
        }
        baseline_lines = n;
      },
      [&] {
        ai::answers::LineSplitter splitter(4u << 20);
        std::size_t n = 0;
        std::size_t at = 0, k = 0;
        while (at < bytes.size()) {
          const std::size_t size = std::min(SIZES[k++ % std::size(SIZES)], bytes.size() - at);
          splitter.feed(std::string_view(bytes).substr(at, size), [&n](std::string_view line) {
            benchmark::DoNotOptimize(line);
            ++n;
            return true;
          });
          at += size;
        }
        measured_lines = n;
      });
  if (baseline_lines != measured_lines) state.SkipWithError("the two readers found other lines");
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["lines"] = static_cast<double>(measured_lines);
}
BENCHMARK(BM_ScreenStreamLines);

}  // namespace
