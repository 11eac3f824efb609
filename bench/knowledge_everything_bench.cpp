// Search across everything (search_everything) over a store of 10,000 meetings
// (support/meetings_store.h: 20 lines each, notes on every tenth, their to-dos), each figure a
// ratio against the bare SQL that reads the same rows with SQLite's own ASCII lower(), on the
// same connection, in turns:
//   found      a query the newest meetings and to-dos hold: the store stops at the page
//   not found  a query nothing holds: every meeting's title and summary and every to-do are read,
//              which is the search's worst case
// The knowledge base and the dictation history are empty, so the figures are the meeting store's.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "knowledge/kb.h"
#include "knowledge/search_commands.h"
#include "store/history.h"
#include "support/bench_ratio.h"
#include "support/meetings_store.h"
#include "support/temp_dir.h"

namespace {

namespace kn = quill::knowledge;
namespace st = quill::store;

struct Stores {
  quill::test::TempDir dir;
  st::StoreHandle<st::NotesStore> notes;
  kn::KbHandle kb;
  quill::history::HistoryHandle history;

  Stores() {
    const auto path = dir.path() / "notes.db";
    if (!quill::test::write_meetings_store(path, 10'000).empty()) std::abort();
    auto n = st::NotesStore::open(path);
    auto k = kn::Kb::open((dir.path() / "knowledge.db").string());
    auto h = quill::history::History::open(dir.path() / "history.db");
    if (!n || !k || !h) std::abort();
    notes = st::make_shared_store(std::move(*n));
    kb = st::make_shared_store(std::move(*k));
    history = st::make_shared_store(std::move(*h));
  }
};

Stores& stores() {
  static Stores s;
  return s;
}

// The bare reads: the newest five meetings whose title or summary holds the text, then the first
// five to-dos whose text, notes or meeting's title do.
void bare(st::Connection& c, const std::string& lower) {
  auto meetings = c.query_column<std::int64_t>(
      "SELECT n.id FROM notes n LEFT JOIN note_outputs o ON o.note_id = n.id "
      "WHERE instr(lower(n.title), ?1) > 0 OR instr(lower(o.summary), ?1) > 0 "
      "ORDER BY n.started_at DESC, n.id DESC LIMIT 6",
      lower);
  auto todos = c.query_column<std::int64_t>(
      "SELECT t.id FROM todos t LEFT JOIN notes n ON n.id = t.note_id "
      "WHERE t.status != 'deleted' AND (instr(lower(t.text), ?1) > 0 OR "
      "instr(lower(t.notes), ?1) > 0 OR instr(lower(n.title), ?1) > 0) "
      "ORDER BY t.position, t.id LIMIT 6",
      lower);
  if (!meetings || !todos) std::abort();
  benchmark::DoNotOptimize(meetings);
  benchmark::DoNotOptimize(todos);
}

void search(benchmark::State& state, const std::string& query, std::size_t meetings) {
  auto& s = stores();
  quill::test::ratio_against_baseline(
      state, [&] { s.notes->with([&](st::NotesStore& n) { bare(n.connection(), query); }); },
      [&] {
        auto out = kn::search_everything(s.kb, s.notes, s.history, query);
        if (!out || (*out)["meetings"].size() != meetings) std::abort();
        benchmark::DoNotOptimize(out);
      },
      [] {}, quill::test::Turns::abba);
}

void BM_EverythingFound10k(benchmark::State& state) { search(state, "budget", 5); }
BENCHMARK(BM_EverythingFound10k)->Unit(benchmark::kMillisecond);

void BM_EverythingNotFound10k(benchmark::State& state) { search(state, "zebra", 0); }
BENCHMARK(BM_EverythingNotFound10k)->Unit(benchmark::kMillisecond);

}  // namespace
