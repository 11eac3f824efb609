#include <fstream>

#include <gtest/gtest.h>

#include "capture/commands.h"
#include "capture/ogg_check.h"
#include "capture/test_world.h"
#include "store/newer_file_fixture.h"
#include "support/audio_fixtures.h"
#include "support/small_disk.h"

namespace quill::notes {
namespace {

using audio_store::testing::expect_whole_pages;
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
// written, and the notice says what was kept by what the store holds: never that everything was
// kept when some line wasn't, nor that lines were lost when a save that failed had gone in.
TEST(Finisher, StoreFailureKeepsWhatWasTranscribed) {
  const struct {
    std::uint32_t failed_saves;
    int lines_held;  // the note's lines in the store, one of them saved as the recording went
    const char* notice;
  } cases[] = {
      {0, 1, "The recording couldn't be finished cleanly. Every transcribed line has been kept."},
      {2, 1,
       "The recording couldn't be finished cleanly. 2 transcribed lines couldn't be saved; the "
       "rest has been kept."},
      {1, 2, "The recording couldn't be finished cleanly. Every transcribed line has been kept."},
      {3, 2,
       "The recording couldn't be finished cleanly. 2 transcribed lines couldn't be saved; the "
       "rest has been kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed_saves);
    Rig rig;
    auto id = rig.start();
    ASSERT_TRUE(id);
    for (int i = 0; i < c.lines_held; ++i) add_line(rig, *id, "words that were heard");
    {
      std::lock_guard lock(rig.c.rec->stats->mutex);
      rig.c.rec->stats->block[0].lines_saved = 1;
    }
    rig.c.rec->counters->save_failures = c.failed_saves;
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
    // Closed at once, without waiting: the page hears of it once, as the closed meeting.
    EXPECT_TRUE(eventually([&] { return rig.finalized.load() == 1; }));
    EXPECT_EQ(rig.app->events("note_updated"), std::vector<Json>{*id});
    EXPECT_EQ(rig.note(*id)->summary.status, "ready");
    EXPECT_EQ(rig.note(*id)->segments.size(), std::size_t(c.lines_held));
  }
}

// The finish's notice, by what is known.
TEST(Finisher, TheNoticeOfAFailedFinishSaysWhatWasKeptAndWhy) {
  const struct {
    FinishFacts facts;
    const char* text;
  } cases[] = {
      {{std::nullopt, true, 0, 7 * 1024, true},
       "The recording couldn't be finished: the disk is full. Every transcribed line has been "
       "kept. The last 7 KB of its audio couldn't be saved yet. Quill finishes it once there is "
       "room."},
      {{std::nullopt, true, 1, 0, true},
       "The recording couldn't be finished: the disk is full. One transcribed line couldn't be "
       "saved; the rest has been kept. Quill finishes it once there is room."},
      {{std::nullopt, false, std::nullopt, 0, true},
       "The recording couldn't be finished cleanly. Some transcribed lines may not have been "
       "saved. Quill keeps trying to finish it."},
      {{std::nullopt, false, 0, 0, false},
       "The recording couldn't be finished cleanly. Every transcribed line has been kept."},
      {{store::NOTES_SCHEMA_VERSION + 1, true, 0, 100, true},
       "Your saved meetings were made by a newer Quill"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(finish_failed_text(c.facts).starts_with(c.text)) << c.text;
  EXPECT_EQ(audio_end_waits_text(1500, true),
            "The last 2 KB of this recording's audio couldn't be saved: the disk is full. Quill "
            "saves it once there is room.");
}

// The disk holding the meetings and their audio fills during a meeting: the end can neither finish
// the note nor close it, nor write the audio file's end. The notice names the full disk, says every
// line was kept and the audio's end wasn't yet; the page is told at once, while the note is no
// recorder's (its list row says it couldn't be finished, not that it is catching up). Once there
// is room again the audio's end goes in (the file ends its stream, with every sample), the
// meeting becomes "ready", the page is told again and the note's notes are written.
TEST(Finisher, AMeetingThatCouldNotBeClosedOnAFullDiskClosesOnceThereIsRoom) {
  Rig rig;
  auto disk = test::SmallDisk::make(rig.dir / "disk", 1024 * 4096);
  ASSERT_TRUE(disk) << disk.error();
  if (!(*disk)->mounted()) GTEST_SKIP() << "a file-size limit would not fill the disk";
  auto opened = store::NotesStore::open((*disk)->folder() / "notes.db", &rig.clock);
  ASSERT_TRUE(opened);
  rig.store = store::make_shared_store(std::move(*opened));
  rig.c.deps.store = rig.store;
  rig.audio = std::make_shared<audio_store::AudioStore>((*disk)->folder() / "audio", true);
  rig.c.deps.audio = rig.audio;
  auto id = rig.start();
  ASSERT_TRUE(id);
  auto& ctx = *rig.c.rec->ctx;
  auto slot = rig.c.rec->audio_slot;
  const auto file = slot->writer->path();
  std::uint64_t pushed = 0;
  auto speak = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      std::lock_guard lock(slot->mutex);
      slot->writer->push(0, tone(24'000));
      slot->writer->push(1, tone(24'000, 5000, 300));
      pushed += 24'000;
    }
  };
  for (int i = 0; i < 40; ++i) {
    speak(1);
    std::lock_guard lock(ctx.live_mutex);
    accept_line(ctx.live, 1, i * 1000, i * 1000 + 900, fmt::format("line {} of the meeting", i),
                1.0f);
  }
  const auto filler = (*disk)->folder() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string page(4096, 'x');
    while (out.write(page.data(), page.size()) && out.flush()) {
    }
  }
  speak(5);
  rig.clock.advance(std::chrono::seconds(45));
  ASSERT_TRUE(rig.stop());
  ASSERT_TRUE(rig.app->wait_for("notes-notice"));
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  const auto notice = rig.app->events("notes-notice").at(0).get<std::string>();
  EXPECT_TRUE(
      notice.starts_with("The recording couldn't be finished: the disk is full. Every "
                         "transcribed line has been kept. The last "))
      << notice;
  EXPECT_TRUE(
      notice.ends_with(" of its audio couldn't be saved yet. Quill finishes it once there "
                       "is room."))
      << notice;
  EXPECT_EQ(rig.note(*id)->summary.status, "recording");
  EXPECT_FALSE(BUSY.contains(*id));
  EXPECT_EQ(rig.app->events("note_updated"), std::vector<Json>{*id});
  expect_whole_pages(file, false);

  std::filesystem::remove(filler);
  rig.clock.advance(CLOSE_RETRY_FIRST);
  ASSERT_TRUE(rig.app->wait_for("note_updated", 2));
  EXPECT_EQ(rig.app->events("note_updated"), (std::vector<Json>{*id, *id}));
  auto note = rig.note(*id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->summary.status, "ready");
  EXPECT_EQ(note->segments.size(), 40u);
  EXPECT_TRUE(eventually([&] { return rig.finalized.load() == 1; }));
  expect_whole_pages(file, true);
  EXPECT_EQ(test::run_program({"opusinfo", file.string()}), 0);
}

// Only the audio's disk is full when a meeting ends: the meeting ends as usual, the notice says
// the audio's end waits for room, and once there is room it goes in and the file ends its stream.
TEST(Finisher, AnAudioEndTheDiskHadNoRoomForGoesInLater) {
  Rig rig;
  auto disk = test::SmallDisk::make(rig.dir / "disk", 64 * 4096);
  ASSERT_TRUE(disk) << disk.error();
  if (!(*disk)->mounted()) GTEST_SKIP() << "a file-size limit would not fill the disk";
  rig.audio = std::make_shared<audio_store::AudioStore>((*disk)->folder() / "audio", true);
  rig.c.deps.audio = rig.audio;
  auto id = rig.start();
  ASSERT_TRUE(id);
  add_line(rig, *id, "one two three four five six seven eight nine ten");
  auto slot = rig.c.rec->audio_slot;
  const auto file = slot->writer->path();
  const auto filler = (*disk)->folder() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string page(4096, 'x');
    while (out.write(page.data(), page.size()) && out.flush()) {
    }
  }
  for (int i = 0; i < 5; ++i) {
    std::lock_guard lock(slot->mutex);
    slot->writer->push(0, tone(24'000));
  }
  rig.clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(rig.stop());
  ASSERT_TRUE(rig.app->wait_for("notes-notice"));
  EXPECT_EQ(rig.app->events("note-finished"), std::vector<Json>{*id});
  const auto notice = rig.app->events("notes-notice").at(0).get<std::string>();
  EXPECT_TRUE(
      notice.ends_with(" of this recording's audio couldn't be saved: the disk is full. "
                       "Quill saves it once there is room."))
      << notice;
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  expect_whole_pages(file, false);
  std::filesystem::remove(filler);
  rig.clock.advance(CLOSE_RETRY_FIRST);
  EXPECT_TRUE(eventually([&] {
    return audio_store::testing::check_ogg(audio_store::testing::contents(file)).ends_stream;
  }));
  expect_whole_pages(file, true);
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
