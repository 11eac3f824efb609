// The meeting list (as kept between calls and read afresh after a change), one meeting's detail
// and adding transcript lines, on a store of 1,000 meetings with 500 lines each. Each figure is a
// ratio against a plain query over the same data measured in the same run; adding a line is also
// measured against a copy of the store without the kept-current speaker counts and search indexes.
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/notes_store.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"

namespace {

using quill::store::NotesStore;

constexpr int MEETINGS = 1000;
constexpr int LINES = 500;

struct Fixture {
  quill::test::TempDir dir;
  std::optional<NotesStore> store;
  std::int64_t middle_id = 0;

  Fixture() {
    auto opened = NotesStore::open(dir / "notes.db");
    if (!opened) throw std::runtime_error(opened.error().text());
    store.emplace(std::move(*opened));
    auto& conn = store->connection();
    (void)conn.execute_batch("BEGIN");
    quill::store::NoteOutput out;
    out.title = "Weekly";
    out.type = "meeting";
    out.summary = {"We planned the release.", "Budget is fine."};
    out.action_items = {{"Send the deck", "me", "friday", 1000}};
    for (int m = 0; m < MEETINGS; ++m) {
      auto id = store->create_note(fmt::format("Meeting {}", m), 1'700'000'000'000 + m * 60'000);
      for (int l = 0; l < LINES; ++l)
        (void)store->add_segment(
            *id, {l % 3 ? "system" : "mic", "a line of transcript with about ten words in it",
                  l * 1000, l * 1000 + 900, 0.9f});
      (void)conn.execute(
          "INSERT INTO note_outputs (note_id, summary, decisions, action_items, open_questions, "
          "highlights, generated_at) VALUES (?1, ?2, '[]', ?3, '[]', '[]', 0)",
          *id, quill::store::texts_json(out.summary),
          quill::store::action_items_json(out.action_items));
      if (m == MEETINGS / 2) middle_id = *id;
    }
    (void)conn.execute_batch("COMMIT");
    // The same file as it was before lines kept speaker counts and search indexes current.
    (void)conn.execute("VACUUM INTO ?1", (dir / "before.db").string());
    auto before = NotesStore::open(dir / "before.db");
    if (!before) throw std::runtime_error(before.error().text());
    old_store.emplace(std::move(*before));
    for (const char* t :
         {"segments_speakers_insert", "segments_speakers_delete", "segments_speakers_update",
          "segments_search_insert", "segments_search_delete", "segments_search_update",
          "notes_search_insert", "notes_search_delete", "notes_search_update",
          "note_outputs_search_insert", "note_outputs_search_update", "note_outputs_search_delete"})
      (void)old_store->connection().execute_batch(fmt::format("DROP TRIGGER {};", t));
    (void)old_store->connection().execute_batch(
        "DROP TABLE note_speakers; DROP TABLE line_search; DROP TABLE note_search; "
        "DROP TABLE search_state;");
  }
  std::optional<NotesStore> old_store;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListNotes(benchmark::State& state) {
  auto& f = fixture();
  quill::test::ratio_against_baseline(
      state,
      [&] {
        auto ids = f.store->connection().query_column<std::int64_t>(
            "SELECT id FROM notes ORDER BY started_at DESC");
        benchmark::DoNotOptimize(ids);
      },
      [&] {
        auto list = f.store->list_notes();
        benchmark::DoNotOptimize(list);
      });
}
BENCHMARK(BM_ListNotes)->Unit(benchmark::kMillisecond);

// The list after a write that leaves every listed value as it was: before each iteration an
// untimed write to the file makes the kept list stale, as a line added during a recording does.
void BM_ListNotesAfterAChange(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t n = 0;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        auto ids = f.store->connection().query_column<std::int64_t>(
            "SELECT id FROM notes ORDER BY started_at DESC");
        benchmark::DoNotOptimize(ids);
      },
      [&] {
        auto list = f.store->list_notes();
        benchmark::DoNotOptimize(list);
      },
      [&] {
        (void)f.store->connection().execute("INSERT INTO share_revokes (share_id) VALUES (?1)",
                                            fmt::format("l{}", n++));
      });
}
BENCHMARK(BM_ListNotesAfterAChange)->Unit(benchmark::kMillisecond);

// The list after one listed meeting changed: before each iteration an untimed write moves one
// meeting's duration, as finishing a recording does, so that meeting is read again.
void BM_ListNotesAfterAMeetingChanged(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t n = 0;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        auto ids = f.store->connection().query_column<std::int64_t>(
            "SELECT id FROM notes ORDER BY started_at DESC");
        benchmark::DoNotOptimize(ids);
      },
      [&] {
        auto list = f.store->list_notes();
        benchmark::DoNotOptimize(list);
      },
      [&] {
        (void)f.store->connection().execute("UPDATE notes SET duration_s = ?2 WHERE id = ?1",
                                            f.middle_id, ++n);
      });
}
BENCHMARK(BM_ListNotesAfterAMeetingChanged)->Unit(benchmark::kMillisecond);

void BM_GetNote(benchmark::State& state) {
  auto& f = fixture();
  quill::test::ratio_against_baseline(
      state,
      [&] {
        auto texts = f.store->connection().query_column<std::string>(
            "SELECT raw_text FROM segments WHERE note_id = ?1 ORDER BY start_ms", f.middle_id);
        benchmark::DoNotOptimize(texts);
      },
      [&] {
        auto note = f.store->get_note(f.middle_id);
        benchmark::DoNotOptimize(note);
      });
}
BENCHMARK(BM_GetNote)->Unit(benchmark::kMicrosecond);

void BM_AddSegment(benchmark::State& state) {
  auto& f = fixture();
  auto& conn = f.store->connection();
  std::int64_t at = 0;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        // One plain insert into a table without indexes or foreign keys.
        (void)conn.execute("INSERT INTO share_revokes (share_id) VALUES (?1)",
                           fmt::format("b{}", at));
      },
      [&] {
        auto id = f.store->add_segment(f.middle_id,
                                       {"mic", "one more line as it is heard", at, at + 500, 0.8f});
        benchmark::DoNotOptimize(id);
        ++at;
      });
}
BENCHMARK(BM_AddSegment)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Adding a line now (its speaker count and search index kept current) against adding it to the
// same store without them.
void BM_AddSegmentAgainstPlainStore(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t at = 0;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        auto id = f.old_store->add_segment(
            f.middle_id, {"mic", "one more line as it is heard", at, at + 500, 0.8f});
        benchmark::DoNotOptimize(id);
      },
      [&] {
        auto id = f.store->add_segment(f.middle_id,
                                       {"mic", "one more line as it is heard", at, at + 500, 0.8f});
        benchmark::DoNotOptimize(id);
        ++at;
      });
}
BENCHMARK(BM_AddSegmentAgainstPlainStore)->Unit(benchmark::kMicrosecond);

}  // namespace
