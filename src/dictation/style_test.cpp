/*
 * Pins down how dictated text is styled and how the application in front decides about it. Single
 * paragraphs go through apply first; apply_for_app then lets the application's id pick one of four
 * codes, and the code picks the style. Further checks cover reading those codes from the settings
 * JSON, and the app lists that choose paste keys and tell which applications are terminals or are
 * not read.
 */
#include "dictation/style.h"

#include <gtest/gtest.h>

#include "dictation/app_lists.h"

namespace quill::dictation::style {
namespace {

struct Case {
  Style style;
  std::string text;
  std::string out;
};

TEST(Style, ParagraphRules) {
  const std::vector<Case> cases = {
      {Style::formal, "thanks, see you soon", "Thanks, see you soon."},
      {Style::formal, "are you coming?", "Are you coming?"},
      {Style::formal, "", ""},
      {Style::formal, "ß is a letter", "SS is a letter."},
      {Style::casual, "See you soon.", "See you soon"},
      {Style::casual, "Wait...", "Wait.."},
      {Style::casual, "Really?", "Really?"},
      {Style::very_casual, "Sure. Talk to Anna tomorrow.", "sure. talk to Anna tomorrow"},
      {Style::very_casual, "I think so. NASA called.", "I think so. NASA called"},
      {Style::very_casual, "I'm late. The iPhone died.", "I'm late. the iPhone died"},
      {Style::very_casual, "I, for one. Ice melts!", "I, for one. ice melts!"},
      // The empty word between two spaces clears the sentence start.
      {Style::very_casual, "Hello.  World", "hello.  World"},
      {Style::very_casual, "Élan. Über alles", "élan. über alles"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(style::apply(c.text, c.style), c.out)
        << c.text << " as " << static_cast<int>(c.style);
}

TEST(Style, TheApplicationsCategoryChoosesTheStyle) {
  // messages: very casual, work chat: none, email: formal, other: casual.
  const Codes codes{2, NO_STYLE, 0, 1};
  struct AppCase {
    std::optional<std::string_view> app;
    std::string out;
  };
  // Each row styles the same two paragraphs. Formal closes "hi Tom" with its own full stop, which
  // shows that the paragraphs are styled separately. The input is lower case already, so casual
  // and very casual give the same text here.
  const std::vector<AppCase> cases = {
      {"com.apple.mail", "Hi Tom.\n\nSee you there."},
      {"org.gnome.Evolution", "Hi Tom.\n\nSee you there."},
      {"com.apple.MAIL", "hi Tom\n\nsee you there"},  // case differs: other
      {"com.hnc.Discord", "hi Tom\n\nsee you there"},
      {"Signal", "hi Tom\n\nsee you there"},
      {"Slack", "hi Tom\n\nsee you there."},  // no style: unchanged
      {"org.example.Unknown", "hi Tom\n\nsee you there"},
      {std::nullopt, "hi Tom\n\nsee you there"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_for_app(codes, c.app, "hi Tom\n\nsee you there."), c.out)
        << (c.app ? *c.app : "none");
  // A single line feed stays inside its paragraph.
  EXPECT_EQ(apply_for_app(codes, "com.apple.mail", "hi\nthere"), "Hi\nthere.");
  // Every code 3 (the default) leaves the text exactly as it came.
  EXPECT_EQ(apply_for_app(NO_STYLES, "com.apple.mail", " as  it\n\ncame. "), " as  it\n\ncame. ");
}

TEST(Style, SettingIsReadWithItsErrors) {
  // The null work chat and the absent fourth category both become 3, no style, and the unknown key
  // "extra" is ignored.
  auto codes = parse_codes(
      util::Json::parse(R"({"messages":"veryCasual","workChat":null,"email":"formal","extra":1})"));
  ASSERT_TRUE(codes.has_value()) << codes.error();
  EXPECT_EQ(*codes, (Codes{2, 3, 0, 3}));
  EXPECT_EQ(parse_codes(util::Json::object()).value(), NO_STYLES);
  EXPECT_EQ(parse_codes(util::Json::parse(R"({"email":"loud"})")).error(),
            "unknown variant `loud`, expected one of `formal`, `casual`, `veryCasual`");
  EXPECT_FALSE(parse_codes(util::Json::parse(R"({"email":1})")).has_value());
  EXPECT_FALSE(parse_codes(util::Json::parse(R"("formal")")).has_value());
}

TEST(AppLists, TerminalsMatchExactlyNeverReadIgnoresCase) {
  const PasteWay clipboard_terminal{PasteKey::control_shift_v, true, true};
  EXPECT_EQ(paste_way_of("org.gnome.Terminal"), clipboard_terminal);
  EXPECT_EQ(paste_way_of("Xfce4-terminal"), clipboard_terminal);
  EXPECT_EQ(paste_way_of("XTerm"), (PasteWay{PasteKey::shift_insert, true, true}));
  EXPECT_EQ(paste_way_of("URxvt"), (PasteWay{PasteKey::shift_insert, true, true}));
  // An entry with PasteKey::none still says something about the application, unlike the empty
  // optional that an id outside the list gives.
  EXPECT_EQ(paste_way_of("org.wezfurlong.wezterm"), (PasteWay{PasteKey::none, true, true}));
  // An editor takes one line and its own Control+V.
  EXPECT_EQ(paste_way_of("Code"), (PasteWay{PasteKey::control_v, true, false}));
  EXPECT_FALSE(paste_way_of("org.gnome.terminal").has_value());
  EXPECT_FALSE(paste_way_of("").has_value());
  EXPECT_TRUE(is_terminal_app("MATE-TERMINAL"));
  EXPECT_TRUE(is_terminal_app("ghostty"));
  EXPECT_FALSE(is_terminal_app("KeePassXC"));
  EXPECT_TRUE(is_never_read("KEEPASSXC"));
  EXPECT_TRUE(is_never_read("gnome-terminal-server"));
  EXPECT_TRUE(is_never_read("com.apple.terminal"));
  EXPECT_FALSE(is_never_read("org.gnome.Evolution"));
  EXPECT_FALSE(is_never_read(""));
}

}  // namespace
}  // namespace quill::dictation::style
