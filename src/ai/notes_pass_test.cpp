/*
 * Runs the notes pass against a fake server and a notes store, then reads back what a caller can
 * observe: the returned text, the meeting's status, the events, the error metric and the search
 * index. The fixture holds the app, store and server; a test creates meetings, arranges the
 * sign-in, the Cloud switch or a scripted reply, and then calls the pass. The rule for almost
 * silent meetings is a plain function and is tested from a table without the fixture. The drain
 * tests share two process-wide flags, so their SetUp clears both first.
 */
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/notes_cleanup.h"
#include "ai/notes_pass.h"
#include "ai/pass_fixture.h"
#include "knowledge/kb.h"
#include "metrics/sink.h"
#include "support/eventually.h"
#include "util/log.h"

namespace quill::ai::notes_finalize {
namespace {

using testing::FINALIZE;
using testing::LineSpec;
using testing::MeetingShape;
using util::Json;

// The process's metric hook, installed once for these tests: counts the notes app errors.
std::atomic<int>& notes_errors() {
  // Both statics are set up on the first call only, so the hook is installed once however many
  // tests run. The lambda needs no capture because the counter has static storage, and the counter
  // is atomic because a metric may be recorded on another thread.
  static std::atomic<int> count{0};
  static const bool installed = metrics::recorder_slot().set([](const metrics::Metric& m) {
    if (auto* e = m.app_error(); e && e->kind == metrics::ErrorKind::notes_finalize) ++count;
  });
  (void)installed;
  return count;
}

// Adds an in-memory search index and the two captured events to the pass fixture.
class NotesPassTest : public testing::PassTest {
 protected:
  // The hook has to be in place before a pass runs, or its errors would go uncounted. The index is
  // handed to the app as well as kept here, so the test queries the same store that the app
  // manages.
  NotesPassTest() {
    notes_errors();
    auto opened = knowledge::Kb::open(":memory:");
    EXPECT_TRUE(opened.has_value());
    kb = store::make_shared_store(std::move(*opened));
    app->manage(kb);
    for (const char* e : {"note_updated", "notes-failed"}) capture(e);
  }

  // A failed query counts as not indexed, the same as zero rows, so a broken query shows up in the
  // tests that expect true.
  bool indexed(std::int64_t id) {
    return kb->with([&](knowledge::Kb& k) {
      auto n = k.connection().query_column<std::int64_t>(
          "SELECT COUNT(*) FROM documents WHERE note_id = ?1", id);
      return n && !n->empty() && n->front() > 0;
    });
  }
  // The re-index runs on a thread of its own: give it time to show up (or not).
  bool indexed_soon(std::int64_t id) {
    // A false result means only that nothing appeared within 1.5 s. Tests that expect false
    // therefore rely on the re-index being quicker than that.
    return test::eventually([&] { return indexed(id); }, std::chrono::milliseconds(1500));
  }

  std::shared_ptr<store::SharedStore<knowledge::Kb>> kb;
};

// What one pass leaves behind. The event counts and the error count cover that pass alone, not the
// whole test.
struct Outcome {
  std::string status;
  std::string result;  // "" for success
  std::size_t updated = 0;
  std::size_t failed = 0;
  int errors = 0;
};

// A refusal (kept as heard, no speech) returns a text but leaves the meeting "ready", with no
// failure event and no error metric. A server failure sets "failed" and counts one error whatever
// the trigger. Only the "notes-failed" event depends on the trigger: Plain and KeptNote send it,
// Command does not.
TEST_F(NotesPassTest, OutcomeOfEachFailurePerTrigger) {
  struct Case {
    const char* name;
    PassTrigger trigger;
    MeetingShape shape;
    std::function<void(NotesPassTest&)> arrange;
    Outcome want;
  };
  // The replies are scripted from inside a row's arrange step, just before its pass. The last row
  // arranges nothing and expects success, so a scripted reply must not outlast its own row.
  const auto server_error = [this](NotesPassTest&) { fake.script(FINALIZE, {.status = 500}); };
  const auto session_ended = [this](NotesPassTest&) { fake.script(FINALIZE, {.status = 401}); };
  const std::string kept =
      "This note is kept as heard, so Quill doesn't write a summary or to-dos for it.";
  const std::vector<Case> cases = {
      {"kept as heard", PassTrigger::Plain, {.lines = talk(5), .mode = "local_only"}, {},
       {"ready", kept, 2, 0, 0}},
      {"no mode", PassTrigger::Command, {.lines = talk(5), .mode = std::nullopt}, {},
       {"ready", kept, 2, 0, 0}},
      {"no speech", PassTrigger::Plain, {.lines = {}}, {},
       {"ready", "No speech was captured, so there's nothing to summarize.", 2, 0, 0}},
      {"server error", PassTrigger::Plain, {.lines = talk(5)}, server_error,
       {"failed", "Our servers had a problem. Try again in a minute.", 2, 1, 1}},
      {"server error, kept", PassTrigger::KeptNote, {.lines = talk(5)}, server_error,
       {"failed", "Our servers had a problem. Try again in a minute.", 2, 1, 1}},
      {"server error, command", PassTrigger::Command, {.lines = talk(5)}, server_error,
       {"failed", "Our servers had a problem. Try again in a minute.", 2, 0, 1}},
      {"session ended", PassTrigger::Plain, {.lines = talk(5)}, session_ended,
       {"failed", "Your session ended. Sign in again, then try again.", 2, 1, 1}},
      {"converting, plain", PassTrigger::Plain, {.lines = talk(5), .blocked = "converting"}, {},
       {"ready", "", 2, 0, 0}},
  };
  // Without a session the pass would end at the token with "Not authenticated", and no row would
  // reach the outcome it describes.
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = meeting(c.shape);
    if (c.arrange) c.arrange(*this);
    {
      // Events from creating the meeting or from earlier rows must not count here. The lock is
      // needed because events can be recorded from other threads.
      std::lock_guard lock(events_mutex);
      events.clear();
    }
    // The counter is shared by the process and never reset, so each row compares the difference: a
    // count of 3 before and 4 after is one error.
    const int errors_before = notes_errors();
    auto r = finalize_note(*app, id, c.trigger);
    EXPECT_EQ(r ? std::string() : r.error(), c.want.result);
    EXPECT_EQ(status(id), c.want.status);
    EXPECT_EQ(event_count("note_updated"), c.want.updated);
    EXPECT_EQ(event_count("notes-failed"), c.want.failed);
    EXPECT_EQ(notes_errors() - errors_before, c.want.errors);
  }
}

// An ordinary meeting is queued for later when the server can't be reached. One being converted
// already has its status "ready" and keeps it, and its text asks the user to try again instead of
// promising later processing.
TEST_F(NotesPassTest, NoConnectionQueuesUnlessConverting) {
  sign_in();
  const auto plain = meeting({.lines = talk(5)});
  const auto converting = meeting({.lines = talk(5), .blocked = "converting"});
  fake.stop_listening();
  auto r = finalize_note(*app, plain, PassTrigger::Plain);
  EXPECT_EQ(r.error(), "No internet connection. The note will be processed when you're connected.");
  EXPECT_EQ(status(plain), "queued");
  // Calls finalize directly with skip_converting false. Through finalize_note a Plain pass returns
  // success for a converting meeting, as the outcome table shows, and the connection would never
  // be tried.
  auto c = finalize(notes, make_backend(), converting, {}, "en", false);
  EXPECT_EQ(c.error(), "No internet connection. Try again when you're connected.");
  EXPECT_EQ(status(converting), "ready");
  EXPECT_EQ(event_count("notes-failed"), 0u);
}

// The empty request list shows that the switch is checked before anything is sent, not after a
// failed call.
TEST_F(NotesPassTest, CloudOffQueuesAPlainPass) {
  sign_in();
  const auto id = meeting({.lines = talk(5)});
  api.swap_cloud(false);
  EXPECT_EQ(finalize_note(*app, id, PassTrigger::Plain).error(), "Cloud is disabled");
  EXPECT_EQ(status(id), "queued");
  EXPECT_TRUE(fake.requests_to(FINALIZE).empty());
}

// No sign_in() here. The token error comes back for both meetings, but only the cloud one is
// queued; the meeting kept as heard has nothing to wait for and stays "ready". Neither sends an
// event.
TEST_F(NotesPassTest, SignedOutQueuesACloudMeeting) {
  const auto id = meeting({.lines = talk(5)});
  const auto local = meeting({.lines = talk(5), .mode = "local_only"});
  EXPECT_EQ(finalize_note(*app, id, PassTrigger::Plain).error(), "Not authenticated");
  EXPECT_EQ(status(id), "queued");
  EXPECT_EQ(finalize_note(*app, local, PassTrigger::Plain).error(), "Not authenticated");
  EXPECT_EQ(status(local), "ready");
  EXPECT_EQ(event_count("note_updated"), 0u);
  EXPECT_FALSE(indexed_soon(id));

  const auto conv = meeting({.lines = talk(5), .blocked = "converting"});
  // For a converting meeting the token error picks the text: a failed refresh reads as a lost
  // connection, a missing login as an ended session. An id with no meeting, such as 9999 below,
  // gets the token error back unchanged.
  EXPECT_EQ(queue_until_signed_in(notes, conv, "Refresh failed: offline"),
            "No internet connection. Try again when you're connected.");
  EXPECT_EQ(queue_until_signed_in(notes, conv, "Not authenticated"),
            "Your session ended. Sign in again, then try again.");
  EXPECT_EQ(status(conv), "ready");
  EXPECT_EQ(queue_until_signed_in(notes, 9999, "Not authenticated"), "Not authenticated");
}

// Starts from "queued" so that reaching "ready" proves the pass changed the status. One short
// meeting fits in one window, hence exactly one request and no merge.
TEST_F(NotesPassTest, SuccessSavesNotesAndReindexes) {
  sign_in();
  const auto id = meeting({.lines = talk(5), .status = "queued"});
  auto r = finalize_note(*app, id, PassTrigger::Plain);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto n = note(id);
  EXPECT_EQ(n.summary.status, "ready");
  ASSERT_TRUE(n.notes);
  EXPECT_EQ(fake.requests_to(FINALIZE).size(), 1u);
  EXPECT_EQ(event_count("note_updated"), 2u);
  EXPECT_EQ(event_count("notes-failed"), 0u);
  EXPECT_TRUE(indexed_soon(id));
}

TEST_F(NotesPassTest, FailedPassIsNotReindexed) {
  sign_in();
  const auto id = meeting({.lines = talk(5)});
  fake.script(FINALIZE, {.status = 500});
  EXPECT_FALSE(finalize_note(*app, id, PassTrigger::Plain));
  EXPECT_FALSE(indexed_soon(id));
}

TEST_F(NotesPassTest, NothingSaidGetsPlaceholderNotesWithoutARequest) {
  sign_in();
  // Only markers: not refused as empty, but nothing was said.
  const auto markers = meeting({.lines = {{0, 10, "[Resumed]"}, {20, 30, "[Resumed]"}}});
  ASSERT_TRUE(finalize_note(*app, markers, PassTrigger::Plain).has_value());
  const auto n = note(markers);
  EXPECT_EQ(n.summary.status, "ready");
  ASSERT_TRUE(n.notes);
  EXPECT_EQ(n.notes->type, "other");
  EXPECT_TRUE(n.notes->summary.empty());
  // A memo with three words is written by the cloud all the same.
  const auto memo = meeting({.lines = {{0, 1000, "buy more milk"}}, .type = "memo"});
  ASSERT_TRUE(finalize_note(*app, memo, PassTrigger::Plain).has_value());
  EXPECT_EQ(fake.requests_to(FINALIZE).size(), 1u);
}

TEST(NothingSaid, Rule) {
  auto lines = [](std::vector<std::string> texts) {
    std::vector<store::Line> out;
    for (auto& t : texts) {
      store::Line l;
      l.text = std::move(t);
      out.push_back(std::move(l));
    }
    return out;
  };
  const std::string ten = "one two three four five six seven eight nine ten";
  // Builds n one-letter words separated by single spaces: words(3) is "w w w".
  const auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " w" : "w");
    return s;
  };
  struct Case {
    const char* name;
    std::vector<store::Line> lines;
    std::uint64_t dropped;
    std::int64_t duration_s;
    bool want;
  };
  // Six lines of four words and two of three make 30, above the 25-word limit, so the rows using
  // it are decided by dropped lines and pace alone.
  std::vector<store::Line> eight = lines({words(4), words(4), words(4), words(4), words(4),
                                          words(4), words(3), words(3)});  // 30 words
  // With 20 lines dropped against 8 kept, pace decides: 400 s asks for 40 words and 30 are too
  // few, while 300 s asks for exactly 30 and passes. With only 5 dropped, pace is not looked at,
  // even over 100,000 s. The ideographic space must separate words without counting as one: a, b
  // and 22 more make 24, and counting it would give 25 and flip the result.
  const std::vector<Case> cases = {
      {"no lines", {}, 0, 100, true},
      {"markers only", lines({"[Resumed]"}), 0, 100, true},
      {"24 words", lines({words(24)}), 0, 100'000, true},
      {"25 words", lines({words(25)}), 0, 100'000, false},
      {"mostly dropped and slow", eight, 20, 400, true},
      {"mostly dropped, not slow", eight, 20, 300, false},
      {"few dropped", eight, 5, 100'000, false},
      {"chinese counts characters", lines({"我们今天讨论了发布计划和预算问题还有很多事情要做明天再继续谈谈吧"}), 0, 10, false},
      {"chinese, too few", lines({"我们今天讨论了"}), 0, 10, true},
      {"ideographic space", lines({"a\u3000b " + words(22)}), 0, 10, true},
  };
  for (const auto& c : cases) EXPECT_EQ(nothing_said(c.lines, c.dropped, c.duration_s), c.want) << c.name;
}

// The server may answer with any to-do id, so the pass keeps only suggestions for ids that it
// sent.
TEST_F(NotesPassTest, SuggestionsOnlyForTodosSent) {
  sign_in();
  const auto earlier = meeting({.lines = talk(5)});
  std::int64_t sent_todo = 0;
  with_store([&](store::NotesStore& s) {
    sent_todo = *s.add_todo(earlier, "Send the deck", std::nullopt, std::nullopt);
    EXPECT_TRUE(s.set_todo_owner(sent_todo, "Ana"));
  });
  // Ana was in this meeting too, so her to-do is one it may have completed.
  const auto id = meeting({.lines = talk(5)});
  with_store([&](store::NotesStore& s) { EXPECT_TRUE(s.add_people(id, {"Ana"})); });
  // Guards the setup: with no candidates nothing would be sent, and the test would no longer tell
  // a sent to-do from an unsent one.
  const auto candidates = with_store([&](store::NotesStore& s) { return *s.done_candidates(id); });
  ASSERT_FALSE(candidates.empty());
  // An id far from the only to-do created here, so it can't have been part of the request.
  const std::int64_t unsent = sent_todo + 1000;
  // Returns three suggestions, two of them for the unsent id. The unsent "due" comes first, so
  // keeping just the first entry would not pass the test either.
  routes.override_path(FINALIZE, [&](const Json&) {
    Json r = Json::object();
    r["title"] = "Launch review";
    r["type"] = "meeting";
    for (const char* k : {"summary", "decisions", "action_items", "open_questions", "highlights"})
      r[k] = Json::array();
    r["model"] = "m1";
    r["due"] = Json::array({Json{{"id", unsent}, {"due", "Friday"}, {"reason", "said"}},
                            Json{{"id", sent_todo}, {"due", "Friday"}, {"reason", "said"}}});
    r["done"] = Json::array({Json{{"id", unsent}, {"reason", "done"}}});
    return std::make_optional(std::make_pair(200, util::to_compact(r)));
  });
  ASSERT_TRUE(finalize_note(*app, id, PassTrigger::Plain).has_value());
  const auto suggestions = with_store([](store::NotesStore& s) { return *s.suggestions(); });
  // Only the "due" for the to-do that went out is kept, with this meeting as its source.
  ASSERT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(suggestions[0].kind, "due");
  EXPECT_EQ(suggestions[0].todo_id, sent_todo);
  EXPECT_EQ(suggestions[0].source_note_id, id);
}

// The cloud call succeeds and only the write fails. The temporary trigger makes SQLite abort each
// insert into note_outputs with the text "disk full", which must reach the caller, while the
// status and the event match those of a failed request.
TEST_F(NotesPassTest, FailedSaveFailsThePass) {
  sign_in();
  const auto id = meeting({.lines = talk(5)});
  with_store([](store::NotesStore& s) {
    EXPECT_TRUE(s.connection()
                    .execute_batch("CREATE TEMP TRIGGER no_outputs BEFORE INSERT ON note_outputs "
                                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END;")
                    .has_value());
  });
  util::LogCapture logs;
  auto r = finalize_note(*app, id, PassTrigger::Plain);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("disk full"), std::string::npos);
  EXPECT_EQ(status(id), "failed");
  EXPECT_TRUE(logs.contains("notes: could not save notes: "));
  EXPECT_EQ(event_count("notes-failed"), 1u);
}

// ---- queued notes ----

class DrainTest : public NotesPassTest {
 protected:
  // The flags outlive a test. A DRAINING left set would make the next run_drains return at once,
  // as if another drain were running.
  void SetUp() override {
    DRAINING = false;
    AGAIN = false;
  }
};

// A switched-off Cloud is not an error for the drain: it returns success and the meeting keeps its
// place in the queue.
TEST_F(DrainTest, CloudOffReadsNothing) {
  sign_in();
  const auto id = meeting({.lines = talk(5), .status = "queued"});
  api.swap_cloud(false);
  EXPECT_TRUE(process_queued_notes(*app).has_value());
  EXPECT_EQ(status(id), "queued");
  EXPECT_TRUE(fake.requests().empty());
}

// Once one meeting fails and is still queued, the next ones would most likely fail the same way,
// so the drain ends there. One log line, naming the oldest meeting, shows that b and c were not
// tried.
TEST_F(DrainTest, StopsAtTheFirstMeetingThatStaysQueued) {
  sign_in();
  const auto a = meeting({.lines = talk(5), .status = "queued"});
  const auto b = meeting({.lines = talk(5), .status = "queued"});
  const auto c = meeting({.lines = talk(5), .status = "queued", .blocked = "converting"});
  fake.stop_listening();
  util::LogCapture logs;
  EXPECT_TRUE(process_queued_notes(*app).has_value());
  EXPECT_EQ(logs.count("not processed: "), 1u);
  EXPECT_TRUE(logs.contains(fmt::format("notes: queued note {} not processed: No internet", a)));
  EXPECT_EQ(status(a), "queued");
  EXPECT_EQ(status(b), "queued");
  EXPECT_EQ(status(c), "queued");
}

// A deleted meeting no longer counts as queued and must not stop the drain from reaching the next
// one.
TEST_F(DrainTest, SkipsWhatIsNoLongerQueuedAndWritesTheRest) {
  sign_in();
  const auto a = meeting({.lines = talk(5), .status = "queued"});
  const auto b = meeting({.lines = talk(5), .status = "queued"});
  EXPECT_TRUE(still_queued(notes, a));
  with_store([&](store::NotesStore& s) { EXPECT_TRUE(s.delete_note(a, true).has_value()); });
  EXPECT_FALSE(still_queued(notes, a));
  EXPECT_TRUE(process_queued_notes(*app).has_value());
  EXPECT_EQ(status(b), "ready");
  EXPECT_EQ(fake.requests_to(FINALIZE).size(), 1u);
}

TEST_F(DrainTest, RequestsDuringADrainFoldIntoOneMore) {
  std::atomic<int> drains{0};
  std::atomic<bool> release{false};
  std::thread first([&] {
    (void)run_drains([&]() -> std::expected<void, std::string> {
      // Only the first drain waits for release; the second, folded one runs straight through.
      if (++drains == 1)
        while (!release) std::this_thread::yield();
      return {};
    });
  });
  // The five requests must arrive while the first drain is inside its body. Any earlier and one of
  // them could start draining itself.
  ASSERT_TRUE(test::eventually([&] { return drains == 1; }));
  for (int i = 0; i < 5; ++i) {
    // Each returns at once without draining.
    EXPECT_TRUE(run_drains([]() -> std::expected<void, std::string> {
                  ADD_FAILURE() << "a second drain ran at the same time";
                  return {};
                }).has_value());
  }
  release = true;
  first.join();
  // Five requests during one drain add a single further drain, so 1 + 1 and not 1 + 5.
  EXPECT_EQ(drains, 2);
  EXPECT_FALSE(DRAINING);
  EXPECT_FALSE(AGAIN);
}

TEST_F(DrainTest, ARequestBetweenTheLastLookAndTheEndIsNotLost) {
  int drains = 0;
  bool once = false;
  auto body = [&]() -> std::expected<void, std::string> {
    ++drains;
    return {};
  };
  // The request arrives after AGAIN was read for the last time, while DRAINING is still set.
  (void)run_drains(body, [&] {
    // The hook runs again after the second drain. Without this guard it would ask for another
    // drain each time and the loop would not end.
    if (std::exchange(once, true)) return;
    EXPECT_TRUE(run_drains(body).has_value());
  });
  EXPECT_EQ(drains, 2);
  EXPECT_FALSE(DRAINING);
}

// A refused pass is only logged. The suggestions event follows a successful pass, since only that
// can have saved new suggestions.
TEST_F(DrainTest, FinishDrainedRefreshesFocusOnlyAfterSuccess) {
  sign_in();
  capture("todo_suggestions_changed");
  const auto local = meeting({.lines = talk(5), .mode = "local_only"});
  util::LogCapture logs;
  notes_cleanup::finish_drained(*app, local);
  EXPECT_TRUE(logs.contains("notes: no final notes for this recording: This note is kept as heard"));
  EXPECT_EQ(event_count("todo_suggestions_changed"), 0u);
  const auto id = meeting({.lines = talk(5)});
  notes_cleanup::finish_drained(*app, id);
  EXPECT_EQ(status(id), "ready");
  EXPECT_EQ(event_count("todo_suggestions_changed"), 1u);
}

// The command's caller gets the error text as its result, so no event is sent as well.
TEST_F(DrainTest, FinalizeNoteCommandAnnouncesNothing) {
  sign_in();
  const auto id = meeting({.lines = talk(5)});
  fake.script(FINALIZE, {.status = 500});
  auto r = finalize_note_command(*app, id);
  EXPECT_EQ(r.error(), "Our servers had a problem. Try again in a minute.");
  EXPECT_EQ(event_count("notes-failed"), 0u);
}

}  // namespace
}  // namespace quill::ai::notes_finalize
