#include <fstream>

#include <gtest/gtest.h>

#include "capture/commands.h"
#include "capture/test_world.h"
#include "store/newer_file_fixture.h"
#include "support/audio_fixtures.h"
#include "support/small_disk.h"

namespace quill::notes {
namespace {

using testing::eventually;
using testing::Json;
using testing::Rig;
using testing::tone;

void add_line(Rig& rig, std::int64_t id, const std::string& text, std::int64_t at = 1'000,
              const std::string& stream = "mic") {
  rig.store->with([&](store::NotesStore& s) {
    return s.add_segment(id, {stream, text, at, at + 500, 1.0f});
  });
}

bool has_metric(Rig& rig, std::string_view name) {
  for (const auto& j : rig.metric_names())
    if (j.find(std::string("\"") + std::string(name) + "\"") != std::string::npos) return true;
  return false;
}

template <class T>
bool cleanup_got(Rig& rig, std::int64_t id) {
  for (auto& m : rig.cleanup_msgs())
    if (auto* v = std::get_if<T>(&m); v && v->note_id == id) return true;
  return false;
}

TEST(Finisher, NormalEndingStampsTheNote) {
  Rig rig;
  auto id = rig.start();
  ASSERT_TRUE(id);
  const auto file = rig.c.rec->audio_slot->writer->path();
  add_line(rig, *id, "one two three four five six seven eight nine ten");
  rig.clock.advance(std::chrono::seconds(12));
  rig.send(msg::Pause{});
  rig.clock.advance(std::chrono::seconds(30));  // paused time is not counted
  ASSERT_EQ(rig.stop(), *id);
  ASSERT_TRUE(rig.app->wait_for("note-finished"));
  EXPECT_TRUE(rig.finished(*id));
  auto note = rig.note(*id);
  EXPECT_EQ(note->summary.status, "ready");
  EXPECT_EQ(note->summary.duration_s, 12);
  EXPECT_TRUE(cleanup_got<cleanup::Stop>(rig, *id));
  EXPECT_TRUE(has_metric(rig, "note_recorded"));
  EXPECT_TRUE(has_metric(rig, "notes_recording"));
  EXPECT_FALSE(has_metric(rig, "notes_stream"));  // nothing was transcribed
  EXPECT_EQ(rig.trays.back().first, TrayState::Idle);
  EXPECT_EQ(test::run_program({"opusinfo", file.string()}), 0);
  EXPECT_FALSE(rig.has_sink());  // the system-audio thread was told to stop
}

struct ShortCase {
  const char* name;
  std::int64_t seconds;
  std::string words;
  bool thoughts;
  bool too_short;
};

class ShortNotes : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortNotes, AreOfferedForFiveSeconds) {
  const auto& p = GetParam();
  Rig rig;
  auto id = rig.start();
  ASSERT_TRUE(id);
  add_line(rig, *id, p.words);
  if (p.thoughts)
    rig.store->with([&](store::NotesStore& s) { return s.set_thoughts(*id, "mine"); });
  rig.clock.advance(std::chrono::seconds(p.seconds) - std::chrono::milliseconds(1));
  ASSERT_TRUE(rig.stop());
  if (!p.too_short) {
    ASSERT_TRUE(rig.app->wait_for("note-finished"));
    EXPECT_TRUE(rig.note(*id));
    return;
  }
  ASSERT_TRUE(rig.app->wait_for("note-too-short"));
  EXPECT_TRUE(BUSY.contains(*id));
  EXPECT_TRUE(cleanup_got<cleanup::Discard>(rig, *id));
  keep_short_note(*id + 1000);  // another note: nothing
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  rig.clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(rig.app->wait_for("note-discarded"));
  EXPECT_TRUE(rig.finished(*id));
  EXPECT_FALSE(rig.note(*id));
  EXPECT_TRUE(std::filesystem::is_empty(rig.dir / "audio"));
  EXPECT_TRUE(rig.app->events("note-finished").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortNotes,
    ::testing::Values(ShortCase{"nine_words", 20, "a b c d e f g h i", false, true},
                      ShortCase{"ten_words", 20, "a b c d e f g h i j", false, false},
                      ShortCase{"twenty_seconds", 21, "a b", false, false},
                      ShortCase{"typed_notes", 10, "a b", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Finisher, AKeptShortNoteGetsItsNotesAfterTheSpeakerPasses) {
  Rig rig;
  auto id = rig.start();
  ASSERT_TRUE(id);
  ASSERT_TRUE(rig.stop());
  ASSERT_TRUE(rig.app->wait_for("note-too-short"));
  keep_short_note(*id);
  ASSERT_TRUE(rig.app->wait_for("note-finished"));
  EXPECT_TRUE(rig.finished(*id));
  EXPECT_EQ(rig.note(*id)->summary.status, "ready");
  EXPECT_TRUE(eventually([&] { return rig.finalized.load() == 1; }));
  EXPECT_TRUE(has_metric(rig, "note_recorded"));
}

TEST(Finisher, QuickNoteIsNeverTooShort) {
  Rig rig;
  auto r = rig.quick();
  ASSERT_TRUE(r);
  rig.clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(rig.quick());
  ASSERT_TRUE(rig.app->wait_for("note-finished"));
  EXPECT_TRUE(rig.finished(r->note_id));
  EXPECT_TRUE(rig.trays.empty());
  EXPECT_TRUE(rig.app->events("note-too-short").empty());
}

TEST(Finisher, PreparedMeetingThatHeardNothingGoesBack) {
  Rig rig;
  auto id = *rig.store->with(
      [](store::NotesStore& s) { return s.prepare_note("Plan", 1, std::nullopt); });
  ASSERT_EQ(rig.start(id), id);
  ASSERT_TRUE(rig.stop());
  ASSERT_TRUE(rig.app->wait_for("note-finished"));
  EXPECT_TRUE(rig.finished(id));
  EXPECT_EQ(rig.note(id)->summary.status, "prepared");
  EXPECT_TRUE(cleanup_got<cleanup::Discard>(rig, id));
  EXPECT_FALSE(has_metric(rig, "note_recorded"));
}

// A store failure while stamping the end: the note is closed as left recording, its notes are
// written, and the notice says what was kept; never that everything was kept when some line
// couldn't be saved.
TEST(Finisher, StoreFailureKeepsWhatWasTranscribed) {
  const struct {
    std::uint32_t lines_lost;
    const char* notice;
  } cases[] = {
      {0, "The recording couldn't be finished cleanly. What was transcribed has been kept."},
      {2,
       "The recording couldn't be finished cleanly. Some lines couldn't be saved; the rest has "
       "been kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines_lost);
    Rig rig;
    auto id = rig.start();
    ASSERT_TRUE(id);
    add_line(rig, *id, "words that were heard before the failure");
    rig.c.rec->counters->save_failures = c.lines_lost;
    rig.store->with([](store::NotesStore& s) {
      return s.connection().execute_batch(
          "CREATE TRIGGER fail_finish BEFORE UPDATE OF guard_dropped ON notes "
          "BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
    });
    rig.clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(rig.stop());
    ASSERT_TRUE(rig.app->wait_for("notes-notice"));
    EXPECT_EQ(rig.app->events("notes-notice"), std::vector<Json>{c.notice});
    EXPECT_TRUE(rig.finished(*id));
    EXPECT_TRUE(has_metric(rig, "notes_finish"));
    EXPECT_TRUE(eventually([&] { return rig.finalized.load() == 1; }));
    EXPECT_EQ(rig.note(*id)->segments.size(), 1u);
  }
}

// The disk holding the meetings fills during a meeting: the end can neither finish the note nor
// close it. Once there is room again the close is tried again, the meeting becomes "ready", the
// page is told and the note's notes are written.
TEST(Finisher, AMeetingThatCouldNotBeClosedOnAFullDiskClosesOnceThereIsRoom) {
  Rig rig;
  auto disk = test::SmallDisk::make(rig.dir / "disk", 256 * 4096);
  ASSERT_TRUE(disk) << disk.error();
  if (!(*disk)->mounted()) GTEST_SKIP() << "a file-size limit would not fill the disk";
  auto opened = store::NotesStore::open((*disk)->folder() / "notes.db", &rig.clock);
  ASSERT_TRUE(opened);
  rig.store = store::make_shared_store(std::move(*opened));
  rig.c.deps.store = rig.store;
  auto id = rig.start();
  ASSERT_TRUE(id);
  add_line(rig, *id, "words that were heard before the disk filled");
  const auto filler = (*disk)->folder() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string page(4096, 'x');
    while (out.write(page.data(), page.size()) && out.flush()) {
    }
  }
  rig.clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(rig.stop());
  ASSERT_TRUE(rig.app->wait_for("notes-notice"));
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  EXPECT_EQ(rig.note(*id)->summary.status, "recording");
  EXPECT_TRUE(rig.app->events("note_updated").empty());

  std::filesystem::remove(filler);
  rig.clock.advance(CLOSE_RETRY_FIRST);
  ASSERT_TRUE(rig.app->wait_for("note_updated"));
  EXPECT_EQ(rig.app->events("note_updated"), std::vector<Json>{*id});
  auto note = rig.note(*id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->summary.status, "ready");
  EXPECT_EQ(note->segments.size(), 1u);
  EXPECT_TRUE(eventually([&] { return rig.finalized.load() == 1; }));
}

// A newer Quill upgrades the saved meetings while a meeting records: every write is refused from
// then on. The live status and the end say so in the same words, never that the lines were kept
// (or that a disk is full), and the line from before the upgrade is still there.
TEST(Finisher, AStoreUpgradedByANewerQuillWhileRecordingSaysSo) {
  Rig rig;
  auto id = rig.start();
  ASSERT_TRUE(id);
  auto& ctx = *rig.c.rec->ctx;
  auto system_line = [&](std::int64_t at, const char* text) {
    std::lock_guard lock(ctx.live_mutex);
    accept_line(ctx.live, 1, at, at + 900, text, 1.0f);
  };
  system_line(1'000, "before the upgrade");
  rig.tick_at(2'000);
  EXPECT_TRUE(rig.status()["save_refused"].is_null());

  store::testing::leave_as_newer(rig.dir / "notes.db", store::testing::NewerLeft::Closed);
  system_line(3'000, "after the upgrade");
  const std::string refused = saving_refused_text(store::NOTES_SCHEMA_VERSION + 1);
  EXPECT_EQ(refused, fmt::format("Your saved meetings were made by a newer Quill (format {}; this "
                                 "one reads up to {}), so nothing more of this meeting can be "
                                 "saved.",
                                 store::NOTES_SCHEMA_VERSION + 1, store::NOTES_SCHEMA_VERSION));
  rig.tick_at(4'000);
  EXPECT_EQ(rig.status()["save_failures"], 1);
  EXPECT_EQ(rig.status()["save_refused"], refused);

  rig.clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(rig.stop());
  ASSERT_TRUE(rig.app->wait_for("notes-notice"));
  EXPECT_EQ(rig.app->events("notes-notice"), std::vector<Json>{refused});
  EXPECT_TRUE(rig.finished(*id));
  auto note = rig.note(*id);
  ASSERT_TRUE(note);
  ASSERT_EQ(note->segments.size(), 1u);
  EXPECT_EQ(note->segments[0].text, "before the upgrade");
  EXPECT_EQ(note->summary.status, "recording");  // the newer Quill closes it

  // Nor can another meeting start, and the start says why in the same words.
  EXPECT_EQ(rig.start(),
            std::unexpected(store::newer_meetings_text(store::NOTES_SCHEMA_VERSION + 1) +
                            ", so this one can't record meetings."));
}

TEST(Finisher, WordCountsAndLagPercentiles) {
  auto line = [](std::int64_t at, std::string text) {
    store::Line l;
    l.start_ms = at;
    l.text = std::move(text);
    return l;
  };
  std::vector<store::Line> lines = {line(0, "before the offset"), line(5'000, "[Resumed]"),
                                    line(5'000, "two\u00a0words"), line(6'000, " a\u3000b  c ")};
  EXPECT_EQ(count_words_since(lines, 5'000), 5u);
  EXPECT_EQ(count_words_since(lines, 0), 8u);
  EXPECT_EQ(lag_percentile({}, 50), 0u);
  EXPECT_EQ(lag_percentile({100, 5, 9}, 50), 9u);
  EXPECT_EQ(lag_percentile({100, 5, 9}, 90), 100u);
}

TEST(Commands, AddTodoAnnouncesIt) {
  Rig rig;
  auto id = add_todo(*rig.app, rig.store, "Send the slides", std::string("2026-12-20"),
                     std::nullopt, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(rig.app->events("todos-changed"), std::vector<Json>{*id});
  live_answers_started(42);
  audio_store::AudioStore audio(rig.dir / "a", false);
  set_keep_audio(audio, true);
  EXPECT_TRUE(audio.keep_audio());
}

}  // namespace
}  // namespace quill::notes
