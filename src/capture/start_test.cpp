/*
 * Checks how a recording starts, through a test rig that holds a note store, a controller and a
 * clock moved by hand. Most tests put a note into the store in some earlier state, start a
 * recording, and then compare the live recording with what was saved. Steps that run on other
 * threads, such as attaching the system sink or writing final notes, are waited for with
 * eventually. The state to be tested, such as a cloud switch or a failing detector, has to be set
 * before the start.
 */
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/test_world.h"

namespace quill::notes {
namespace {

using testing::eventually;
using testing::Rig;

// Adds a planned note that has not been recorded yet, with a type if one is given, and returns its
// id.
std::int64_t prepared(Rig& rig, std::string_view type = "") {
  return *rig.store->with([&](store::NotesStore& s) {
    auto id = s.prepare_note("Planned", 1, std::nullopt);
    if (id && !type.empty()) (void)s.set_type(*id, type);
    return id;
  });
}

TEST(Start, NamedNoteRefusals) {
  Rig rig;
  // A new store has no note 999, and a missing note is answered the same way as a deleted one.
  EXPECT_EQ(rig.start(999).error(), "That note was deleted.");
  auto converting = prepared(rig);
  // The note's status is still prepared here, so only the block can cause this refusal.
  rig.store->with(
      [&](store::NotesStore& s) { return s.set_cleanup_blocked(converting, "converting"); });
  EXPECT_EQ(rig.start(converting).error(),
            "The summary is already being written. Try again once it's done.");
  auto busy = prepared(rig);
  rig.store->with([&](store::NotesStore& s) { return s.set_status(busy, "processing"); });
  EXPECT_EQ(rig.start(busy).error(), "This note is still being finished. Try again in a moment.");
  EXPECT_FALSE(rig.c.rec);
  // A refused start returns before the note is marked busy, so nothing is left to release.
  EXPECT_TRUE(BUSY.ids().empty());
  // Each refusal was recorded as a failed start.
  auto names = rig.metric_names();
  EXPECT_EQ(std::count_if(
                names.begin(), names.end(),
                [](const std::string& j) { return j.find("notes_start") != std::string::npos; }),
            3);
}

// The memo type counts only when resuming. A prepared note starts as a full meeting, with two
// workers and system audio, and loses the type.
TEST(Start, PreparedMemoStartsAMeeting) {
  Rig rig;
  auto id = prepared(rig, "memo");
  ASSERT_EQ(rig.start(id), id);
  EXPECT_TRUE(rig.c.rec->prepared);
  EXPECT_FALSE(rig.c.rec->memo);
  EXPECT_EQ(rig.c.rec->resume_offset, 0);
  auto note = rig.note(id);
  EXPECT_EQ(note->summary.status, "recording");
  EXPECT_NE(note->summary.type, std::optional<std::string>("memo"));
  EXPECT_EQ(note->engine, "parakeet");
  EXPECT_EQ(rig.c.rec->workers.size(), 2u);
  // The sink is sent to the system-audio side as a message, so it may arrive a little after the
  // start returns.
  EXPECT_TRUE(rig.has_sink() || eventually([&] { return rig.has_sink(); }));
  EXPECT_TRUE(RECORDING.load());
}

TEST(Start, ResumeAddsTheMarkerAndKeepsALocalOnlyNote) {
  Rig rig;
  // The line ends 1,500 ms after the length given at finishing, which shows that the later of the
  // two sets the offset.
  auto id = *rig.store->with([&](store::NotesStore& s) -> store::StoreResult<std::int64_t> {
    auto id = s.create_note("Earlier", 1);
    (void)s.add_segment(*id, {"system", "one two three", 0, 61'500, 1.0f});
    (void)s.finish_note(*id, 100, 60'000);
    (void)s.set_cleanup_mode(*id, "local_only");
    return id;
  });
  // The request doesn't ask for local-only, so the mode checked below can come only from the note.
  ASSERT_EQ(rig.start(id, false), id);
  EXPECT_TRUE(rig.c.rec->resumed);
  EXPECT_EQ(rig.c.rec->resume_offset, 61'500);
  auto note = rig.note(id);
  EXPECT_EQ(note->summary.status, "recording");
  EXPECT_EQ(note->segments.back().text, "[Resumed]");
  EXPECT_EQ(note->segments.back().start_ms, 61'500);
  EXPECT_EQ(note->segments.back().stream, "mic");
  EXPECT_EQ(note->cleanup_mode, "local_only");
  // Lines and bookmarks continue after the earlier audio.
  rig.clock.advance(std::chrono::seconds(2));
  rig.send(msg::Bookmark{});
  auto marks = rig.store->with([&](store::NotesStore& s) { return s.bookmarks(id); });
  // The offset of 61,500 ms plus the 2 seconds since the start.
  EXPECT_EQ((*marks)[0].at_ms, 63'500);
}

// The reverse of the case above: the note was saved as "cloud" and the request alone makes it
// local.
TEST(Start, ResumeHonoursAnExplicitLocalOnly) {
  Rig rig;
  auto id = *rig.store->with([&](store::NotesStore& s) -> store::StoreResult<std::int64_t> {
    auto id = s.create_note("Earlier", 1);
    (void)s.finish_note(*id, 100, 1'000);
    (void)s.set_cleanup_mode(*id, "cloud");
    return id;
  });
  ASSERT_EQ(rig.start(id, true), id);
  EXPECT_EQ(rig.note(id)->cleanup_mode, "local_only");
}

TEST(Start, CloudOffMakesEveryNewNoteLocal) {
  Rig rig;
  rig.cloud = false;
  auto id = rig.start();
  ASSERT_TRUE(id);
  EXPECT_EQ(rig.note(*id)->cleanup_mode, "local_only");
  // The mode must reach the cleanup worker as well as the store, so its messages are searched for
  // the start of this note.
  bool started_local = false;
  for (auto& m : rig.cleanup_msgs())
    if (auto* s = std::get_if<cleanup::Start>(&m))
      started_local = s->local_only && s->note_id == *id;
  EXPECT_TRUE(started_local);
}

TEST(Start, ClosesNotesLeftRecordingByAGoneRecorder) {
  Rig rig;
  std::vector<std::int64_t> left;
  // These notes are created directly in the store, so no recorder holds them as busy and the next
  // start takes them for left behind.
  for (int i = 0; i < 2; ++i)
    left.push_back(*rig.store->with([&](store::NotesStore& s) -> store::StoreResult<std::int64_t> {
      auto id = s.create_note("Crashed", 1);
      (void)s.add_segment(*id, {"mic", "words worth keeping here", 0, 1'000, 1.0f});
      return id;
    }));
  auto id = rig.start();
  ASSERT_TRUE(id);
  for (auto l : left) EXPECT_NE(rig.note(l)->summary.status, "recording");
  // Final notes are written by background tasks, one for each recovered note, so the count is
  // waited for.
  EXPECT_TRUE(eventually([&] { return rig.finalized.load() == 2; }));
  EXPECT_EQ(rig.note(*id)->summary.status, "recording");  // its own note stays
}

// An audio file of the note, as a recording of `seconds` of sound on both streams leaves it.
void record_seconds(Rig& rig, std::int64_t note_id, int seconds) {
  auto w = rig.audio->start(note_id);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(w) << w.error();
  // One second of a constant level at 24 kHz, pushed to both streams once per second wanted.
  const std::vector<std::int16_t> second(24'000, 800);
  for (int i = 0; i < seconds; ++i) {
    (*w)->push(0, second);
    (*w)->push(1, second);
  }
  (*w)->finish();
}

// The recorder's own closing of meetings left recording weighs their audio as the start-up
// recovery does: a meeting without lines but with sound in its file is kept.
TEST(Start, ANoteLeftWithoutLinesKeepsItsAudio) {
  Rig rig;
  auto heard = *rig.store->with([](store::NotesStore& s) { return s.create_note("Heard", 1); });
  record_seconds(rig, heard, 5);
  // Starting another recording is what closes the note left behind.
  ASSERT_TRUE(rig.start());
  auto note = rig.note(heard);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->summary.status, "ready");
  // The note has no lines, so the five seconds can come only from its audio file.
  EXPECT_EQ(note->summary.duration_s, 5);
}

// Resuming a meeting whose length isn't known (its audio couldn't be measured when it was
// closed): the new part goes after the earlier audio when that can be measured now; when it
// still can't, the meeting ends again without a known end, for a later start to measure.
TEST(Start, ResumingAMeetingOfUnknownLengthGoesAfterItsAudio) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "audio readable now" : "audio still unreadable");
    Rig rig;
    auto id = *rig.store->with([](store::NotesStore& s) { return s.create_note("Kept", 1); });
    // Finishing without an end time leaves the length pending, which is the state a resume has to
    // deal with.
    ASSERT_TRUE(
        rig.store->with([&](store::NotesStore& s) { return s.finish_note(id, std::nullopt, 0); }));
    if (readable) {
      record_seconds(rig, id, 5);
    } else {
      std::filesystem::create_directories(rig.audio->folder());
      // Plain text under the note's audio file name: the file is there but can't be measured.
      std::ofstream(rig.audio->folder() / fmt::format("{}.opus", id)) << "not audio";
    }
    ASSERT_EQ(rig.start(id), id);
    EXPECT_EQ(rig.c.rec->resume_offset, readable ? 5'000 : 0);
    EXPECT_EQ(rig.c.rec->length_pending, !readable);
    rig.clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(rig.stop());
    ASSERT_TRUE(rig.finished(id));
    auto note = rig.note(id);
    ASSERT_TRUE(note);
    // The 30 seconds recorded now come after the offset: 5 + 30 = 35 when the audio was measured,
    // 0 + 30 = 30 when it wasn't.
    EXPECT_EQ(note->summary.duration_s, readable ? 35 : 30);
    EXPECT_EQ(note->summary.length_pending, !readable);
  }
}

// While the meeting store is held in memory (its file unreadable, or made by a newer version) no
// meeting starts: its lines would be gone at quit. The reason is the refusal.
TEST(Start, AStoreHeldInMemoryRefusesMeetings) {
  Rig rig;
  rig.store->with(
      [](store::NotesStore& s) { s.refuse_meetings(std::string(store::MEETINGS_REFUSED_NEWER)); });
  auto started = rig.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), store::MEETINGS_REFUSED_NEWER);
  // A quick note goes through the same check, so it is refused with the same text.
  auto quick = rig.quick();
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error(), store::MEETINGS_REFUSED_NEWER);
  EXPECT_FALSE(rig.c.rec);
  // The refusal comes before a note is created, so the list stays empty.
  auto list = rig.store->with([](store::NotesStore& s) { return s.list_notes(); });
  EXPECT_TRUE(list->empty());
}

TEST(Start, QuickNoteHasOneWorkerAndNoSystemAudio) {
  Rig rig;
  auto r = rig.quick();
  ASSERT_TRUE(r);
  const auto id = r->note_id;
  EXPECT_EQ(rig.note(id)->summary.type, "memo");
  EXPECT_EQ(rig.c.rec->workers.size(), 1u);
  // The detector that a meeting gives to its system worker serves as the speech check here.
  EXPECT_TRUE(rig.c.rec->ctx->speech_check);
  EXPECT_FALSE(RECORDING.load());
  EXPECT_FALSE(rig.has_sink());
  // Memos keep their audio file too; only the other side's capture is left out.
  EXPECT_TRUE(rig.c.rec->audio_slot->writer);
  EXPECT_TRUE(rig.c.rec->sampler);
  // Two hours, the value used when the setting isn't 60.
  EXPECT_EQ(rig.c.rec->limit, 7'200'000);
}

// Detectors load before the note is opened, so a missing model gives its error text and leaves the
// list empty.
TEST(Start, DetectorFailureLeavesNoNote) {
  Rig rig;
  rig.vad = [] {
    return engine::TranscribeResult<std::unique_ptr<engine::Vad>>(
        std::unexpected(engine::TranscribeError::model_not_found("silero_vad_v4.onnx")));
  };
  EXPECT_EQ(rig.start().error(), "model not found: silero_vad_v4.onnx");
  auto list = rig.store->with([](store::NotesStore& s) { return s.list_notes(); });
  EXPECT_TRUE(list->empty());
}

// The title is in local time, so the zone is set to UTC for the test and put back afterwards.
TEST(Start, DateTitleUsesEnglishMonths) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(date_title(1'709'647'620'000), "5 Mar, 14:07");  // 2024-03-05 14:07 UTC
  // Hours and minutes are padded to two digits, which the first example can't show for the hour.
  EXPECT_EQ(date_title(1'731'402'300'000), "12 Nov, 09:05");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace quill::notes
