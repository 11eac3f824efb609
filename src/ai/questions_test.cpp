// Question classification over real HTTP against the fake cloud: verdicts passed through, null
// with the right log lines on every failure, one attempt within a (shortened) limit.
#include "ai/questions.h"

#include <gtest/gtest.h>

#include "ai/answer_settings.h"
#include "ai/answers_fixture.h"
#include "ai/test_fixture.h"
#include "util/log.h"

namespace quill::ai::questions {
namespace {

using namespace std::chrono_literals;
using util::Json;

constexpr const char* PATH = "/v1/questions/classify";

// The constructor registers an AnswerSettings with a one-second limit before a test body runs, so
// a reply delayed by three seconds overruns it without a long wait. The default arguments of
// classify let the failure tests call it bare; the tests that check the request pass their own
// lines and note id.
class ClassifyTest : public testing::AiTest {
 protected:
  ClassifyTest() {
    AnswerSettings s;
    s.classify_limit = 1s;
    app->manage(std::make_shared<AnswerSettings>(s));
  }
  std::optional<Verdict> classify(std::vector<Said> recent = {{"interviewer", "Why?"}},
                                  std::optional<std::string> previous = std::nullopt,
                                  std::int64_t note = 7) {
    return classify_question(*app, note, recent, previous, at);
  }
  // The handler captures copies of the status and the body, because it runs later, when the
  // request arrives, and these parameters are gone by then.
  void reply(int status, std::string body) {
    routes.override_path(PATH, [status, body](const Json&) { return std::pair{status, body}; });
  }
  // Line start, line end and sending time in milliseconds. The first test expects these numbers in
  // its log line, so changing them here means changing that text too.
  LineTimes at{12'000, 15'000, 15'200};
};

TEST_F(ClassifyTest, VerdictIsPassedThroughWithItsLine) {
  sign_in();
  // The reply takes 700 ms on the test's clock.
  routes.override_path(PATH, [this](const Json&) {
    // Moving the clock inside the handler puts the delay between sending and verdict: sent at
    // 15200, plus 700, gives the verdict time 15900 in the log line.
    clock.advance(700ms);
    return std::pair{
        200, std::string(R"({"question":true,"asks":1,"kind":"interview_question","x":[1]})")};
  });
  util::LogCapture log;
  auto verdict =
      classify({{"interviewer", "So"}, {"interviewer", "why did you leave?"}}, "Where?", -3);
  ASSERT_TRUE(verdict.has_value());
  // The extra key "x" is dropped, the integer 1 is accepted for asks and written back as 1.0, and
  // an absent "same" stays absent. The log line below prints the same number as plain 1.
  EXPECT_EQ(util::to_compact(verdict->to_json()),
            R"({"question":true,"asks":1.0,"kind":"interview_question"})");
  EXPECT_TRUE(log.contains(
      "questions: classify line 12000-15000, sent 15200, verdict 15900 (took 700 ms), asks 1, kind "
      "interview_question, same -, fallback false"));
  auto sent = fake.requests_to(PATH);
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      sent[0].body,
      R"({"recent":[{"speaker":"interviewer","text":"So"},{"speaker":"interviewer","text":"why did you leave?"}],"previous_question":"Where?"})");
  EXPECT_EQ(sent[0].header("x-note-id"), "-3");
}

TEST_F(ClassifyTest, SameAndNumbersInShortestForm) {
  sign_in();
  struct Case {
    const char* body;
    const char* line_tail;
  };
  // In the last case the JSON escape becomes a real line break once parsed. The log must show it
  // as a backslash and an n, or the kind could start a line of its own in the log.
  const Case cases[] = {
      {R"({"question":true,"asks":0.85,"kind":"k","same":0.5})",
       "asks 0.85, kind k, same 0.5, fallback false"},
      {R"({"question":false,"asks":0.1,"kind":"k","same":null})",
       "asks 0.1, kind k, same -, fallback false"},
      {R"({"question":true,"asks":0.9,"kind":"a\nforged line"})", "kind a\\nforged line, same -"},
  };
  for (const auto& c : cases) {
    reply(200, c.body);
    util::LogCapture log;
    EXPECT_TRUE(classify().has_value()) << c.body;
    EXPECT_TRUE(log.contains(c.line_tail)) << c.body;
  }
  // With nothing to send, both keys are still present: an empty array and an explicit null.
  EXPECT_EQ(classify_body({}, std::nullopt),
            Json::parse(R"({"recent":[],"previous_question":null})"));
}

TEST_F(ClassifyTest, NullOnEveryFailureWithItsLines) {
  sign_in();
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* fell_back;  // nullptr: no fall-back line
  };
  // The first four cases answer 200 with a body that can't be read as a verdict, which gives the
  // classification line alone. The last three fail on the status, which adds the fall-back line
  // with that status.
  const std::vector<Case> cases = {
      {"no kind", 200, R"({"question":true,"asks":1})", nullptr},
      {"question as text", 200, R"({"question":"yes","asks":1,"kind":"k"})", nullptr},
      {"a key twice", 200, R"({"question":true,"question":true,"asks":1,"kind":"k"})", nullptr},
      {"not JSON", 200, "<html>", nullptr},
      {"401", 401, "{}", "questions: classify fell back: Some(401)"},
      {"429", 429, "{}", "questions: classify fell back: Some(429)"},
      {"503", 503, "{}", "questions: classify fell back: Some(503)"},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    // Without this the request count at the end of the loop would include the requests of earlier
    // cases.
    fake.clear_requests();
    util::LogCapture log;
    EXPECT_FALSE(classify().has_value()) << c.name;
    EXPECT_TRUE(log.contains("asks -, kind -, same -, fallback true")) << c.name;
    // Comparing the two booleans checks both directions: the line must appear where one is
    // expected and must be missing where none is.
    EXPECT_EQ(log.contains("classify fell back"), c.fell_back != nullptr) << c.name;
    if (c.fell_back) {
      EXPECT_TRUE(log.contains(c.fell_back)) << c.name;
    }
    // One attempt, no wait.
    EXPECT_EQ(fake.requests_to(PATH).size(), 1u) << c.name;
  }
}

TEST_F(ClassifyTest, TimeLimitAndTransportFailures) {
  sign_in();
  {
    // No answer within the limit.
    fake.script(PATH, {.body = R"({"question":true,"asks":1,"kind":"k"})", .delay = 3s});
    // The scripted delay of 3 s is three times the limit, so the call ends by timeout before a
    // status arrives.
    util::LogCapture log;
    EXPECT_FALSE(classify().has_value());
    EXPECT_TRUE(log.contains("questions: classify fell back: timeout true"));
    EXPECT_TRUE(log.contains("fallback true"));
  }
  {
    // The limit runs out while the body arrives: the classification line only.
    fake.script(PATH, {.pieces = {{0ms, R"({"question":true,)"}, {3s, R"("asks":1,"kind":"k"})"}}});
    // Here the first piece comes at once and the second after 3 s, so the 1 s limit cuts the body
    // in the middle of the JSON object.
    util::LogCapture log;
    EXPECT_FALSE(classify().has_value());
    EXPECT_FALSE(log.contains("classify fell back"));
    EXPECT_TRUE(log.contains("fallback true"));
  }
  {
    // With the cloud switched off the call must end before a request is made, which the empty
    // request list proves.
    api.swap_cloud(false);
    fake.clear_requests();
    util::LogCapture log;
    EXPECT_FALSE(classify().has_value());
    EXPECT_TRUE(fake.requests_to(PATH).empty());
    EXPECT_FALSE(log.contains("classify fell back"));
    EXPECT_TRUE(log.contains("asks -, kind -, same -, fallback true"));
    // The last block needs the cloud on again; otherwise the call would stop at the switch and not
    // reach the closed port.
    api.swap_cloud(true);
  }
  {
    // This block stands last because nothing here makes the fake listen again. A refused
    // connection is logged as a fall-back with timeout false, unlike the delay in the first block.
    fake.stop_listening();
    util::LogCapture log;
    EXPECT_FALSE(classify().has_value());
    EXPECT_TRUE(log.contains("questions: classify fell back: timeout false"));
  }
}

TEST_F(ClassifyTest, SignedOutGivesTheLineOnly) {
  util::LogCapture log;
  EXPECT_FALSE(classify().has_value());
  EXPECT_TRUE(fake.requests_to(PATH).empty());
  // The fall-back line has the same prefix, so a count of one shows that the classification line
  // stands alone.
  EXPECT_EQ(log.count("questions: "), 1u);
  EXPECT_TRUE(log.contains("fallback true"));
}

TEST_F(ClassifyTest, WarmUpIsAlwaysNull) {
  EXPECT_EQ(warm_questions(*app, 4), Json(nullptr));  // signed out: nothing sent
  EXPECT_TRUE(fake.requests_to(PATH).empty());
  sign_in();
  EXPECT_EQ(warm_questions(*app, 4), Json(nullptr));
  auto sent = fake.requests_to(PATH);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"warm":true})");
  EXPECT_EQ(sent[0].header("x-note-id"), "4");
  reply(503, "{}");
  util::LogCapture log;
  EXPECT_EQ(warm_questions(*app, 4), Json(nullptr));
  EXPECT_TRUE(log.contains("questions: classify fell back: Some(503)"));
  // A failed warm-up reports its status but leaves no classification line, since no spoken line
  // was judged.
  EXPECT_FALSE(log.contains("classify line"));
}

// Strict here means that a missing field or a fraction such as 2.5 for a millisecond value is an
// error, while an unknown key such as "x" is let through.
TEST(ClassifyArguments, SaidAndLineTimesAreStrict) {
  EXPECT_TRUE(Said::from_json(Json::parse(R"({"speaker":"interviewer","text":"t","x":1})")));
  EXPECT_EQ(testing::failure(Said::from_json(Json::parse(R"({"speaker":"interviewer"})"))),
            "missing field `text`");
  EXPECT_TRUE(LineTimes::from_json(Json::parse(R"({"lineStartMs":1,"lineEndMs":2,"sentMs":3})")));
  EXPECT_FALSE(
      LineTimes::from_json(Json::parse(R"({"lineStartMs":1,"lineEndMs":2.5,"sentMs":3})")));
  EXPECT_EQ(
      testing::failure(LineTimes::from_json(Json::parse(R"({"lineStartMs":1,"lineEndMs":2})"))),
      "missing field `sentMs`");
}

TEST(HeldBy, ThreeReasonsAndTheUnknownVariantError) {
  EXPECT_EQ(held_by_from("partial hold"), HeldBy::PartialHold);
  EXPECT_EQ(held_by_from("own verdict"), HeldBy::OwnVerdict);
  EXPECT_EQ(held_by_from("cooldown"), HeldBy::Cooldown);
  EXPECT_EQ(testing::failure(held_by_from("holding")),
            "unknown variant `holding`, expected one of `own verdict`, `partial hold`, `cooldown`");
}

TEST(Shortest, RoundTripForm) {
  EXPECT_EQ(shortest(1.0), "1");
  EXPECT_EQ(shortest(0.85), "0.85");
  // The sum is not the double nearest to 0.3, so printing 0.3 would read back as a different
  // number; it takes 17 digits to keep it.
  EXPECT_EQ(shortest(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
}  // namespace quill::ai::questions
