/*
 * Runs passes and cloud conversions on meetings in the store, with a fake cloud answering, and
 * checks what is left behind. A test makes a meeting of a given shape, may script a failure for
 * the cleanup or the notes request, and starts finalize_note or write_notes_with_cloud. It then
 * reads back the status, the mode and the raw lines, and counts requests and events. The later
 * tests make the store itself refuse a write, to show that the conversion and its undo each happen
 * as a whole or not at all.
 */
#include <gtest/gtest.h>

#include "ai/notes_pass.h"
#include "ai/pass_fixture.h"
#include "capture/notes.h"
#include "metrics/sink.h"
#include "util/log.h"

namespace quill::ai::notes_finalize {
namespace {

using util::Json;
using testing::LineSpec;

constexpr const char* CLEANUP = "/v1/notes/cleanup";
using testing::FINALIZE;

class RecleanTest : public testing::PassTest {
 protected:
  RecleanTest() {
    // The re-clean skips its metric when no sink is registered, so without this regenerates()
    // would stay at zero.
    app->manage(std::make_shared<metrics::MetricSink>(
        *app, auth, engine::select::HardwareClass::CpuOnly, [](const metrics::ErrorReport&) {}));
    for (const char* e : {"note_updated", "notes-failed", "ab_metric"}) capture(e);
  }
  // Gives a line a clean text ahead of the pass, so that it no longer counts as raw.
  void clean(std::int64_t line_id, const std::string& text) {
    with_store([&](store::NotesStore& s) { EXPECT_TRUE(s.set_clean_text(line_id, text)); });
  }
  std::vector<Json> cleanup_bodies() {
    std::vector<Json> out;
    for (const auto& r : fake.requests_to(CLEANUP)) out.push_back(body_of(r));
    return out;
  }
  std::size_t regenerates() {
    // The list of events is shared with the code that records them, so it is read under its mutex.
    std::lock_guard lock(events_mutex);
    std::size_t n = 0;
    for (const auto& [name, payload] : events)
      n += name == "ab_metric" && payload.value("name", "") == "regenerate";
    return n;
  }
};

// Three raw lines of a minute each (plus a marker and a line that is already clean).
std::vector<LineSpec> three_minutes() {
  // The marker fills the one millisecond between the first two spoken lines, and the second spoken
  // line is on the "system" stream, so a batch can be checked for mixing streams in time order.
  return {{0, 60'000, "first minute of the meeting talk about the launch plan"},
          {60'000, 60'001, "[Resumed]"},
          {60'001, 120'000, "second minute of the meeting talk about the launch plan", "system"},
          {120'000, 180'000, "third minute of the meeting talk about the launch plan"}};
}

TEST_F(RecleanTest, BatchesOfRawLinesThenTheNotes) {
  sign_in();
  const auto id = meeting({.lines = three_minutes()});
  ASSERT_TRUE(finalize_note(*app, id, PassTrigger::Command).has_value());
  const auto bodies = cleanup_bodies();
  // Three spoken lines of about a minute each make two batches, the first with two lines and the
  // second with one. The marker takes no place in either.
  ASSERT_EQ(bodies.size(), 2u);
  ASSERT_EQ(bodies[0]["segments"].size(), 2u);
  EXPECT_EQ(bodies[0]["segments"][1]["stream"], "system");
  EXPECT_EQ(bodies[1]["segments"].size(), 1u);
  // The context holds lines that were clean when the batches were made: none here.
  EXPECT_EQ(bodies[1]["context"], "");
  for (const auto& b : bodies)
    for (const auto& s : b["segments"]) EXPECT_NE(s["text"], "[Resumed]");
  // The marker stays raw; every spoken line is clean now.
  EXPECT_EQ(raw_ids(id).size(), 1u);
  EXPECT_EQ(status(id), "ready");
  EXPECT_EQ(regenerates(), 1u);
  EXPECT_EQ(fake.requests_to(FINALIZE).size(), 1u);
}

TEST_F(RecleanTest, AFailedBatchKeepsItsLinesRawAndTheNotesStillRun) {
  sign_in();
  const auto id = meeting({.lines = three_minutes()});
  // The failure is scripted for one request, so the first batch fails and the second gets the
  // normal answer. That is why three lines stay raw below and not four.
  fake.script(CLEANUP, {.status = 502});
  util::LogCapture logs;
  ASSERT_TRUE(finalize_note(*app, id, PassTrigger::KeptNote).has_value());
  EXPECT_EQ(logs.count("notes: regenerate cleanup failed, keeping raw lines"), 1u);
  // Two spoken lines of the first batch and the marker stay raw.
  EXPECT_EQ(raw_ids(id).size(), 3u);
  EXPECT_EQ(fake.requests_to(FINALIZE).size(), 1u);
}

TEST_F(RecleanTest, NothingToCleanOrNothingToSend) {
  sign_in();
  // Every line clean already: no cleanup request, the notes run.
  const auto clean_one = meeting({.lines = talk(5)});
  // Storing each line's own text as its clean text is enough: a line is raw for lack of a clean
  // text, not because of its wording.
  for (const auto& l : note(clean_one).segments) clean(l.id, l.text);
  ASSERT_TRUE(finalize_note(*app, clean_one, PassTrigger::Command).has_value());
  EXPECT_TRUE(fake.requests_to(CLEANUP).empty());

  // A cloud meeting without lines: never "processing", and refused by the notes request.
  const auto empty = meeting({.lines = {}, .status = "failed"});
  EXPECT_EQ(finalize_note(*app, empty, PassTrigger::Command).error(),
            "No speech was captured, so there's nothing to summarize.");
  EXPECT_EQ(status(empty), "failed");

  // A meeting kept as heard: no batch, but the event and the metric come first.
  const auto local = meeting({.lines = talk(5), .mode = "local_only"});
  // The passes above have sent events of their own, so the count for this meeting is taken as a
  // difference.
  const auto before = event_count("note_updated");
  EXPECT_FALSE(finalize_note(*app, local, PassTrigger::Command));
  EXPECT_TRUE(fake.requests_to(CLEANUP).empty());
  EXPECT_EQ(event_count("note_updated") - before, 2u);
  // One for each of the three passes in this test. The metric is recorded before anything is sent,
  // so the two refused passes count as well.
  EXPECT_EQ(regenerates(), 3u);
}

TEST_F(RecleanTest, ProcessingMeetingIsLeftAlone) {
  sign_in();
  const auto id = meeting({.lines = talk(5), .status = "processing"});
  // A success here means that there was nothing to do, not that notes were written: no request
  // goes out and the status stays with the pass that set it.
  ASSERT_TRUE(finalize_note(*app, id, PassTrigger::Command).has_value());
  EXPECT_TRUE(fake.requests_to(CLEANUP).empty());
  EXPECT_TRUE(fake.requests_to(FINALIZE).empty());
  EXPECT_EQ(status(id), "processing");
}

TEST_F(RecleanTest, CloudOffPutsThePreviousStatusBack) {
  sign_in();
  const auto id = meeting({.lines = talk(5), .status = "failed"});
  // Switched off after the meeting is made and before the pass. The re-clean looks at the switch
  // before it writes a status, so "failed" must still be there.
  api.swap_cloud(false);
  EXPECT_EQ(finalize_note(*app, id, PassTrigger::KeptNote).error(), "Cloud is disabled");
  EXPECT_EQ(status(id), "failed");
}

// ---- write notes with Cloud ----

TEST_F(RecleanTest, ConversionRefusals) {
  sign_in();
  struct Case {
    const char* name;
    testing::MeetingShape shape;
    std::string want;
  };
  // Each case breaks one condition, so its message can come from one check alone. The first has no
  // mode at all, which is neither "cloud" nor "local_only".
  const std::vector<Case> cases = {
      {"no mode", {.lines = talk(5), .mode = std::nullopt},
       "Only a note kept as heard can be written with Cloud."},
      {"recording", {.lines = talk(5), .mode = "local_only", .status = "recording"},
       "This note is still recording. Try again once it has stopped."},
      {"processing", {.lines = talk(5), .mode = "local_only", .status = "processing"},
       "The summary is already being written."},
      {"no lines", {.lines = {}, .mode = "local_only"}, "No speech was captured."},
  };
  for (const auto& c : cases) {
    const auto id = meeting(c.shape);
    const auto before = note(id);
    // Taken anew for each case, because a refused conversion also ends with one update event.
    const auto updated = event_count("note_updated");
    EXPECT_EQ(write_notes_with_cloud(*app, id).error(), c.want) << c.name;
    EXPECT_EQ(event_count("note_updated"), updated + 1) << c.name;
    EXPECT_EQ(note(id).summary.status, before.summary.status) << c.name;
    EXPECT_EQ(note(id).cleanup_mode, before.cleanup_mode) << c.name;
  }
  EXPECT_EQ(write_notes_with_cloud(*app, 9999).error(), "That note was deleted.");

  const auto busy_id = meeting({.lines = talk(5), .mode = "local_only"});
  {
    // The meeting's status is not "recording" here, so this refusal comes from the busy mark
    // alone. The mark lasts until the end of the block, and the same meeting is used again below
    // without it.
    notes::Busy busy(busy_id);
    EXPECT_EQ(write_notes_with_cloud(*app, busy_id).error(),
              "This note is still recording. Try again once it has stopped.");
  }
  api.swap_cloud(false);
  // The cloud switch is looked at before the note is read, so this message comes first whatever
  // state the meeting is in.
  EXPECT_EQ(write_notes_with_cloud(*app, busy_id).error(), "Cloud is disabled");
  EXPECT_TRUE(fake.requests_to(FINALIZE).empty());
}

TEST_F(RecleanTest, ACloudMeetingNeedsNoConversion) {
  sign_in();
  const auto id = meeting({.lines = talk(5)});
  EXPECT_TRUE(write_notes_with_cloud(*app, id).has_value());
  // The single event is the closing one of write_notes_with_cloud. A pass would have added its
  // own, so this also shows that none ran.
  EXPECT_EQ(event_count("note_updated"), 1u);
  EXPECT_TRUE(fake.requests_to(FINALIZE).empty());
}

TEST_F(RecleanTest, ConversionWritesTheNotes) {
  sign_in();
  const auto id = meeting({.lines = talk(5), .mode = "local_only", .status = "queued"});
  ASSERT_TRUE(write_notes_with_cloud(*app, id).has_value());
  const auto n = note(id);
  EXPECT_EQ(n.cleanup_mode, "cloud");
  // The "converting" mark set by the conversion must be gone after a pass that worked, not only
  // after an undo.
  EXPECT_EQ(n.cleanup_blocked, std::nullopt);
  EXPECT_EQ(n.summary.status, "ready");
  EXPECT_TRUE(n.notes);
  EXPECT_TRUE(raw_ids(id).empty());
}

TEST_F(RecleanTest, AFailedPassUndoesExactlyTheConversion) {
  sign_in();
  const auto id = meeting({.lines = talk(4), .mode = "local_only", .status = "queued"});
  const auto lines = note(id).segments;
  // One of the four lines is clean before the conversion, so the undo has three ids to clear and
  // must leave this one alone.
  clean(lines[1].id, "Cleaned before.");
  // The cleanup requests still succeed, so by the time the notes request fails there are new clean
  // texts to take back.
  fake.script(FINALIZE, {.status = 500});
  EXPECT_EQ(write_notes_with_cloud(*app, id).error(),
            "Our servers had a problem. Try again in a minute.");
  const auto n = note(id);
  EXPECT_EQ(n.cleanup_mode, "local_only");
  EXPECT_EQ(n.cleanup_blocked, std::nullopt);
  // "queued" came back as "ready".
  EXPECT_EQ(n.summary.status, "ready");
  // The lines the re-clean cleaned are raw again; the one clean before keeps its text.
  EXPECT_EQ(raw_ids(id).size(), 3u);
  EXPECT_EQ(n.segments[1].text, "Cleaned before.");
  // With its clean text cleared, the line reads as it was heard again.
  EXPECT_EQ(n.segments[0].text, lines[0].text);
  EXPECT_EQ(event_count("notes-failed"), 0u);
}

TEST_F(RecleanTest, AStoreErrorInTheConversionLeavesTheMeetingAsItWas) {
  sign_in();
  const auto id = meeting({.lines = talk(4), .mode = "local_only", .status = "queued"});
  with_store([](store::NotesStore& s) {
    // The trigger refuses the update of the mode, which is the third step of the conversion. The
    // status and the "converting" mark have been written by then, so the test shows that these are
    // rolled back as well.
    EXPECT_TRUE(s.connection()
                    .execute_batch("CREATE TEMP TRIGGER no_mode BEFORE UPDATE OF cleanup_mode ON "
                                   "notes BEGIN SELECT RAISE(ABORT, 'store refused'); END;")
                    .has_value());
  });
  EXPECT_EQ(write_notes_with_cloud(*app, id).error(), "store refused");
  const auto n = note(id);
  // The conversion writes "ready" for a queued meeting before it fails, so finding "queued" here
  // proves the rollback.
  EXPECT_EQ(n.summary.status, "queued");
  EXPECT_EQ(n.cleanup_blocked, std::nullopt);
  EXPECT_EQ(n.cleanup_mode, "local_only");
  EXPECT_TRUE(fake.requests_to(FINALIZE).empty());
}

TEST_F(RecleanTest, AStoreErrorInTheUndoLeavesTheMeetingConverting) {
  sign_in();
  const auto id = meeting({.lines = talk(4), .mode = "local_only"});
  // The undo's first step fails: nothing of it stays, and its error is the answer.
  routes.override_path(FINALIZE, [this](const Json&) {
    // The trigger is set while the notes request is being answered: after the conversion has
    // changed the mode, and before the undo tries to change it back. Set any earlier, it would
    // stop the conversion itself.
    with_store([](store::NotesStore& s) {
      (void)s.connection().execute_batch(
          "CREATE TEMP TRIGGER no_undo BEFORE UPDATE OF cleanup_mode ON notes BEGIN SELECT "
          "RAISE(ABORT, 'undo refused'); END;");
    });
    return std::make_optional(std::make_pair(500, std::string("{}")));
  });
  EXPECT_EQ(write_notes_with_cloud(*app, id).error(), "undo refused");
  const auto n = note(id);
  EXPECT_EQ(n.cleanup_mode, "cloud");
  EXPECT_EQ(n.cleanup_blocked, "converting");
  // The undo stopped before it cleared a line, so the texts from the re-clean are still in place.
  EXPECT_TRUE(raw_ids(id).empty());
}

}  // namespace
}  // namespace quill::ai::notes_finalize
