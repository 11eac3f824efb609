// The dictation page's two reads on a history file of 100,000 dictations over three years: the
// statistics (three queries on the per-day totals) and the first page of the list, plain and
// searched, each against the bare SQL it runs, measured in turn in the same run.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/history_commands.h"
#include "store/history.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"

namespace {

using namespace quill;

constexpr std::int64_t COUNT = 100'000;
constexpr std::int64_t DAY = 86'400'000;
constexpr std::int64_t NOW = 1'773'140'400'000;  // 2026-03-10 11:00 UTC
constexpr std::int64_t SPAN = 3 * 365 * DAY;
constexpr std::uint32_t PAGE = 50;

struct Fixture {
  test::TempDir dir;
  history::History history;

  Fixture() : history(std::move(*history::History::open(dir / "history.db"))) {
    auto& c = history.connection();
    const std::string day =
        "CAST(strftime('%s', at / 1000, 'unixepoch', 'localtime') AS INTEGER) / 86400";
    auto r = c.execute_batch(fmt::format(
        "BEGIN;\n"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {count} - 1)\n"
        "INSERT INTO dictations (at, text, app_name, bundle_id, words, speaking_ms)\n"
        "SELECT {start} + i * {step}, 'dictation ' || i || CASE i % 7 WHEN 0 THEN ' about the "
        "Quarterly Deck' ELSE ' about lunch and the week ahead' END, 'Slack', "
        "'com.tinyspeck.slack',"
        " 9, 3500 FROM n;\n"
        "INSERT INTO daily (day, words, speaking_ms, dictations)\n"
        "SELECT {day}, SUM(words), SUM(speaking_ms), COUNT(*) FROM dictations GROUP BY 1;\n"
        "COMMIT;",
        fmt::arg("count", COUNT), fmt::arg("start", NOW - SPAN), fmt::arg("step", SPAN / COUNT),
        fmt::arg("day", day)));
    if (!r) throw std::runtime_error(r.error().text());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Steps through every row of `sql`, reading each column (integers, and texts where `texts`
// marks them).
void bare(store::Connection& c, const std::string& sql, std::vector<bool> texts, auto... args) {
  auto stmt = c.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().text());
  (void)stmt->bind_all(args...);
  while (auto row = stmt->step()) {
    if (!*row) break;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i < static_cast<int>(texts.size()) && texts[i])
        benchmark::DoNotOptimize(stmt->opt_text(i));
      else
        benchmark::DoNotOptimize(stmt->opt_int64(i));
    }
  }
}

void BM_DictationStats(benchmark::State& state) {
  auto& c = fixture().history.connection();
  test::ratio_against_baseline(
      state,
      [&] {
        bare(c, "SELECT COALESCE(SUM(words), 0), COALESCE(SUM(speaking_ms), 0) FROM daily", {});
        bare(c,
             "SELECT CAST(strftime('%s', ?1 / 1000, 'unixepoch', 'localtime') AS INTEGER) / 86400",
             {}, NOW);
        bare(c, "SELECT day FROM daily", {});
      },
      [&] { benchmark::DoNotOptimize(commands::dictation_stats(c, NOW)); });
  state.counters["days"] = 3 * 365;
}
BENCHMARK(BM_DictationStats);

void list_page(benchmark::State& state, const std::string& search) {
  auto& f = fixture();
  auto& c = f.history.connection();
  test::ratio_against_baseline(
      state,
      [&] {
        bare(c,
             "SELECT id, at, text, app_name, words, heard FROM dictations\n"
             "WHERE instr(lower(text), lower(?3)) > 0\n"
             "ORDER BY at DESC, id DESC LIMIT ?1 OFFSET ?2",
             {false, false, true, true, false, true}, std::int64_t{PAGE}, std::int64_t{0}, search);
      },
      [&] {
        // What the command answers: the entries as the JSON the interface gets.
        auto list = f.history.list(search, 0, PAGE);
        util::Json out = util::Json::array();
        for (const auto& e : *list) out.push_back(e.to_json());
        benchmark::DoNotOptimize(out.dump());
      });
}

void BM_HistoryFirstPage(benchmark::State& state) { list_page(state, ""); }
BENCHMARK(BM_HistoryFirstPage);

void BM_HistorySearchFirstPage(benchmark::State& state) { list_page(state, "quarterly deck"); }
BENCHMARK(BM_HistorySearchFirstPage);

}  // namespace
