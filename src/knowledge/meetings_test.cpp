/*
 * Covers the way from a meeting to its rows in the knowledge store. The first tests call the pure
 * functions on notes built in memory: the date, the eligibility rule and the cutting into
 * passages. The MeetingIndexing fixture then puts a real notes.db beside an in-memory knowledge
 * store and a scripted embedder, and checks what index_meeting, reindex_meeting and warm_up leave
 * in the tables. One table of eligibility cases serves both halves, so that eligible() and the
 * store's own query are held to the same answers. Work on other threads is awaited by polling or
 * through a fake clock.
 */
#include "knowledge/meetings.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "knowledge/testing/fixtures.h"
#include "support/pinned_zone.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::knowledge {
namespace {

using testing::count;
using testing::eventually;

// 2025-03-05 12:00 UTC.
constexpr std::int64_t MARCH_5 = 1741176000000;

using quill::test::PinnedZone;

// A transcript line of one second. The default stream is the other side of the call; "mic" is the
// user's own, which is labelled "You".
store::Line line(std::int64_t start_ms, std::string text, std::string stream = "system") {
  store::Line l;
  l.start_ms = start_ms;
  l.end_ms = start_ms + 1000;
  l.text = std::move(text);
  l.stream = std::move(stream);
  return l;
}

// A note that just passes eligible(), without written notes or transcript lines. Tests change one
// property at a time from here.
store::Note ready_note(std::int64_t id, std::string title = "Weekly sync") {
  store::Note n;
  n.summary.id = id;
  n.summary.title = std::move(title);
  n.summary.started_at = MARCH_5;
  n.summary.status = "ready";
  n.cleanup_mode = "cloud";
  return n;
}

// Passages without a start time, such as the written notes, show as -1, so an unexpected one can't
// pass for a group starting at 0.
std::vector<std::int64_t> starts(const std::vector<MeetingPassage>& ps) {
  std::vector<std::int64_t> out;
  for (const auto& p : ps) out.push_back(p.start_ms.value_or(-1));
  return out;
}

TEST(Meetings, ShortDateAndName) {
  PinnedZone utc("UTC");
  EXPECT_EQ(short_date(MARCH_5), "5 Mar");
  EXPECT_EQ(short_date(0), "1 Jan");
  {
    PinnedZone tokyo("Asia/Tokyo");
    // Noon UTC on the 5th minus 14 hours is 22:00 UTC on the 4th, which is already 07:00 on the
    // 5th in Tokyo, nine hours ahead.
    EXPECT_EQ(short_date(MARCH_5 - 14 * 3600 * 1000LL), "5 Mar");  // 22:00 on the 4th in UTC
  }
  // The inner pin has ended and UTC applies again, so the same instant now falls on the 4th.
  EXPECT_EQ(short_date(MARCH_5 - 14 * 3600 * 1000LL), "4 Mar");
}

// One property changed on a ready note, and whether the meeting still belongs in the knowledge
// base.
struct EligibilityCase {
  std::string name;
  std::function<void(store::Note&)> change;
  bool eligible;
};

// Shared by the Eligibility test and the one that asks the store, so a new case added here is
// checked against both. The names double as meeting titles in the second.
const std::vector<EligibilityCase>& eligibility_cases() {
  static const std::vector<EligibilityCase> cases = {
      {"ready cloud meeting", [](store::Note&) {}, true},
      {"local-only cleanup", [](store::Note& n) { n.cleanup_mode = "local_only"; }, false},
      {"no cleanup mode", [](store::Note& n) { n.cleanup_mode.reset(); }, false},
      {"blocked while converting", [](store::Note& n) { n.cleanup_blocked = "converting"; }, false},
      {"blocked for another reason", [](store::Note& n) { n.cleanup_blocked = "signed_out"; },
       true},
      {"quick voice note", [](store::Note& n) { n.summary.type = "memo"; }, false},
      {"another type", [](store::Note& n) { n.summary.type = "call"; }, true},
      {"still processing", [](store::Note& n) { n.summary.status = "processing"; }, false},
  };
  return cases;
}

TEST(Meetings, Eligibility) {
  for (const auto& c : eligibility_cases()) {
    auto n = ready_note(1);
    c.change(n);
    EXPECT_EQ(eligible(n), c.eligible) << c.name;
  }
}

TEST(Meetings, NotesPassage) {
  PinnedZone utc("UTC");
  auto n = ready_note(1);
  store::NoteOutput out;
  out.overview = "We met.";
  out.summary = {"Shipped", "Hired"};
  // The bullet's sub-item is there to be left out: only the bullet's own text enters the passage.
  // The same goes for "Sam" on the action item below.
  out.sections = {store::Section{"Plans", {store::Bullet{"Launch", {"not this sub-item"}}}}};
  out.decisions = {"Go"};
  out.action_items = {store::ActionItem{"Write it", "Sam", std::nullopt, std::nullopt}};
  n.notes = out;
  auto ps = meeting_passages(n);
  ASSERT_EQ(ps.size(), 1u);
  // The order is fixed: title, date, overview, summary, each section's heading with its bullets,
  // decisions, then to-dos. The notes passage has no start time, and without transcript lines it
  // is the only one.
  EXPECT_EQ(ps[0], (MeetingPassage{"Weekly sync\n5 Mar\nWe met.\nShipped\nHired\nPlans\nLaunch\n"
                                   "Decision: Go\nTo-do: Write it",
                                   std::nullopt}));
}

TEST(Meetings, TranscriptGroupsByTime) {
  struct Case {
    std::vector<std::int64_t> at;
    std::vector<std::int64_t> starts;
  };
  // In the first case 149999 still belongs to the group that began at 0, while 150000 is exactly
  // the group length away and starts the next. A meeting without lines gives no passages at all.
  const std::vector<Case> cases = {
      {{0, 100000, 149999, 150000}, {0, 150000}},
      {{0, 140000, 280000}, {0, 280000}},  // the group's start counts, not the previous line
      {{5000}, {5000}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto n = ready_note(1);
    for (auto at : c.at) n.segments.push_back(line(at, "t" + std::to_string(at)));
    EXPECT_EQ(starts(meeting_passages(n)), c.starts);
  }
}

TEST(Meetings, LabelsAndResumedMarkers) {
  auto n = ready_note(1);
  n.segments = {line(0, "[Resumed]"), line(1000, "hello", "mic"), line(2000, "[Resumed] again"),
                line(3000, "[Resumed]")};
  n.segments[2].speaker = 2;
  auto ps = meeting_passages(n);
  ASSERT_EQ(ps.size(), 1u);
  // The start is 1000 and not 0, because the marker at 0 opened no group.
  EXPECT_EQ(ps[0], (MeetingPassage{"You: hello\nSpeaker 2: [Resumed] again", 1000}));
}

// A real notes.db with meetings made through the meeting store.
class MeetingIndexing : public ::testing::Test {
 protected:
  // Opens a real notes.db in the test's own folder, and puts a model file into the folder that the
  // Model objects of model() are given.
  void SetUp() override {
    auto opened = store::NotesStore::open(dir_ / "notes.db");
    ASSERT_TRUE(opened) << opened.error().text();
    notes_ = store::make_shared_store(std::move(*opened));
    testing::write_model_file(dir_ / "models", 64);
  }

  // Makes a finished meeting through the store's own calls. Its two lines start at 0 and 1000 ms,
  // within one group, so it gives exactly one passage starting at 0. With `eligible` false only
  // the cleanup mode differs, which is enough to keep it out.
  std::int64_t add_meeting(const std::string& title, bool eligible = true) {
    return notes_->with([&](store::NotesStore& s) {
      auto id = s.create_note(title, MARCH_5).value();
      EXPECT_TRUE(s.add_segment(id, store::NewLine{"mic", "hello there", 0, 900, 1}));
      EXPECT_TRUE(s.add_segment(id, store::NewLine{"system", "hi back", 1000, 1900, 1}));
      EXPECT_TRUE(s.set_status(id, "ready"));
      EXPECT_TRUE(s.set_cleanup_mode(id, eligible ? "cloud" : "local_only"));
      return id;
    });
  }

  // Dereferences the result unchecked, so the id must be one that add_meeting returned.
  store::Note read(std::int64_t id) {
    return notes_->with([&](store::NotesStore& s) { return *s.get_note(id).value(); });
  }

  // One text per document, in order of id. Replacing a document gives it a new row, so a reindexed
  // meeting can move behind the others. The id itself isn't part of the text.
  std::vector<std::string> documents() {
    return kb_->with([](Kb& k) {
      return k.connection()
          .query_column<std::string>(
              "SELECT name || '|' || status || '|' || added_at || '|' || passages || '|' || "
              "note_id FROM documents ORDER BY id")
          .value();
    });
  }

  // The scripted loader hands out the given embedder. Passing a fake clock puts the warm-up's wait
  // under the test's control.
  std::shared_ptr<Model> model(std::shared_ptr<testing::ScriptedEmbedder> embedder,
                               util::Clock& clock = util::system_clock()) {
    return std::make_shared<Model>(dir_ / "models", testing::scripted_loader(embedder), clock);
  }

  // Declared first and so destroyed last, after the notes store that has its file open in this
  // folder.
  test::TempDir dir_;
  NotesHandle notes_;
  KbHandle kb_ = testing::memory_kb();
  // The documents' names contain a local date; the pinned zone keeps them at "5 Mar" on any
  // machine.
  PinnedZone utc_{"UTC"};
};

TEST_F(MeetingIndexing, StoresAndReplacesTheMeetingDocument) {
  const auto id = add_meeting("Weekly sync");
  // Without a model the passage is stored with a null vector and can be found by its words alone.
  index_meeting(kb_, read(id), std::nullopt);
  EXPECT_EQ(documents(),
            (std::vector<std::string>{"Weekly sync \u00B7 5 Mar|ready|" + std::to_string(MARCH_5) +
                                      "|1|" + std::to_string(id)}));
  EXPECT_EQ(count(kb_,
                  "SELECT count(*) FROM chunks WHERE vector IS NULL AND start_ms = 0 AND "
                  "section IS NULL AND page IS NULL"),
            1);
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'back'"), 1);
  // Kept to show later that the old passage row is really gone, not just overshadowed by a new
  // one.
  const auto old_chunk = count(kb_, "SELECT id FROM chunks");
  // Another meeting's passage after it, so a new passage id can't reuse the old one.
  index_meeting(kb_, read(add_meeting("Other")), std::nullopt);

  notes_->with([&](store::NotesStore& s) { EXPECT_TRUE(s.set_title(id, "Renamed")); });
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  index_meeting(kb_, read(id), LoadedModel{embedder, "m"});
  auto docs = documents();
  ASSERT_EQ(docs.size(), 2u);
  // The renamed meeting comes second now: its new row was added after the document of "Other".
  EXPECT_EQ(docs[1],
            "Renamed \u00B7 5 Mar|ready|" + std::to_string(MARCH_5) + "|1|" + std::to_string(id));
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks WHERE id = " + std::to_string(old_chunk)), 0);
  // Sixteen bytes are four 32-bit floats. Only the renamed meeting has a vector, since "Other" was
  // indexed without a model.
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks WHERE length(vector) = 16"), 1);
  // One full-text row for each of the two meetings; a third would be a leftover of the replaced
  // passage.
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks_fts"), 2);
}

TEST_F(MeetingIndexing, NotesWithoutLinesGiveOnePassage) {
  const auto id = notes_->with([&](store::NotesStore& s) {
    auto id = s.create_note("Planning", MARCH_5).value();
    EXPECT_TRUE(s.set_status(id, "ready"));
    EXPECT_TRUE(s.set_cleanup_mode(id, "cloud"));
    store::NoteOutput out;
    out.title = "Planning";
    out.summary = {"Agreed on dates"};
    out.decisions = {"Ship in May"};
    EXPECT_TRUE(s.save_notes(id, out, "m", MARCH_5));
    return id;
  });
  index_meeting(kb_, read(id), std::nullopt);
  auto texts = kb_->with([](Kb& k) {
    return k.connection()
        .query_column<std::string>(
            "SELECT f.text FROM chunks c JOIN chunks_fts f ON f.rowid = c.id WHERE c.start_ms IS "
            "NULL")
        .value();
  });
  // The join on rowid and id finds the text only if the full-text row was stored under the
  // passage's own id. Selecting on a null start time picks the notes passage.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Planning\n5 Mar\nAgreed on dates\nDecision: Ship in May"}));
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks"), 1);
}

TEST_F(MeetingIndexing, NotEligibleRemovesTheDocument) {
  const auto id = add_meeting("Sync");
  index_meeting(kb_, read(id), std::nullopt);
  ASSERT_EQ(documents().size(), 1u);
  // Indexing a meeting that has become a quick voice note must take away what was stored while it
  // still qualified.
  notes_->with([&](store::NotesStore& s) { EXPECT_TRUE(s.set_type(id, "memo")); });
  index_meeting(kb_, read(id), std::nullopt);
  EXPECT_TRUE(documents().empty());
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks_fts"), 0);
}

TEST_F(MeetingIndexing, FailedReplacementKeepsTheOldRows) {
  const auto id = add_meeting("Sync");
  index_meeting(kb_, read(id), std::nullopt);
  const auto before = documents();
  kb_->with([](Kb& k) {
    // The trigger refuses the passage insert, which comes after the old rows were deleted and the
    // new document row was written. Only undoing the whole transaction can bring the old state
    // back.
    EXPECT_TRUE(k.connection().execute_batch(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'full'); "
        "END;"));
  });
  util::LogCapture logs;
  index_meeting(kb_, read(id), std::nullopt);
  // The new document row would read the same as the old one, so the full-text count below matters
  // too: it shows that the deleted passage text came back.
  EXPECT_EQ(documents(), before);
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks_fts"), 1);
  EXPECT_TRUE(logs.contains("knowledge: meeting " + std::to_string(id) + " not indexed: full"));
}

TEST_F(MeetingIndexing, VectorsOfAReplacedModelAreDropped) {
  const auto id = add_meeting("Sync");
  kb_->with([](Kb& k) {
    // Records "newer" as the model whose vectors the store holds. The embedder below comes with
    // the identity "older", as if the model had been replaced while the meeting was being
    // embedded.
    EXPECT_TRUE(
        k.connection().execute("INSERT INTO meta (key, value) VALUES ('embed_model', 'newer')"));
  });
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  index_meeting(kb_, read(id), LoadedModel{embedder, "older"});
  // The passage itself is stored all the same; only its vector is left out, since vectors of two
  // models can't be compared with each other.
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks WHERE vector IS NULL"), 1);
}

TEST_F(MeetingIndexing, ReindexOnItsOwnThread) {
  const auto id = add_meeting("Sync");
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  auto m = model(embedder);
  reindex_meeting(kb_, m, notes_, id);
  reindex_meeting(kb_, m, notes_, 999);  // no such meeting: nothing happens
  // The thread is detached and can't be joined, so its result is polled for.
  ASSERT_TRUE(eventually([&] { return documents().size() == 1; }));
  // Waits for the model's own pass to end as well, before the vectors are counted and the
  // fixture's folder and stores are taken down.
  ASSERT_TRUE(eventually([&] { return !m->indexing(); }));
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks WHERE vector IS NOT NULL"), 1);
}

// The warm-up reads only the meetings the store names as the knowledge base's: the same that
// eligible() keeps, each case written into the file as the program stores it.
TEST_F(MeetingIndexing, TheStoreNamesTheMeetingsEligibleKeeps) {
  std::vector<std::int64_t> kept;
  for (const auto& c : eligibility_cases()) {
    // This note is never stored; it only carries the case's field values into the UPDATE below.
    auto n = ready_note(0);
    c.change(n);
    const auto id = add_meeting(c.name);
    notes_->with([&](store::NotesStore& s) {
      // Writes all four fields directly, so each case reaches the file exactly as given, including
      // an unset cleanup mode as NULL. The ASSERT leaves only the lambda, not the test.
      ASSERT_TRUE(s.connection().execute(
          "UPDATE notes SET status = ?2, cleanup_mode = ?3, cleanup_blocked = ?4, type = ?5 "
          "WHERE id = ?1",
          id, n.summary.status, n.cleanup_mode, n.cleanup_blocked, n.summary.type));
    });
    // Reads the meeting back, so eligible() is judged on what the file returns and not on the note
    // in memory.
    EXPECT_EQ(eligible(read(id)), c.eligible) << c.name;
    if (c.eligible) kept.push_back(id);
  }
  auto named = notes_->with([](store::NotesStore& s) { return s.knowledge_notes(); });
  ASSERT_TRUE(named) << named.error().text();
  // Compares the order too: the ids must come in the order the meetings were created.
  EXPECT_EQ(*named, kept);
}

TEST_F(MeetingIndexing, WarmUpStartsAfterThirtySecondsOrAtFirstUse) {
  const auto done = add_meeting("Done already");
  const auto fresh = add_meeting("Fresh");
  add_meeting("Local only", false);
  index_meeting(kb_, read(done), std::nullopt);
  const auto done_doc = count(kb_, "SELECT id FROM documents");

  util::FakeClock clock;
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  auto m = model(embedder, clock);
  // The warm-up writes its line at debug level, which the capture has to let through.
  util::LogCapture logs(spdlog::level::debug);
  auto thread = util::spawn_thread("", 0, [&] { warm_up(m, kb_, notes_); });
  ASSERT_TRUE(thread);
  // The clock may only move once the warm-up is asleep on it; time advanced earlier would not
  // count towards its 30 seconds.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(documents().size(), 1u);  // nothing before the 30 s are up
  clock.advance(std::chrono::seconds(1));
  thread->join();
  EXPECT_TRUE(logs.contains("startup: knowledge warm-up (idle) took"));
  auto docs = documents();
  // "Done already" and "Fresh"; the local-only meeting was never named by the store and has no
  // document.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs[1].starts_with("Fresh"));
  EXPECT_TRUE(docs[1].ends_with("|" + std::to_string(fresh)));
  // The meeting that had a document was skipped, not indexed again.
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM documents WHERE id = " + std::to_string(done_doc)), 1);
  ASSERT_TRUE(eventually([&] { return !m->indexing(); }));

  util::FakeClock second_clock;
  // A second model object, since the first one has already been used and its wait would end at
  // once. It gets a clock of its own, so the sleepers counted below are its own.
  auto second = model(embedder, second_clock);
  // Drops the lines of the first warm-up, so what is found below comes from the second.
  logs.clear();
  auto early = util::spawn_thread("", 0, [&] { warm_up(second, kb_, notes_); });
  ASSERT_TRUE(early);
  ASSERT_TRUE(second_clock.wait_for_sleepers(1));
  // Only 5 of the 30 seconds pass, so the idle limit can't be what ends the wait; the get() that
  // follows has to. The join would hang if it didn't.
  second_clock.advance(std::chrono::seconds(5));
  (void)second->get(kb_);  // a search needs the model
  early->join();
  EXPECT_TRUE(logs.contains("startup: knowledge warm-up (first use) took"));
  ASSERT_TRUE(eventually([&] { return !second->indexing(); }));
}

}  // namespace
}  // namespace quill::knowledge
