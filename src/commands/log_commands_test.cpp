/*
 * Checks the escaping of page text and the three log handlers by what they write and what they
 * answer. The handlers that take a launch instant go through run, which builds a call, passes it
 * on and returns the captured answer; the render error test builds its call by hand because that
 * handler takes no launch instant. LogCapture collects the written lines, which are then searched
 * for expected fragments. Refusals are compared with their full error text, so rewording an error
 * breaks these tests.
 */
#include "commands/log_commands.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace quill::commands {
namespace {

using shell::Json;

// The flag answered tells a handler that never replied from one that replied with an error, since
// ok is false in both cases.
struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

// Calls one arm as the dispatcher would and keeps its answer.
template <class Arm>
Answer run(Arm arm, const char* name, Json args) {
  // The reply writes into this local by reference, so a handler under test must answer before it
  // returns; a later answer would write to a dead object.
  Answer a;
  shell::CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.window = "main";
  call.reply = shell::Reply([&a](bool ok, Json value) { a = {true, ok, std::move(value)}; });
  // The launch lies 250 ms in the past, so the elapsed time is positive. It also grows with the
  // running time, which is why the tests match t_ms= without a number.
  arm(call, std::chrono::steady_clock::now() - std::chrono::milliseconds(250));
  return a;
}

TEST(PageText, ControlCharactersCantStartALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case gives its length explicitly, because a string built from the bare literal would
  // end at the NUL. The last case shows that accented letters and symbols, whose UTF-8 bytes are
  // all 0x80 or above, pass unchanged.
  const Case cases[] = {
      {"first paint", "first paint"},
      {"a\nINFO forged line", "a\\nINFO forged line"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"next\xc2\x85line", "next\\u{0085}line"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u{2028}par\\u{2029}"},
      {"back\\slash", "back\\\\slash"},
      {"é ünïcode ✓", "é ünïcode ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_text(c.in), c.out) << c.in;
}

TEST(LogStartup, ThePageStepReachesTheLogEscaped) {
  util::LogCapture logs;
  auto a =
      run(log_startup, "log_startup", {{"step", "x\n2026-01-01T00:00:00Z INFO fake"}, {"ms", 7}});
  ASSERT_TRUE(a.answered && a.ok);
  EXPECT_TRUE(logs.contains("startup: x\\n2026-01-01T00:00:00Z INFO fake at 7 ms"));
  // The step holds a line feed, colons and capitals, which a performance name refuses, so it
  // becomes "other" while the debug line keeps it escaped.
  EXPECT_TRUE(logs.contains("perf: launch_ui other ui_ms=7 t_ms="));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Sends a question once as an object and once as an array. The negative wait shows the two
// treatments: -20 in the readable line, 0 in the performance line.
TEST(LogQuestionFired, WritesTheLineAndThePerformanceLine) {
  util::LogCapture logs;
  const Json fired = {{"end_ms", 61000},    {"fired_ms", 61900}, {"wait_ms", -20},
                      {"held_by", nullptr}, {"held_ms", 0},      {"jev", true},
                      {"again", false}};
  auto a = run(log_question_fired, "log_question_fired", {{"fired", fired}});
  ASSERT_TRUE(a.answered && a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(
      logs.contains("questions: fired, question ended 61000, went 61900, wait -20 ms, "
                    "held 0 ms by nothing, jev true, again false"));
  EXPECT_TRUE(logs.contains("perf: question_fired wait_ms=0 held_ms=0 t_ms="));

  // Without clearing, a line left by the object form could satisfy the checks on the array form.
  logs.clear();
  a = run(log_question_fired, "log_question_fired",
          {{"fired", Json::array({1, 2, 300, "cooldown", 450, false, true})}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(logs.contains("wait 300 ms, held 450 ms by cooldown, jev false, again true"));
  EXPECT_TRUE(logs.contains("perf: question_fired wait_ms=300 held_ms=450 t_ms="));
}

TEST(LogQuestionFired, RefusesWhatDoesntRead) {
  // Leaves out held_by on purpose: the cases then fail only through the one field they change, and
  // the last check shows that this base is accepted as it stands.
  const Json good = {{"end_ms", 1},  {"fired_ms", 2}, {"wait_ms", 3},
                     {"held_ms", 4}, {"jev", true},   {"again", false}};
  struct Case {
    Json args;
    std::string error;
  };
  // Both helpers change a copy, so the base stays intact for the next case.
  auto with = [&](const char* key, Json value) {
    Json f = good;
    f[key] = std::move(value);
    return Json{{"fired", f}};
  };
  auto without = [&](const char* key) {
    Json f = good;
    f.erase(key);
    return Json{{"fired", f}};
  };
  const std::string lead = "invalid args `fired` for command `log_question_fired`: ";
  // The first case lacks the lead because the key "fired" itself is missing, which is answered
  // before read_fired is called. The others fail inside read_fired and carry its text after the
  // lead.
  const Case cases[] = {
      {Json::object(), "command log_question_fired missing required key fired"},
      {without("jev"), lead + "missing field `jev`"},
      {with("held_by", "boredom"),
       lead +
           "unknown variant `boredom`, expected one of `own verdict`, `partial hold`, `cooldown`"},
      {with("wait_ms", 1.5), lead + "invalid type: floating point `1.5`, expected i64"},
      {with("jev", "yes"), lead + "invalid type: string \"yes\", expected a boolean"},
      {Json{{"fired", Json::array({1, 2, 3})}},
       lead + "invalid length 3, expected struct Fired with 7 elements"},
      {Json{{"fired", "x"}}, lead + "invalid type: string \"x\", expected struct Fired"},
  };
  for (const auto& c : cases) {
    auto a = run(log_question_fired, "log_question_fired", c.args);
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_EQ(a.value, Json(c.error)) << c.args.dump();
  }
  // held_by absent counts as null.
  EXPECT_TRUE(run(log_question_fired, "log_question_fired", {{"fired", good}}).ok);
}

TEST(LogRenderError, OneBoundedEscapedLineNamingTheWindow) {
  util::LogCapture logs;
  Answer a;
  shell::CommandCall call;
  call.name = "log_render_error";
  call.window = "voicebar";
  call.args = {{"message", "TypeError: x is undefined\n2026-01-01T00:00:00Z INFO forged"},
               {"stack", "Bomb < VoiceBar < PageBoundary"}};
  call.reply = shell::Reply([&a](bool ok, Json value) { a = {true, ok, std::move(value)}; });
  log_render_error(call);
  ASSERT_TRUE(a.answered && a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(logs.contains(
      "interface: render error in voicebar: TypeError: x is undefined\\n2026-01-01T00:00:00Z "
      "INFO forged (components: Bomb < VoiceBar < PageBoundary)"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find('\n'), std::string::npos);

  // A page can't fill the log: each text is cut to its length.
  logs.clear();
  call.args = {{"message", std::string(1000, 'm')}, {"stack", std::string(5000, 's')}};
  call.reply = shell::Reply([&a](bool ok, Json value) { a = {true, ok, std::move(value)}; });
  log_render_error(call);
  ASSERT_TRUE(a.ok);
  // The characters around the run of m's pin both ends, so exactly 300 must be written. The checks
  // for one more character then rule out a longer run anywhere in the captured lines.
  EXPECT_TRUE(logs.contains(": " + std::string(RENDER_ERROR_MESSAGE_CHARS, 'm') + " ("));
  EXPECT_TRUE(logs.contains(std::string(RENDER_ERROR_STACK_CHARS, 's') + ")"));
  EXPECT_FALSE(logs.contains(std::string(RENDER_ERROR_MESSAGE_CHARS + 1, 'm')));
  EXPECT_FALSE(logs.contains(std::string(RENDER_ERROR_STACK_CHARS + 1, 's')));

  // The answer still holds the success of the previous call, so this check also fails if the
  // handler doesn't reply at all.
  call.args = {{"message", "x"}};
  call.reply = shell::Reply([&a](bool ok, Json value) { a = {true, ok, std::move(value)}; });
  log_render_error(call);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("command log_render_error missing required key stack"));
}

}  // namespace
}  // namespace quill::commands
