// Acceptance of cleaned lines over a three-hour meeting's pending lines (every line cleaned at
// once), against ICU lower-casing of the same raw and cleaned texts in the same run.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ai/notes_cleanup.h"
#include "support/bench_ratio.h"
#include "util/text.h"

namespace {

using quill::ai::notes_cleanup::CleanedLine;
using quill::ai::notes_cleanup::PendingLine;

// About one line every 6 s for three hours, both streams taking turns.
struct Meeting {
  // The two lists run in parallel: the entry at one index in pending is the raw form of the entry
  // at the same index in cleaned.
  std::vector<PendingLine> pending;
  std::vector<CleanedLine> cleaned;
};

Meeting three_hours() {
  static const std::vector<std::string> raw = {
      "so um we looked at the numbers for the launch and i think we're fine",
      "yeah the budget for q3 is tight but we can move some of it to marketing",
      "can we meet on fryday to go over the the slides before the review",
      "i'll send the deck tonight and uh ping ana about the pricing page",
      "right so the main risk is the migration script it still fails on large files",
  };
  static const std::vector<std::string> clean = {
      "So we looked at the numbers for the launch, and I think we're fine.",
      "Yeah, the budget for Q3 is tight, but we can move some of it to marketing.",
      "Can we meet on Friday to go over the slides before the review?",
      "I'll send the deck tonight and ping Ana about the pricing page.",
      "Right, so the main risk is the migration script — it still fails on large files.",
  };
  Meeting m;
  // One line every 6 s gives 1800 * 6 s = 10,800 s, which is three hours.
  for (std::int64_t i = 0; i < 1800; ++i) {
    const auto k = std::size_t(i) % raw.size();
    // The number i + 1 goes into both entries and ties a cleaned line to its pending one. For i =
    // 2 that is number 3, a "mic" line from 12,000 to 17,500 ms.
    m.pending.push_back(
        {i % 2 ? "system" : "mic", raw[k], std::nullopt, i + 1, i * 6000, i * 6000 + 5500, 1});
    m.cleaned.push_back({i + 1, clean[k]});
  }
  return m;
}

void BM_AcceptCleanedThreeHours(benchmark::State& state) {
  const Meeting m = three_hours();
  // Both sides add their result sizes here, and the total is consumed after the runs, so the
  // compiler can't drop the work as unused.
  std::size_t sink = 0;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        for (const auto& p : m.pending) sink += quill::util::to_lower(p.text).size();
        for (const auto& c : m.cleaned) sink += quill::util::to_lower(c.text).size();
      },
      [&] { sink += quill::ai::notes_cleanup::accept_cleaned(m.pending, m.cleaned).size(); });
  benchmark::DoNotOptimize(sink);
  state.counters["lines"] = double(m.pending.size());
}
BENCHMARK(BM_AcceptCleanedThreeHours)->Unit(benchmark::kMillisecond);

}  // namespace
