/*
 * Checks the live cleanup at two levels. The batch tests feed messages to a Worker, or lines to
 * the free functions, and look at what would be sent, without any network. The fixture tests send
 * through a fake cloud: first by calling send_next() step by step to follow the tries of each
 * line, then by running the whole loop on a thread fed through a channel. In those last tests the
 * channel has to be closed before the join, and the notes pass ends later on another thread, so
 * its results are waited for.
 */
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/notes_cleanup.h"
#include "ai/notes_pass.h"
#include "ai/pass_fixture.h"
#include "store/dictionary.h"
#include "support/eventually.h"
#include "util/log.h"

namespace quill::ai::notes_cleanup {
namespace {

using util::Json;
namespace nc = notes::cleanup;

// The default note 7 is the meeting that the Worker tests start; a line with another note id is
// meant to be ignored.
nc::Line line(std::int64_t id, std::int64_t start, std::int64_t end, std::string text,
              std::int64_t note = 7, std::string stream = "mic") {
  return nc::Line{id, note, std::move(stream), start, end, std::move(text), 0.9f};
}

// Every line starts at 0, so its end is its length. The batch and context functions use only the
// length and the position in the list, not the start times.
PendingLine cleaned(std::int64_t id, std::int64_t len, std::string clean, std::string stream = "mic") {
  return PendingLine{std::move(stream), "raw", std::move(clean), id, 0, len, 0};
}
PendingLine uncleaned(std::int64_t id, std::int64_t len) {
  return PendingLine{"mic", "raw " + std::to_string(id), std::nullopt, id, 0, len, 0};
}

TEST(CleanupBatches, LiveBatchWaitsForNinetySecondsOfFreshSpeech) {
  Worker w;
  w.on(nc::Start{7, false});
  w.on(line(1, 0, 30'000, "a"));
  w.on(line(2, 30'000, 60'000, "b"));
  w.on(line(3, 60'000, 89'999, "c"));
  // At 500 s this line alone would make a batch due, so the check below also proves that lines of
  // note 8 are not held while note 7 is recorded.
  w.on(line(9, 0, 500'000, "another meeting's line", 8));
  EXPECT_FALSE(w.next_batch());
  w.on(line(4, 89'999, 90'000, "d"));
  auto b = w.next_batch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->segments.size(), 4u);
  EXPECT_EQ(b->context, "");

  Worker exact;
  exact.on(nc::Start{7, false});
  exact.on(line(1, 0, 90'000, "a"));
  EXPECT_TRUE(exact.next_batch());
}

TEST(CleanupBatches, ContextCoversAboutTheLastMinuteOfCleanedLines) {
  // Oldest first: 20 s (left out), 40 s, 30 s, 10 s, then a raw line.
  std::vector<PendingLine> lines = {cleaned(1, 20'000, "old"), cleaned(2, 40'000, "forty"),
                                    cleaned(3, 30'000, "thirty", "system"), cleaned(4, 10'000, "ten"),
                                    uncleaned(5, 1'000)};
  EXPECT_EQ(context_text(lines, 5), "mic: forty\nsystem: thirty\nmic: ten");
  // The newest cleaned line is taken although its 70 s exceed the budget by themselves; after it
  // there is no room for \"a\".
  EXPECT_EQ(context_text({cleaned(1, 5'000, "a"), cleaned(2, 70'000, "long")}, 2), "mic: long");
  EXPECT_EQ(context_text({uncleaned(1, 5'000)}, 1), "");
}

TEST(CleanupBatches, RecleanRunsCloseAtNinetySeconds) {
  const std::vector<PendingLine> lines = {uncleaned(1, 50'000), cleaned(2, 10'000, "clean"),
                                          uncleaned(3, 50'000), uncleaned(4, 20'000)};
  auto batches = all_uncleaned_batches(lines);
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].segments.size(), 2u);
  EXPECT_EQ(batches[0].segments[0].id, 1);
  EXPECT_EQ(batches[0].segments[1].id, 3);
  EXPECT_EQ(batches[0].context, "");
  ASSERT_EQ(batches[1].segments.size(), 1u);
  EXPECT_EQ(batches[1].segments[0].id, 4);
  EXPECT_EQ(batches[1].context, "mic: clean");
  EXPECT_TRUE(all_uncleaned_batches({cleaned(1, 1, "x")}).empty());
}

// The body is compared as text, so the order of the keys counts as well. The ids are signed: -3
// and -1 must pass unchanged.
TEST(CleanupBatches, BodyAndReply) {
  CleanupBatch b{{{"mic", "hi", -3, 1, 2}}, ""};
  EXPECT_EQ(b.body(),
            R"({"segments":[{"id":-3,"start_ms":1,"end_ms":2,"stream":"mic","text":"hi"}],"context":""})");

  struct Case {
    const char* body;
    bool ok;
    std::size_t lines;
  };
  // A record may also come as an array with its fields in order: [2,\"b\"] is a line with id 2,
  // and in the third case the outer array stands for the object with \"lines\". Unknown keys are
  // let through, while a missing or repeated key, an empty body or text after the end refuses the
  // whole reply.
  const std::vector<Case> cases = {
      {R"({"lines":[]})", true, 0},
      {R"({"lines":[{"id":-1,"text":"a"},[2,"b"]],"extra":1})", true, 2},
      {R"([[[1,"a"]]])", true, 1},
      {"", false, 0},
      {R"({})", false, 0},
      {R"({"lines":[],"lines":[]})", false, 0},
      {R"({"lines":[{"id":1}]})", false, 0},
      {R"({"lines":[{"id":1,"text":"a","id":2}]})", false, 0},
      {R"({"lines":[]} x)", false, 0},
  };
  for (const auto& c : cases) {
    auto r = CleanupResponse::read(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->lines.size(), c.lines) << c.body;
    }
  }
}

class WorkerTest : public testing::PassTest {};

TEST_F(WorkerTest, FailedAndRefusedLinesGoTwiceAtMost) {
  auto backend = make_backend();
  Worker w;
  w.on(nc::Start{7, false});
  w.on(line(1, 0, 50'000, "first line of talk"));
  w.on(line(2, 50'000, 100'000, "second line of talk"));
  fake.script("/v1/notes/cleanup", {.status = 500});
  util::LogCapture logs;
  auto first = w.send_next(&backend);
  // A failed request gives an empty list and not \"no value\", because a try was made.
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(logs.count("notes cleanup: request failed, keeping raw lines: Other("), 1u);
  // Tried lines are no fresh speech: nothing is due until more comes or the recording ends.
  EXPECT_FALSE(w.send_next(&backend));
  w.on(line(3, 100'000, 100'500, "third"));
  EXPECT_FALSE(w.send_next(&backend));

  // The reply refuses line 1 (too short) and leaves out line 3.
  routes.override_path("/v1/notes/cleanup", [](const Json&) {
    return std::make_optional(std::make_pair(200, std::string(R"({"lines":[{"id":1,"text":"x"},{"id":2,"text":"Second line of talk."}]})")));
  });
  // After Stop the amount of fresh speech doesn't matter, so all three lines go out at once.
  w.on(nc::Stop{7});
  auto second = w.send_next(&backend);
  ASSERT_TRUE(second);
  // Line 3 goes on in lower case, so the full stop goes.
  EXPECT_EQ(*second, (std::vector<std::pair<std::int64_t, std::string>>{{2, "second line of talk"}}));
  w.set_clean(2, "second line of talk");
  // Line 3 has one try left; line 1 has had both.
  auto third = w.send_next(&backend);
  ASSERT_TRUE(third);
  const auto sent = fake.requests_to("/v1/notes/cleanup");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(body_of(sent[0])["segments"].size(), 2u);
  EXPECT_EQ(body_of(sent[1])["segments"].size(), 3u);
  // Still empty: no line had been cleaned when the second request was built.
  EXPECT_EQ(body_of(sent[1])["context"], "");
  ASSERT_EQ(body_of(sent[2])["segments"].size(), 1u);
  EXPECT_EQ(body_of(sent[2])["segments"][0]["id"], 3);
  EXPECT_EQ(body_of(sent[2])["context"], "mic: second line of talk");
  EXPECT_EQ(sent[2].header("X-Note-Id"), "7");
  EXPECT_FALSE(w.send_next(&backend));
  EXPECT_TRUE(w.take_drain());
}

// A minute of talk isn't enough while recording, so the first call spends no try. After Stop the
// line is tried twice, with one warning each, and then given up. Without this count the loop would
// never end for a user who isn't signed in.
TEST_F(WorkerTest, WithoutSignInEachLineStillCountsItsTries) {
  Worker w;
  w.on(nc::Start{7, false});
  w.on(line(1, 0, 60'000, "a minute of talk"));
  EXPECT_FALSE(w.send_next(nullptr));
  w.on(nc::Stop{7});
  util::LogCapture logs;
  EXPECT_TRUE(w.send_next(nullptr));
  EXPECT_TRUE(w.send_next(nullptr));
  EXPECT_FALSE(w.send_next(nullptr));
  EXPECT_EQ(logs.count("notes cleanup: not signed in, keeping raw lines"), 2u);
  EXPECT_TRUE(fake.requests_to("/v1/notes/cleanup").empty());
  EXPECT_TRUE(w.take_drain());
}

// Both recordings hold 200 s of talk, more than enough for a batch, so it is the local-only flag
// and the Discard that keep it from being sent.
TEST_F(WorkerTest, LocalOnlyAndForgottenMeetingsSendNothingAndGetNoPass) {
  Worker w;
  w.on(nc::Start{7, true});
  w.on(line(1, 0, 200'000, "talk"));
  w.on(nc::Stop{7});
  EXPECT_FALSE(w.next_batch());
  EXPECT_FALSE(w.take_drain());

  // Cloud switched off mid-recording: a second Begin with local-only drops what is held.
  Worker off;
  off.on(nc::Start{7, false});
  off.on(line(1, 0, 10'000, "talk"));
  off.on(nc::Start{7, true});
  EXPECT_TRUE(off.lines().empty());

  Worker forgot;
  forgot.on(nc::Start{7, false});
  forgot.on(line(1, 0, 200'000, "talk"));
  forgot.on(nc::Discard{7});
  // Nothing of a discarded meeting stays in memory, and note id 0 makes later lines of meeting 7
  // be ignored.
  EXPECT_TRUE(forgot.lines().empty());
  EXPECT_EQ(forgot.note_id(), 0);
  EXPECT_FALSE(forgot.next_batch());
  EXPECT_FALSE(forgot.take_drain());
}

// The task from the channel: cleaned texts respelled, stored and announced; the drained step
// runs the notes pass.
TEST_F(WorkerTest, RunStoresAnnouncesAndStartsThePass) {
  sign_in();
  // The cloud's answer keeps \"kwill\", so the \"Quill\" in the stored text and in the event can
  // only come from the dictionary step after the checks.
  app->manage(std::make_shared<store::Dictionary>("dictionary",
                                                  std::vector<std::string>{"kwill -> Quill"}));
  capture("segment_cleaned");
  capture("note_updated");
  capture("todo_suggestions_changed");
  auto lines = talk(12);
  lines[0].text = "so we use kwill for the launch plan notes today";
  const auto id = meeting({.lines = lines, .status = "recording"});
  const auto stored = note(id).segments;

  auto [tx, rx] = util::make_channel<Msg>();
  std::thread task([this, rx = std::move(rx)]() mutable { run(*app, notes, std::move(rx)); });
  tx.send(nc::Start{id, false});
  for (const auto& l : stored)
    tx.send(nc::Line{l.id, id, l.stream, l.start_ms, l.end_ms, l.text, 0.9f});
  tx.send(nc::Stop{id});
  // Drops the sending end, which closes the channel. run() would otherwise wait for the next
  // message and the join would never return.
  tx = {};
  task.join();

  // Every line had at least one try in a batch; the fake trims, so every line is accepted.
  EXPECT_FALSE(fake.requests_to("/v1/notes/cleanup").empty());
  EXPECT_TRUE(raw_ids(id).empty());
  EXPECT_EQ(note(id).segments[0].text, "so we use Quill for the launch plan notes today");
  EXPECT_EQ(event_count("segment_cleaned"), stored.size());
  {
    // The pass may still be running on its own thread and adding events, so the list is read under
    // its lock.
    std::lock_guard lock(events_mutex);
    const auto& first = events.front().second;
    EXPECT_EQ(util::to_compact(first),
              fmt::format(R"({{"note_id":{},"id":{},"text":"so we use Quill for the launch plan notes today"}})",
                          id, stored[0].id));
  }
  // The pass ends with today's focus, the last thing that touches the application.
  ASSERT_TRUE(test::eventually([&] { return event_count("todo_suggestions_changed") == 1; }));
  EXPECT_EQ(status(id), "ready");
  EXPECT_TRUE(note(id).notes.has_value());
  EXPECT_EQ(fake.requests_to("/v1/notes/finalize").size(), 1u);
}

// The stored lines are never sent over the channel, so the worker holds none. Stop then leads
// straight to the notes pass, with no cleanup request before it.
TEST_F(WorkerTest, DrainedStepRunsAtOnceWhenNothingIsLeft) {
  sign_in();
  capture("todo_suggestions_changed");
  const auto id = meeting({.lines = talk(4), .status = "recording"});
  auto [tx, rx] = util::make_channel<Msg>();
  std::thread task([this, rx = std::move(rx)]() mutable { run(*app, notes, std::move(rx)); });
  tx.send(nc::Start{id, false});
  tx.send(nc::Stop{id});
  tx = {};
  task.join();
  EXPECT_TRUE(fake.requests_to("/v1/notes/cleanup").empty());
  ASSERT_TRUE(test::eventually([&] { return event_count("todo_suggestions_changed") == 1; }));
  EXPECT_EQ(status(id), "ready");
}

}  // namespace
}  // namespace quill::ai::notes_cleanup
