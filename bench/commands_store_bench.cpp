// The to-do page's list of 5,000 to-dos and a meeting's name picker, each through the command
// table (binding, the store's lock, the JSON reply) against the bare store calls under the same
// lock, measured in turn in the same run.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "shell/headless.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"

namespace {

using namespace quill;
using util::Json;

// Both benchmarks share one fixture, built on first use: a temporary notes database, filled once
// and then managed by a headless app. Baseline reads go straight to the store handle, while
// measured ones go through call(), which fills in a command call, arms it and returns the JSON
// given to its reply.
constexpr int TODOS = 5'000;
constexpr int MEETINGS = 200;

// Members are destroyed in reverse order: the app first, then the store handle, and last the
// directory holding the database.
struct Fixture {
  test::TempDir dir;
  store::StoreHandle<store::NotesStore> notes;
  std::unique_ptr<shell::HeadlessApp> app;
  std::int64_t meeting = 0;

  Fixture() {
    auto opened = store::NotesStore::open(dir / "notes.db");
    if (!opened) throw std::runtime_error(opened.error().text());
    notes = store::make_shared_store(std::move(*opened));
    notes->with([&](store::NotesStore& s) {
      for (int m = 0; m < MEETINGS; ++m) {
        // Timestamps are an hour apart (3,600,000 ms). The member is overwritten on each pass, so
        // it ends as the id of the last meeting, which the participants and to-dos below use.
        meeting = *s.create_note(fmt::format("Meeting {}", m), 1'741'132'800'000 + m * 3'600'000);
        auto line = *s.add_segment(meeting, {"system", "words", 0, 1, 1.0f});
        (void)s.set_speakers(meeting, {{line, 1}});
        (void)s.rename_speakers(meeting, {{1, fmt::format("Speaker name {}", m)}});
      }
      store::CallPeople people;
      for (int p = 0; p < 10; ++p) people.people.push_back({fmt::format("Person {}", p), false});
      (void)s.save_participants(meeting, people);
      // t % 3 is zero for 0, 3, 6 and so on, so 1,667 of the 5,000 to-dos have no meeting and
      // 3,333 belong to the last one.
      for (int t = 0; t < TODOS; ++t)
        (void)s.add_todo(t % 3 ? std::optional<std::int64_t>(meeting) : std::nullopt,
                         fmt::format("To-do number {} for the launch", t), std::nullopt,
                         std::nullopt);
    });
    shell::HeadlessBuilder builder;
    shell::Context ctx;
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    auto built = builder.build_headless(std::move(ctx));
    if (!built) throw std::runtime_error(built.error());
    app = std::move(*built);
    app->manage(notes);
  }

  Json call(std::string_view name, Json args) {
    shell::CommandCall c;
    c.name = std::string(name);
    c.args = std::move(args);
    c.window = "main";
    Json out;
    // The reply writes to a local by reference, so a command called this way has to answer before
    // arm returns.
    c.reply = shell::Reply([&out](bool, Json value) { out = std::move(value); });
    commands::find_command(name)->arm(*app, c);
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListTodos(benchmark::State& state) {
  auto& f = fixture();
  test::ratio_against_baseline(
      state,
      [&] {
        auto items = f.notes->with([](store::NotesStore& s) { return s.todos(); });
        benchmark::DoNotOptimize(items->size());
      },
      [&] { benchmark::DoNotOptimize(f.call("list_todos", Json::object()).size()); });
  state.counters["todos"] = TODOS;
}
BENCHMARK(BM_ListTodos)->Unit(benchmark::kMillisecond);

void BM_GetParticipants(benchmark::State& state) {
  auto& f = fixture();
  test::ratio_against_baseline(
      state,
      [&] {
        // One with() covers both reads, so the baseline takes the lock once for the pair.
        f.notes->with([&](store::NotesStore& s) {
          benchmark::DoNotOptimize(s.participants(f.meeting)->size());
          benchmark::DoNotOptimize(s.speaker_names()->size());
        });
      },
      [&] {
        benchmark::DoNotOptimize(f.call("get_participants", {{"noteId", f.meeting}}).size());
      });
}
BENCHMARK(BM_GetParticipants)->Unit(benchmark::kMicrosecond);

}  // namespace
