/*
 * Runs questions and catch-ups against a real meeting store and a fake cloud, and checks both what
 * is sent and what comes back. Each test writes meetings straight into the store, asks through the
 * public calls and then reads the requests the fake received. Request bodies are compared byte for
 * byte, so a change in key order, nulls or speaker names shows up here. The fake keeps its
 * requests for the length of a test, so helpers that expect a single request need the earlier ones
 * cleared. Failures are checked by the text the user sees and, for bad replies, by the logged
 * cause.
 */
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/notes_finalize.h"
#include "ai/test_fixture.h"

namespace quill::ai::notes_finalize {
namespace {

using testing::ASK;
using util::Json;

class AskTest : public testing::AiTest {
 protected:
  // A cloud meeting with these lines (start, end, text); returns its id.
  std::int64_t meeting(std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> lines,
                       std::optional<std::string> mode = "cloud") {
    return with_store([&](store::NotesStore& s) {
      auto id = s.create_note("Weekly", 1'773'014'400'000);
      EXPECT_TRUE(id.has_value());
      if (mode) {
        EXPECT_TRUE(s.set_cleanup_mode(*id, *mode).has_value());
      }
      for (const auto& [start, end, text] : lines) {
        store::NewLine l;
        // The stream follows from the start time, so a test picks the speaker by picking the
        // number: an even start gives "mic" and "You", an odd one such as 1'001 gives "system" and
        // "Them".
        l.stream = start % 2 == 0 ? "mic" : "system";
        l.raw_text = text;
        l.start_ms = start;
        l.end_ms = end;
        EXPECT_TRUE(s.add_segment(*id, l).has_value());
      }
      return *id;
    });
  }
  std::int64_t add_todo(std::int64_t note_id, const std::string& text) {
    return with_store([&](store::NotesStore& s) {
      auto id = s.add_todo(note_id, text, std::nullopt, std::nullopt);
      EXPECT_TRUE(id.has_value());
      return *id;
    });
  }
  // Expects exactly one request since the last clear, so a repeated or missing send fails here and
  // not in a later comparison.
  Json sent() {
    auto asks = fake.requests_to(ASK);
    EXPECT_EQ(asks.size(), 1u);
    return asks.empty() ? Json() : util::parse_or(asks.back().body, Json());
  }
  std::vector<std::int64_t> sent_ends() {
    std::vector<std::int64_t> out;
    // Kept in a local because the loop walks through parts of it.
    const Json body = sent();
    for (const auto& s : body["segments"]) out.push_back(s["end_ms"].get<std::int64_t>());
    return out;
  }
};

TEST_F(AskTest, QuestionBodyByteForByte) {
  sign_in();
  const auto id = meeting({{0, 1'000, "Hello"}, {1'001, 2'000, "Budget is tight"}});
  // A second meeting with its own to-do, to show that a question about one meeting also carries
  // the open to-dos of others.
  const auto other = meeting({{0, 10, "x"}});
  const auto t1 = add_todo(id, "Send deck");
  const auto t2 = add_todo(other, "Call Bo");
  // Saved notes make "notes" an object in the body; without them it is null, as in the catch-up
  // test.
  with_store([&](store::NotesStore& s) {
    store::NoteOutput out;
    out.title = "Weekly sync";
    out.type = "meeting";
    out.summary = {"s"};
    EXPECT_TRUE(s.save_notes(id, out, "m", 5).has_value());
  });
  auto answer = ask_note(*app, id, " \n How is the budget?\t\n", "never_invent");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto req = fake.requests_to(ASK).at(0);
  EXPECT_EQ(req.header("X-Note-Id"), std::to_string(id));
  // Every cloud meeting's open to-dos, in the form tested with to_send.
  const auto listed = with_store([](store::NotesStore& s) { return *s.askable_todos(); });
  ASSERT_EQ(listed.size(), 2u);
  // Built with the same function the code uses, so this test fixes where the to-dos stand in the
  // body and leaves their inner form to other tests.
  const std::string todos = util::to_compact(to_send(listed));
  EXPECT_NE(todos.find(R"("text":"Call Bo")"), std::string::npos);
  EXPECT_EQ(
      req.body,
      R"({"question":"How is the budget?","segments":[)"
      R"({"stream":"mic","start_ms":0,"end_ms":1000,"text":"Hello","speaker":"You"},)"
      R"({"stream":"system","start_ms":1001,"end_ms":2000,"text":"Budget is tight","speaker":"Them"}],)"
      R"("notes":{"title":"Weekly sync","type":"meeting","summary":["s"],"decisions":[],)"
      R"("action_items":[],"open_questions":[],"highlights":[]},"todos":)" +
          todos + R"(,"facts":"never_invent"})");
  // The fake repeats the question and the number of lines it got, which confirms the trimmed text
  // and both lines. It names each to-do it was sent, so both ids come back.
  EXPECT_EQ(
      util::to_compact(*answer),
      fmt::format(R"x({{"answer":"Answer to: How is the budget? (2 lines)","todos":[{},{}]}})x", t1,
                  t2));
}

TEST_F(AskTest, CatchUpBodyByteForByte) {
  sign_in();
  const auto id = meeting({{0, 100, "early"}, {800'000, 900'000, "late"}});
  // An open to-do exists, so the empty list in the body below is due to the catch-up and not to an
  // empty store.
  add_todo(id, "Send deck");
  auto answer = catch_up_note(*app, id, std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(
      fake.requests_to(ASK).at(0).body,
      R"({"question":"What did I miss? Give me a short catch-up of what was said in these last few minutes.",)"
      R"("segments":[{"stream":"mic","start_ms":800000,"end_ms":900000,"text":"late","speaker":"You"}],)"
      R"("notes":null,"todos":[],"facts":null})");
  // The fake names every to-do sent; none were.
  EXPECT_EQ((*answer)["todos"], Json::array());
}

TEST_F(AskTest, CatchUpWindow) {
  sign_in();
  struct Case {
    const char* name;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> lines;
    std::vector<std::int64_t> ends;
  };
  // The window is 300'000 ms before the last line's end. In the first case the cutoff is 600'000,
  // and a line ending exactly there is dropped. In the second it is negative, so both lines stay.
  // In the third the last line by start ends at 20'000, so both stay again; a cutoff taken from
  // the largest end would be 700'000 and would drop that line.
  const std::vector<Case> cases = {
      {"cut at exactly the window",
       {{0, 600'000, "a"}, {1, 600'001, "b"}, {800'000, 900'000, "c"}},
       {600'001, 900'000}},
      {"short meeting", {{0, 100'000, "a"}, {100'000, 200'000, "b"}}, {100'000, 200'000}},
      {"last by start, not the largest end",
       {{0, 1'000'000, "a"}, {10'000, 20'000, "b"}},
       {1'000'000, 20'000}},
      {"no lines", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper that reads the request expects just one, so the previous case's has to go.
    fake.clear_requests();
    const auto id = meeting(c.lines);
    ASSERT_TRUE(catch_up_note(*app, id, std::nullopt).has_value());
    EXPECT_EQ(sent_ends(), c.ends);
  }
}

TEST_F(AskTest, BodySizeLimitIsCheckedBeforeAnythingIsSent) {
  sign_in();
  // Find the text length that makes the body exactly the limit.
  const auto id = meeting({{0, 10, "x"}});
  auto note = with_store([&](store::NotesStore& s) { return *s.get_note(id); });
  const auto base = ask_body(*note, "q", std::nullopt, Json::array(), std::nullopt).size();
  // The base body already holds one letter of text, hence the + 1. The times and the question are
  // the same in each body and 'y' needs no escaping in JSON, so each added letter adds exactly one
  // byte.
  const std::string fill(ASK_BODY_LIMIT - base + 1, 'y');
  const auto exact = meeting({{0, 10, fill}});
  // One byte over the limit, so together the two meetings pin the limit as inclusive.
  const auto over = meeting({{0, 10, fill + "y"}});

  ASSERT_TRUE(ask_note(*app, exact, "q", std::nullopt).has_value());
  ASSERT_EQ(fake.requests_to(ASK).size(), 1u);
  EXPECT_EQ(fake.requests_to(ASK)[0].body.size(), ASK_BODY_LIMIT);

  fake.clear_requests();
  // The connections are counted as well as the requests, so even opening one for the long note
  // would be noticed.
  const auto connections = fake.connections();
  EXPECT_EQ(ask_note(*app, over, "q", std::nullopt).error(), "This note is too long to ask about.");
  // Cloud off does not change that answer.
  api.swap_cloud(false);
  // Cloud is off now, yet the text is still about the length, so the size is checked first.
  EXPECT_EQ(ask_note(*app, over, "q", std::nullopt).error(), "This note is too long to ask about.");
  EXPECT_TRUE(fake.requests_to(ASK).empty());
  EXPECT_EQ(fake.connections(), connections);
}

TEST_F(AskTest, OnlyTodosThatWereSentCount) {
  sign_in();
  const auto id = meeting({{0, 10, "x"}});
  const auto t5 = add_todo(id, "five");
  const auto t7 = add_todo(id, "seven");
  routes.override_path(ASK, [&](const Json&) -> std::optional<std::pair<int, std::string>> {
    // Names one sent to-do twice and one id that was not sent. The repeat has to survive, the
    // unknown id has to go, and the extra field must do no harm.
    return std::pair{
        200, fmt::format(R"({{"answer":"A","todos":[{},{},{}],"extra":1}})", t5, t7 + 1000, t5)};
  });
  auto answer = ask_or_catch_up(*app, id, "q", std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->answer, "A");
  EXPECT_EQ(answer->todos, (std::vector<std::int64_t>{t5, t5}));
  // A catch-up never gives to-dos back.
  auto catch_up = ask_or_catch_up(*app, id, std::nullopt, std::nullopt);
  ASSERT_TRUE(catch_up.has_value());
  EXPECT_TRUE(catch_up->todos.empty());
}

TEST_F(AskTest, EmptyQuestionIsSentWithTheWholeTranscript) {
  sign_in();
  // The first line lies far outside a catch-up window, whose cutoff here would be 700'000, so its
  // presence shows that an empty question is not taken for a catch-up.
  const auto id = meeting({{0, 10, "a"}, {900'000, 1'000'000, "b"}});
  ASSERT_TRUE(ask_note(*app, id, "", std::nullopt).has_value());
  EXPECT_EQ(sent()["question"], "");
  EXPECT_EQ(sent_ends(), (std::vector<std::int64_t>{10, 1'000'000}));
}

TEST_F(AskTest, FailureTexts) {
  const auto id = meeting({{0, 10, "x"}});
  const auto heard = meeting({{0, 10, "x"}}, "local_only");
  // No mode was ever chosen for this meeting, which must be refused just like "local_only".
  const auto no_mode = meeting({{0, 10, "x"}}, std::nullopt);
  // Signed out, so the call ends here although the note exists and could be asked about.
  EXPECT_EQ(ask_note(*app, id, "q", std::nullopt).error(), "Not authenticated");
  sign_in();
  EXPECT_EQ(ask_note(*app, 424242, "q", std::nullopt).error(), "No such note");
  EXPECT_EQ(ask_note(*app, heard, "q", std::nullopt).error(),
            "This note is kept as heard, so it can't be asked about.");
  EXPECT_EQ(catch_up_note(*app, no_mode, std::nullopt).error(),
            "This note is kept as heard, so it can't be asked about.");

  const std::string failed = "The answer could not be generated. Try again.";
  struct Case {
    const char* name;
    std::vector<test::FakeCloud::Scripted> replies;
    std::string error;
    const char* logged;  // the warning's failure text, or null
  };
  // Every case gives the user the same text, and only the log tells them apart. The 429 case
  // scripts two replies because the first one is retried; with just one, the second try would
  // succeed.
  const std::vector<Case> cases = {
      {"session ended",
       {{.status = 401, .body = "{}"}},
       failed,
       "Your session ended. Sign in again, then try again."},
      {"429 twice",
       {{.status = 429, .body = "{}"}, {.status = 429, .body = "{}"}},
       failed,
       "HTTP status 429 Too Many Requests"},
      {"no answer",
       {{.status = 200, .body = R"({"todos":[]})"}},
       failed,
       "bad reply from /v1/notes/ask"},
      {"todos not integers",
       {{.status = 200, .body = R"({"answer":"a","todos":["5"]})"}},
       failed,
       "bad reply from /v1/notes/ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& r : c.replies) fake.script(ASK, r);
    util::LogCapture log;
    EXPECT_EQ(ask_note(*app, id, "q", std::nullopt).error(), c.error);
    EXPECT_TRUE(log.contains(std::string("notes: could not answer a question: ") + c.logged));
  }
  // 429 then success answers after the one wait.
  fake.script(ASK, {.status = 429, .body = "{}"});
  // Read from the fixture's clock, so the wait between the two tries can be checked as exactly ten
  // seconds.
  const auto before = clock.now();
  EXPECT_TRUE(ask_note(*app, id, "q", std::nullopt).has_value());
  EXPECT_EQ(clock.now() - before, std::chrono::seconds(10));

  api.swap_cloud(false);
  EXPECT_EQ(ask_note(*app, id, "q", std::nullopt).error(), "Cloud is disabled");
  api.swap_cloud(true);
  // Comes last, because the fake is not started again and each later ask in this test would fail
  // to connect.
  fake.stop_listening();
  EXPECT_EQ(ask_note(*app, id, "q", std::nullopt).error(),
            "No internet connection. Ask again when you're connected.");
}

}  // namespace
}  // namespace quill::ai::notes_finalize
