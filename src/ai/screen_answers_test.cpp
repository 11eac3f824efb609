// Screen answers over real HTTP against the fake cloud's screen-analysis stream: items read as
// their newlines arrive however the bytes are cut, the stream's failures and fall-backs, and runs
// that are cancelled or superseded saving nothing.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ai/answers.h"
#include "ai/answers_fixture.h"
#include "metrics/test_app.h"
#include "support/eventually.h"
#include "support/fake_cloud_screen.h"
#include "util/crypto.h"
#include "util/log.h"

namespace quill::ai::answers {
namespace {

using namespace std::chrono_literals;
using util::Json;
using Stream = test::FakeScreenStream::Stream;

// The fixture scripts what the fake stream sends, runs analyze_screen against it and collects the
// texts handed to the callback. Most tests call script, then run or run_plain, and compare the
// returned answer with the log, the requests that reached the stream and the POST route, and what
// was saved for the note. Settings and the cloud switch are read at each run, so a test sets them
// before the call. The collected texts are shared with the callback under a mutex and build up
// over runs until a test clears them. The LineSplitter test at the end needs none of this.
class ScreenTest : public testing::AnswersTest {
 protected:
  ScreenTest() {
    screen_settings.screen_limit = 5s;
    note = meeting({});
  }

  // The stream route at `url` (the fake's own by default).
  notes_finalize::Backend backend_for(const std::string& url) {
    // A new Api is built for each run, so a change to cloud_on takes effect at the next call.
    auto made = cloud::Api::with({fake.base_url(), url, true});
    // ASSERT_TRUE can't be used here because the function returns a value.
    EXPECT_TRUE(made.has_value());
    made->swap_cloud(cloud_on);
    routes.require_token("tok-screen");
    return notes_finalize::Backend(*made, "tok-screen", settings);
  }

  std::expected<store::StoredAnswer, std::string> run(
      ScreenRequest request, std::optional<std::string> url = std::nullopt,
      CurrentCheck current = [] { return true; }) {
    // Zero stands for the fixture's own note; a test that needs an unknown note passes another
    // number, such as 999.
    if (request.note_id == 0) request.note_id = note;
    // Only an absent url is replaced by the fake's address. An empty string is passed on as it is,
    // which is how tests ask for a run without a stream.
    const std::string address = url.value_or(stream.url());
    auto backend = backend_for(address);
    TextCallback text = [this](const std::string& t) {
      // In the cancellation test the run is on another thread while the test polls seen_texts, so
      // both sides take the lock.
      std::lock_guard lock(texts_mutex);
      texts.push_back(t);
    };
    return analyze_screen(request, notes, backend, address, text, current, screen_settings);
  }
  // The time of 4'000 given here comes back as asked_ms in the saved answer.
  std::expected<store::StoredAnswer, std::string> run_plain() {
    return run(ScreenRequest{0, {"c2hvdA=="}, 4'000, std::nullopt, std::nullopt});
  }
  std::vector<std::string> seen_texts() {
    std::lock_guard lock(texts_mutex);
    return texts;
  }

  // The base class is constructed first, so the fake and its routes exist before the stream refers
  // to them, and they outlive it.
  test::FakeScreenStream stream{fake, routes};
  AnswerSettings screen_settings;
  bool cloud_on = true;
  std::int64_t note = 0;
  std::mutex texts_mutex;
  std::vector<std::string> texts;
};

// There is no newline at the end: each use adds its own, and one failure case leaves it out on
// purpose. The extra field x must be ignored by the reader.
const std::string DONE = R"({"done":{"problem":"2+2?","formattedAnswer":"**4**","x":1}})";

TEST_F(ScreenTest, ItemsAcrossOddChunkBoundaries) {
  // "Hel" and "lo" are reported as the growing text "Hel", then "Hello"; the reset reports "" and
  // "Four" starts afresh. The blank line, the "data:" line, the wrongly typed reset and text, the
  // unknown key and the array report nothing, and neither does the text after the done item.
  const std::string bytes = std::string(R"({"text":"Hel"})") + "\r\n" + "\n" +
                            "data: {\"text\":\"x\"}\n" + R"({"text":"lo"})" + "\n" +
                            R"({"reset":true})" + "\n" + R"({"reset":1,"text":5})" + "\n" +
                            R"({"text":"Four"})" + "\n" + R"({"other":1})" + "\n" + "[1,2]\n" +
                            DONE + "\n" + R"({"text":"after done"})" + "\n";
  // Every cut position in turn, each one splitting the stream in three.
  for (std::size_t cut = 1; cut + 7 < bytes.size(); cut += 7) {
    // Without this the texts of earlier passes would be compared too.
    texts.clear();
    // The first pass cuts at 1 and 8, the next at 8 and 15; the loop condition keeps the second
    // cut inside the bytes.
    stream.script({.bytes = bytes, .cuts = {cut, cut + 7}});
    auto got = run_plain();
    ASSERT_TRUE(got.has_value()) << cut << ": " << got.error();
    EXPECT_EQ(seen_texts(), (std::vector<std::string>{"Hel", "Hello", "", "Four"})) << cut;
    EXPECT_EQ(got->question, "Screen: 2+2?");
    EXPECT_EQ(got->answer, "**4**");
  }
  EXPECT_EQ(
      util::to_compact(saved(note).back().to_json()),
      R"({"asked_ms":4000,"speaker":"You","question":"Screen: 2+2?","answer":"**4**","sources":[],"mode":"screen"})");
}

TEST_F(ScreenTest, RequestHeadersAndBody) {
  stream.script({.bytes = DONE + "\n"});
  util::LogCapture log;
  ASSERT_TRUE(run(ScreenRequest{0, {"AAA", "BBB"}, 1, "never_invent", "  short please "}));
  auto sent = fake.requests_to(test::FakeScreenStream::PATH);
  ASSERT_EQ(sent.size(), 1u);
  // The instructions go out trimmed: "  short please " becomes "short please".
  EXPECT_EQ(
      sent[0].body,
      R"({"screenshots":["AAA","BBB"],"facts":"never_invent","instructions":"short please"})");
  // The digest must be taken over the exact bytes sent, so any change to the body after hashing
  // would show here.
  EXPECT_EQ(sent[0].header("x-amz-content-sha256"), util::hex(util::sha256(sent[0].body)));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-screen");
  EXPECT_EQ(sent[0].header("x-note-id"), "");
  // The script has no text item, hence None for the first text. The expected string stops before
  // the elapsed time, which varies.
  EXPECT_TRUE(log.contains("answers: screen answer first text None ms, done "));
  EXPECT_FALSE(log.contains("AAA"));  // screenshots never reach the log

  stream.script({.bytes = DONE + "\n"});
  ASSERT_TRUE(run(ScreenRequest{0, {"AAA"}, 1, std::nullopt, "   "}));
  // Instructions of spaces alone drop the key altogether, whereas absent facts are still written
  // as null.
  EXPECT_EQ(fake.requests_to(test::FakeScreenStream::PATH).back().body,
            R"({"screenshots":["AAA"],"facts":null})");
}

TEST_F(ScreenTest, TheFakesOwnStreamChecksTheDigest) {
  // The route's usual answer: it refuses a body whose digest header doesn't match (400), so a
  // good answer means the digest was right.
  auto got = run_plain();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->question, "Screen: not a JPEG");
}

TEST_F(ScreenTest, DoneItemsAndTheReadersMessages) {
  struct Case {
    std::string done_line;
    std::optional<std::string> error;  // none: read
  };
  // A done value may be an object or a two-element array read in field order, so ["p","a"] gives
  // problem p and answer a. The failing cases pin the exact wording of the reader's messages.
  const std::vector<Case> cases = {
      {R"({"done":["p","a"]})", std::nullopt},
      {R"({"text":"t","done":["p","a"]})"
       "\n"
       R"({"done":["p","a"]})",
       std::nullopt},
      {R"({"done":null})", "invalid type: null, expected struct ScreenReply"},
      {R"({"done":{"formattedAnswer":"a"}})", "missing field `problem`"},
      {R"({"done":["p"]})", "invalid length 1, expected struct ScreenReply with 2 elements"},
      {R"({"done":{"problem":"p","problem":"q","formattedAnswer":"a"}})",
       "duplicate field `problem`"},
      {R"({"done":{"problem":1,"formattedAnswer":"a"}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    stream.script({.bytes = c.done_line + "\n"});
    auto got = run_plain();
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << c.done_line << ": " << got.error();
      EXPECT_EQ(got->question, "Screen: p");
      EXPECT_EQ(got->answer, "a");
    } else {
      ASSERT_FALSE(got.has_value()) << c.done_line;
      // The reader's message is itself the error returned here, not SCREEN_FAILED.
      EXPECT_EQ(got.error(), *c.error) << c.done_line;
    }
  }
  // Even a done item that can't be read doesn't lead to the POST route.
  EXPECT_TRUE(fake.requests_to(std::string(SCREEN_PATH)).empty());
}

TEST_F(ScreenTest, StreamFailures) {
  // The recorder's callback refers to the vector and the mutex, so both are declared first and
  // destroyed after it.
  std::vector<metrics::Metric> recorded;
  std::mutex m;
  metrics::testing::RecordTo to([&](const metrics::Metric& metric) {
    std::lock_guard lock(m);
    recorded.push_back(metric);
  });
  struct Case {
    const char* name;
    Stream stream;
    std::vector<const char*> warnings;
  };
  // In the cut-off case the first item takes 13 bytes with its newline, so stopping after 20 lands
  // inside the second. The newline in the error item's message must appear in the log as a
  // backslash and an n, keeping the warning on one line.
  const std::vector<Case> cases = {
      {"an unterminated done item is never handled",
       {.bytes = std::string(R"({"text":"a"})") + "\n" + DONE},
       {"answers: screen stream ended without an answer"}},
      {"an error item",
       {.bytes = std::string(R"({"text":"a"})") + "\n" + R"({"error":"model\noverloaded"})" + "\n" +
                 DONE + "\n"},
       {"answers: screen analysis failed: model\\noverloaded"}},
      {"cut off half way",
       {.bytes = std::string(R"({"text":"a"})") + "\n" + R"({"text":"b"})" + "\n" + DONE + "\n",
        .cut_after = 20},
       {"answers: screen stream broke: ", "answers: screen stream ended without an answer"}},
      {"a stream that ends with nothing",
       {.bytes = "\n"},
       {"answers: screen stream ended without an answer"}},
  };
  for (const auto& c : cases) {
    stream.script(c.stream);
    // Each case has its own capture, so a warning from an earlier case can't satisfy a later one.
    util::LogCapture log;
    auto got = run_plain();
    ASSERT_FALSE(got.has_value()) << c.name;
    // The caller gets the same error in each case; only the log tells the causes apart.
    EXPECT_EQ(got.error(), SCREEN_FAILED) << c.name;
    for (const char* w : c.warnings) EXPECT_TRUE(log.contains(w)) << c.name << ": " << w;
  }
  {
    std::lock_guard lock(m);
    ASSERT_EQ(recorded.size(), 1u);  // only the error item records the metric
    EXPECT_EQ(recorded[0].app_error()->kind, metrics::ErrorKind::screen_answer);
  }
  EXPECT_TRUE(saved(note).empty());
  // Once the stream has started, its failure is final and the POST route isn't tried.
  EXPECT_TRUE(fake.requests_to(std::string(SCREEN_PATH)).empty());
}

TEST_F(ScreenTest, PendingBytesAreCapped) {
  // The text line is 212 bytes long. The pieces ending at 30 and 60 still fit within 64 bytes, and
  // the one ending at 90 goes over before any newline has arrived.
  screen_settings.stream_pending_cap = 64;
  stream.script(
      {.bytes = std::string(R"({"text":")") + std::string(200, 'a') + "\"}\n" + DONE + "\n",
       .cuts = {30, 60, 90}});
  util::LogCapture log;
  EXPECT_EQ(testing::failure(run_plain()), SCREEN_FAILED);
  EXPECT_TRUE(log.contains("answers: screen stream broke: a line longer than 64 bytes"));
  // Long lines that do end within the cap are fine.
  stream.script(
      {.bytes = std::string(R"({"text":")") + std::string(40, 'a') + "\"}\n" + DONE + "\n",
       .cuts = {10, 20, 30}});
  EXPECT_TRUE(run_plain().has_value());
}

TEST_F(ScreenTest, StatusesFallBackOrRefuse) {
  struct Case {
    int status;
    bool falls_back;
    const char* warning;
  };
  // 403, 404 and 500 move on to the POST route, while 400 and 401 end the run with no second
  // request.
  const Case cases[] = {
      {403, true, "answers: screen stream unavailable (403), using the POST route"},
      {404, true, "answers: screen stream unavailable (404), using the POST route"},
      {500, true, "answers: screen stream unavailable (500), using the POST route"},
      {400, false, "answers: screen stream refused: 400 Bad Request"},
      {401, false, "answers: screen stream refused: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    // The count of one POST below is per case, so requests of earlier cases must go.
    fake.clear_requests();
    stream.script({.bytes = DONE + "\n", .status = c.status});
    util::LogCapture log;
    auto got = run_plain();
    EXPECT_TRUE(log.contains(c.warning)) << c.status;
    const auto posts = fake.requests_to(std::string(SCREEN_PATH));
    if (c.falls_back) {
      ASSERT_TRUE(got.has_value()) << c.status << ": " << got.error();
      // The POST route's question differs from the "2+2?" scripted on the stream, which proves
      // that the body of the failed stream response wasn't used.
      EXPECT_EQ(got->question, "Screen: What is on the screen");
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].header("x-note-id"), std::to_string(note));
      EXPECT_EQ(posts[0].body, R"({"screenshots":["c2hvdA=="],"facts":null})");
    } else {
      EXPECT_EQ(testing::failure(got), SCREEN_FAILED) << c.status;
      EXPECT_TRUE(posts.empty()) << c.status;
    }
  }
}

TEST_F(ScreenTest, WithoutAStreamAddressThePostRouteAnswers) {
  util::LogCapture log;
  auto got = run(ScreenRequest{0, {"x"}, 1, {}, {}}, std::string());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->answer, "A screen answer.");
  // Having no stream address is a normal set-up, so no warning about it is logged.
  EXPECT_FALSE(log.contains("screen stream"));
  EXPECT_TRUE(fake.requests_to(test::FakeScreenStream::PATH).empty());
  EXPECT_TRUE(seen_texts().empty());

  // A reply that doesn't read: the POST route's failure text, warning and metric.
  routes.override_path(std::string(SCREEN_PATH), [](const Json&) {
    // The status is 200 but formattedAnswer is missing, so the failure has to come from reading
    // the body.
    return std::pair{200, std::string(R"({"problem":"p"})")};
  });
  log.clear();
  EXPECT_EQ(testing::failure(run(ScreenRequest{0, {"x"}, 1, {}, {}}, std::string())),
            SCREEN_FAILED);
  EXPECT_TRUE(log.contains("answers: screen analysis failed: bad reply from /v1/screen/analyze"));
}

TEST_F(ScreenTest, ConnectionRefusedAndCloudOff) {
  // Nothing listens at the stream address: offline, and no POST attempt.
  EXPECT_EQ(testing::failure(run(ScreenRequest{0, {"x"}, 1, {}, {}}, "http://127.0.0.1:1/stream")),
            SCREEN_OFFLINE);
  // Unlike a 403 or 404 response, a refused connection ends the run.
  EXPECT_TRUE(fake.requests_to(std::string(SCREEN_PATH)).empty());
  EXPECT_EQ(testing::failure(run(ScreenRequest{999, {"x"}, 1, {}, {}})), NO_SUCH_NOTE);
  // The unknown note is noticed before anything is sent.
  EXPECT_TRUE(fake.requests_to(test::FakeScreenStream::PATH).empty());
  // A stream address that can't carry the token is never sent to; the plain route answers.
  {
    util::LogCapture log;
    auto got = run(ScreenRequest{0, {"x"}, 1, {}, {}}, "wss://stream.example/v1/screen");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(
        log.contains("answers: screen stream unavailable (the stream address is not https)"));
    EXPECT_EQ(fake.requests_to(std::string(SCREEN_PATH)).size(), 1u);
    // The last check expects no requests at all, so those made up to here are dropped.
    fake.clear_requests();
  }
  cloud_on = false;
  EXPECT_EQ(testing::failure(run_plain()), CLOUD_DISABLED);
  EXPECT_EQ(testing::failure(run(ScreenRequest{0, {"x"}, 1, {}, {}}, std::string())),
            CLOUD_DISABLED);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ScreenTest, CancelledOrSupersededRunsSaveNothing) {
  // A slow stream: an item every 20 ms, never done.
  std::string slow;
  std::vector<std::size_t> cuts;
  for (int i = 0; i < 200; ++i) {
    slow += R"({"text":"."})"
            "\n";
    // A cut after each item makes every item a piece of its own, with the pause between them.
    cuts.push_back(slow.size());
  }
  for (bool by_newer_run : {false, true}) {
    // Texts left from the first pass would end the wait below before the second run had started
    // streaming.
    texts.clear();
    stream.script({.bytes = slow, .cuts = cuts, .pause = 20ms, .never_end = true});
    // The number is set before the run starts, because the run's check compares it with 41 and
    // would otherwise find it superseded at once.
    SCREEN_RUN.store(41);
    auto pending = std::async(std::launch::async, [this] {
      return run(ScreenRequest{0, {"x"}, 1, {}, {}}, std::nullopt,
                 [] { return SCREEN_RUN.load() == 41; });
    });
    // Two texts show that the run is in the middle of the stream when it is stopped.
    ASSERT_TRUE(test::eventually([&] { return seen_texts().size() >= 2; }, 5s));
    if (by_newer_run)
      SCREEN_RUN.store(42);
    else
      cancel_screen_answer();
    // The bounded wait turns a run that ignores the stop into a failure, where get alone would
    // block.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(testing::failure(pending.get()), SCREEN_STOPPED);
  }
  EXPECT_TRUE(saved(note).empty());
}

TEST_F(ScreenTest, TheCommandMarksItsRunAndSendsEvents) {
  capture("screen-answer");
  // The registered client has no stream address: the POST route, noticed at the save step.
  EXPECT_EQ(testing::failure(answer_screen(*app, ScreenRequest{note, {"x"}, 1, {}, {}}, 9)),
            "Not authenticated");
  // The run number is stored even though the command failed.
  EXPECT_EQ(SCREEN_RUN.load(), 9u);
  sign_in();
  auto got = answer_screen(*app, ScreenRequest{note, {"x"}, 3'000, {}, {}}, 10);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->asked_ms, 3'000);
  EXPECT_EQ(event_count("screen-answer"), 0u);  // the POST route sends no events
  cancel_screen_answer();
  // Cancelling sets the number to zero, so a check for a run numbered 9 or 10 no longer holds.
  EXPECT_EQ(SCREEN_RUN.load(), 0u);
}

TEST(LineSplitter, HandsOverWholeLinesOnly) {
  LineSplitter splitter(16);
  std::vector<std::string> lines;
  // The callback returns true each time, so the false from the last feed comes from the cap.
  auto take = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  EXPECT_TRUE(splitter.feed("ab", take));
  EXPECT_TRUE(splitter.feed("c\nde\nf", take));
  // Lines keep their newline, and "abc" is joined from two feeds; the "f" stays pending.
  EXPECT_EQ(lines, (std::vector<std::string>{"abc\n", "de\n"}));
  EXPECT_EQ(splitter.pending(), 1u);
  // One pending byte and 16 new ones make 17, over the cap of 16.
  EXPECT_FALSE(splitter.feed(std::string(16, 'x'), take));
  EXPECT_TRUE(splitter.over_cap());
}

}  // namespace
}  // namespace quill::ai::answers
