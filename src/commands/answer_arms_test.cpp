// The answer commands through the dispatcher: arguments refused by the binding before any body
// runs, and the answers that need no network.
#include <gtest/gtest.h>

#include "ai/answers.h"
#include "commands/test_app.h"

namespace quill::commands {
namespace {

using util::Json;

// Registers the shared objects before each test, because an arm that binds an unregistered one
// answers with the missing-state text, which would hide the argument refusals and answers looked
// for here.
class AnswerArms : public ::testing::Test {
 protected:
  AnswerArms() { env.register_shared_objects(); }
  testing::CommandApp env;
};

TEST_F(AnswerArms, BindingRefusals) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Complete values that decode, so a row using them fails at its other argument and not at these.
  const Json question = {{"text", "q"}, {"speaker", "Them"}, {"timeMs", 1}};
  const Json at = {{"lineStartMs", 1}, {"lineEndMs", 2}, {"sentMs", 3}};
  // Binding stops at the first argument that fails, so everything bound before the broken one has
  // to decode. In the first row noteId 1 and the whole question pass, and only then is the mode
  // "screen" looked at and refused.
  const Case cases[] = {
      {"answer_question",
       {{"noteId", 1}, {"question", question}, {"mode", "screen"}, {"options", Json::object()}},
       "invalid args `mode` for command `answer_question`: unknown variant `screen`, expected one "
       "of `knowledge_ai`, `ai_only`, `last_60s`"},
      {"answer_question",
       {{"noteId", 1},
        {"question", {{"text", "q"}}},
        {"mode", "ai_only"},
        {"options", Json::object()}},
       "invalid args `question` for command `answer_question`: missing field `speaker`"},
      {"answer_question",
       {{"noteId", 1}, {"question", question}, {"mode", "ai_only"}},
       "command answer_question missing required key options"},
      {"classify_question",
       {{"noteId", 1}, {"recent", {{{"speaker", "interviewer"}}}}, {"at", at}},
       "invalid args `recent` for command `classify_question`: missing field `text`"},
      {"classify_question",
       {{"noteId", 1}, {"recent", Json::array()}, {"at", {{"lineStartMs", 1}, {"lineEndMs", 2}}}},
       "invalid args `at` for command `classify_question`: missing field `sentMs`"},
      {"answer_screen",
       {{"noteId", 1}, {"screenshots", Json::array()}, {"timeMs", 1}, {"run", -1}},
       "invalid args `run` for command `answer_screen`: invalid value: integer `-1`, expected u64"},
      {"ask_meetings_question",
       {{"facts", nullptr}},
       "command ask_meetings_question missing required key question"},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.command, c.args);
    // Checked with ASSERT because reading error() of a result that holds a value is undefined; the
    // streamed command name tells which row failed.
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command;
  }
}

TEST_F(AnswerArms, CancelAndSignedOutAnswers) {
  // A run number other than 0, so that the cancel's effect on it can be seen.
  ai::answers::SCREEN_RUN.store(5);
  EXPECT_EQ(env.call("cancel_screen_answer"), Json(nullptr));
  EXPECT_EQ(ai::answers::SCREEN_RUN.load(), 0u);
  // Nobody is signed in: a classification falls back to null, a warm-up is null, a screen answer
  // fails with the token's text after marking its run.
  const Json at = {{"lineStartMs", 1}, {"lineEndMs", 2}, {"sentMs", 3}};
  // Comparing with a JSON null holds only for a successful answer, so a refusal or an error would
  // fail here too.
  EXPECT_EQ(env.call("classify_question", {{"noteId", 1}, {"recent", Json::array()}, {"at", at}}),
            Json(nullptr));
  EXPECT_EQ(env.call("warm_questions", {{"noteId", 1}}), Json(nullptr));
  auto screen =
      env.call("answer_screen", {{"noteId", 1}, {"screenshots", {"x"}}, {"timeMs", 1}, {"run", 8}});
  EXPECT_EQ(screen.error(), "Not authenticated");
  // The cancel above left 0, so the 8 comes from the run argument of this failed call.
  EXPECT_EQ(ai::answers::SCREEN_RUN.load(), 8u);
}

}  // namespace
}  // namespace quill::commands
