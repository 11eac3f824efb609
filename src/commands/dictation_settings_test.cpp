// The dictation settings commands: the flags they set and the messages the dictation worker
// receives.
#include "commands/dictation_settings.h"

#include <gtest/gtest.h>

#include "capture/mic_choice.h"
#include "commands/test_app.h"
#include "dictation/event.h"
#include "dictation/style.h"

namespace quill::commands {
namespace {

using util::Json;

// Each test gets its own command app with the capture and voice objects registered, so the
// commands go through the real binding while the test holds the worker's end of the channel.
class DictationSettings : public ::testing::Test {
 protected:
  void SetUp() override { cmd.register_capture_and_voice(); }
  // Every message the worker has been sent so far.
  std::vector<dictation::Event> sent() {
    // try_recv takes messages off the channel, so a second call returns only what has arrived
    // since the first. The tests lean on this when they call it again to show that nothing more
    // was sent.
    std::vector<dictation::Event> out;
    while (auto e = cmd.dictation_rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  testing::CommandApp cmd;
};

TEST_F(DictationSettings, FlagsFollowTheirCommands) {
  struct Case {
    const char* command;
    const char* key;
    std::atomic<bool>* flag;
  };
  const Case cases[] = {{"set_headset_mic", "on", &mic_choice::headsetMic},
                        {"set_dictation_builtin_mic", "on", &mic_choice::dictationBuiltInMic},
                        {"set_try_it", "open", &TRY_IT_OPEN}};
  for (const auto& c : cases) {
    // True comes before false so that both directions are seen and the flags, which outlive the
    // test, end up cleared.
    for (bool on : {true, false}) {
      auto r = cmd.call(c.command, {{c.key, on}});
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(c.flag->load(), on) << c.command;
    }
    // Text isn't taken for a boolean: "yes" is refused.
    EXPECT_FALSE(cmd.call(c.command, {{c.key, "yes"}}).has_value());
  }
  EXPECT_TRUE(sent().empty());
}

// The slots are ordered messages, workChat, email, other, and the codes are formal 0, casual 1,
// veryCasual 2. In the second case messages gives 2 in slot 0 and other gives 0 in slot 3, while a
// null email stays NO_STYLE and the unknown key fax is ignored.
TEST_F(DictationSettings, StylesAreDecodedIntoTheFourCategories) {
  using dictation::style::NO_STYLE;
  struct Case {
    const char* styles;
    std::array<std::uint8_t, 4> codes;
  };
  const Case cases[] = {
      {R"({"email": "formal"})", {NO_STYLE, NO_STYLE, 0, NO_STYLE}},
      {R"({"messages": "veryCasual", "workChat": "casual", "email": null, "other": "formal",
          "fax": "formal"})",
       {2, 1, NO_STYLE, 0}},
      {R"({})", {NO_STYLE, NO_STYLE, NO_STYLE, NO_STYLE}},
  };
  for (const auto& c : cases) {
    auto r = cmd.call("set_dictation_style", {{"styles", Json::parse(c.styles)}});
    ASSERT_TRUE(r.has_value()) << r.error();
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    auto* style = std::get_if<dictation::Event::Style>(&got[0]);
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(style->codes, c.codes) << c.styles;
  }
  // Style names are case-sensitive, a number is no style, and the whole must be an object.
  for (const char* bad : {R"({"email": "Formal"})", R"({"email": 1})", R"([])"}) {
    auto r = cmd.call("set_dictation_style", {{"styles", Json::parse(bad)}});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid args `styles` for command `set_dictation_style`"))
        << r.error();
  }
  EXPECT_TRUE(sent().empty());
}

// The message goes in as raw text rather than as a Json value, so that the repeated `email` is
// still there when the styles are decoded.
TEST_F(DictationSettings, AStyleGivenTwiceInThePagesMessageIsRefused) {
  auto twice = cmd.app().invoke_message(
      "main",
      R"({"id":7,"cmd":"set_dictation_style","args":{"styles":{"email":"formal","email":"casual"}}})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(),
            "invalid args `styles` for command `set_dictation_style`: duplicate field `email`");
  EXPECT_TRUE(sent().empty());
  // The same message without the repeat goes through the same road.
  auto once = cmd.app().invoke_message(
      "main", R"({"id":8,"cmd":"set_dictation_style","args":{"styles":{"email":"casual"}}})");
  ASSERT_TRUE(once.has_value()) << once.error();
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(DictationSettings, PolishAndCuesReachTheWorkerInOrder) {
  // The argument `auto` arrives in the field `automatic`.
  ASSERT_TRUE(cmd.call("set_polish_settings", {{"cloud", true}, {"auto", false}, {"selection", true}}));
  ASSERT_TRUE(cmd.call("set_dictation_cues", {{"sounds", false}, {"mute", true}}));
  auto got = sent();
  ASSERT_EQ(got.size(), 2u);
  auto* polish = std::get_if<dictation::Event::PolishSettings>(&got[0]);
  ASSERT_NE(polish, nullptr);
  EXPECT_TRUE(polish->cloud);
  EXPECT_FALSE(polish->automatic);
  EXPECT_TRUE(polish->selection);
  auto* cues = std::get_if<dictation::Event::Cues>(&got[1]);
  ASSERT_NE(cues, nullptr);
  EXPECT_FALSE(cues->sounds);
  EXPECT_TRUE(cues->mute);
  // A missing argument sends nothing.
  EXPECT_FALSE(cmd.call("set_dictation_cues", {{"sounds", true}}).has_value());
  EXPECT_TRUE(sent().empty());
}

TEST_F(DictationSettings, AWorkerThatHasEndedIsNoFailure) {
  // Assigning an empty receiver drops the worker's end of the channel, so the message has nobody
  // to reach and the command must still answer success.
  cmd.dictation_rx = {};
  EXPECT_TRUE(cmd.call("set_dictation_cues", {{"sounds", true}, {"mute", true}}).has_value());
}

}  // namespace
}  // namespace quill::commands
