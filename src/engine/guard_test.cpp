/*
 * Pins the guard's limits and text repairs with inputs on either side of each rule. Expected
 * results depend on the values in the knobs table, so changing a knob there can require new
 * numbers here. Each group of HallucinationGuard checks starts with its own object, because
 * earlier lines influence later answers.
 */
#include "engine/guard.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quill::engine {
namespace {

// The inverse of the guard's dB conversion for power levels: -30 dB becomes 0.001.
float from_db(float db) { return std::pow(10.0f, db / 10.0f); }

TEST(GuardLevels, QuietEchoAndRoomNoise) {
  // -42 dB lies between the two echo limits, so the margin decides: it is below -30 - 10 = -40,
  // but not below -33 - 10 = -43 in the next check.
  EXPECT_TRUE(guard::is_quiet_echo(from_db(-42), from_db(-30)));
  EXPECT_FALSE(guard::is_quiet_echo(from_db(-42), from_db(-33)));
  // The system is silent here, so only the rule for microphone levels below -45 dB can answer yes.
  EXPECT_TRUE(guard::is_quiet_echo(from_db(-46), 0.0f));
  // At -39 dB the microphone is above the soft limit of -40 dB, and even a very loud system
  // doesn't matter.
  EXPECT_FALSE(guard::is_quiet_echo(from_db(-39), from_db(0)));
  // Zero and NaN count as -120 dB.
  EXPECT_TRUE(guard::is_quiet_echo(0.0f, 0.0f));
  EXPECT_TRUE(guard::is_room_noise(0.0f));
  EXPECT_TRUE(guard::is_room_noise(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(guard::is_room_noise(from_db(-53)));
  EXPECT_FALSE(guard::is_room_noise(from_db(-51)));
}

TEST(GuardBleed, ByTable) {
  struct Case {
    HeardLine mic;
    std::vector<HeardLine> system;
    bool bleed;
  };
  // A microphone line from 1000 to 2000 ms accepts system lines that touch 0 to 3000 ms, hence the
  // pair starting at 3000 and 3001. "yeah" is a filler that needs only the overlap. Of the
  // four-word lines, the first has three words heard (3 >= 2.8) and the second two (2 < 2.8).
  const std::vector<Case> cases = {
      {{1000, 2000, "yeah"}, {{0, 1500, "we ship on friday"}}, true},
      {{1000, 2000, "yeah"}, {}, false},
      {{1000, 2000, "yeah"}, {{3001, 4000, "we ship on friday"}}, false},
      {{1000, 2000, "yeah"}, {{3000, 4000, "we ship on friday"}}, true},
      // One of two words heard (1 < 1.4), not both fillers.
      {{1000, 2000, "Friday, pizza"}, {{0, 1500, "on friday"}}, false},
      {{1000, 2000, "Okay, thanks!"}, {{0, 1500, "on friday"}}, true},
      {{1000, 2000, "we ship on monday"}, {{900, 2100, "We ship on Friday."}}, true},
      {{1000, 2000, "we ship soon monday"}, {{900, 2100, "We ship on Friday."}}, false},
      {{1000, 2000, "!!"}, {{900, 2100, "anything"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard::is_bleed(c.mic, c.system), c.bleed) << c.mic.text;
  }
}

TEST(HallucinationGuardTest, RepeatsScoresAndBoilerplate) {
  HallucinationGuard g;
  EXPECT_TRUE(g.keep("Hello there.", 1.0f));
  EXPECT_TRUE(g.keep("hello, there", 1.0f));
  // Case, punctuation and outer spaces don't matter, so this is the third "hello there" in a row.
  EXPECT_FALSE(g.keep("  Hello there!", 1.0f));
  EXPECT_FALSE(g.keep("Hello there", 1.0f));
  EXPECT_TRUE(g.keep("Something else", 1.0f));
  // The different line in between restarted the count, so this is a first occurrence again.
  EXPECT_TRUE(g.keep("Hello there", 1.0f));

  HallucinationGuard s;
  // In float, 1.0f - 0.6f is slightly below 0.4f, so a score of exactly 0.4 passes.
  EXPECT_TRUE(s.keep("a", 0.4f));
  EXPECT_FALSE(s.keep("b", 0.39f));
  EXPECT_FALSE(s.keep("c", std::numeric_limits<float>::quiet_NaN()));
  // A refused line still counts towards the repeats.
  HallucinationGuard r;
  EXPECT_FALSE(r.keep("same", 0.0f));
  EXPECT_TRUE(r.keep("same", 1.0f));
  EXPECT_FALSE(r.keep("same", 1.0f));

  // One object can serve the whole loop, because the lines all differ and repetition can't be what
  // refuses them.
  HallucinationGuard b;
  for (const char* line : {"Thanks for watching!", "and please SUBSCRIBE", "Subtitles by the team",
                           "Untertitel von Amara.org", "like and subscribe"}) {
    EXPECT_FALSE(b.keep(line, 1.0f)) << line;
  }
  // Three empty lines in a row: the third is refused.
  HallucinationGuard e;
  EXPECT_TRUE(e.keep("", 1.0f));
  EXPECT_TRUE(e.keep(" ", 1.0f));
  EXPECT_FALSE(e.keep("...", 1.0f));
}

TEST(GuardText, CollapseRepeats) {
  // Pairs stay and longer runs shrink to their first word as written, so "The," keeps its comma.
  // Spacing changes only when something was removed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the the the plan", "the plan"},
      {"the the plan", "the the plan"},
      {"I I I think", "I think"},
      {"w w w what", "what"},
      {"The, the THE   plan", "The, plan"},
      {"keep  its   spacing", "keep  its   spacing"},
      {"", ""},
      {"no no no", "no"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(guard::collapse_repeats(in), out) << in;
}

TEST(GuardText, DropStrayEnglish) {
  EXPECT_EQ(guard::drop_stray_english("Ja. Yes. Gut.", "de"), "Ja. Gut.");
  // The words up to the full stop form one sentence of four, too long to count as stray.
  EXPECT_EQ(guard::drop_stray_english("Yes, yes I did.", "de"), "Yes, yes I did.");
  // Without an end mark, the last two words are still judged as a sentence.
  EXPECT_EQ(guard::drop_stray_english("Gut. Yeah yep", "de"), "Gut.");
  EXPECT_EQ(guard::drop_stray_english("Ja. Yes. Gut.", "en"), "Ja. Yes. Gut.");
  EXPECT_EQ(guard::drop_stray_english("Ja. Yes. Gut.", std::nullopt), "Ja. Yes. Gut.");
  // Nothing is dropped, so the double space survives.
  EXPECT_EQ(guard::drop_stray_english("Ja.  Gut.", "de"), "Ja.  Gut.");
  EXPECT_EQ(guard::drop_stray_english("", "de"), "");
}

TEST(GuardText, Cuts) {
  EXPECT_EQ(guard::before_cut("so the?!."), "so the");
  // The trailing space hides the full stop, since only marks at the very end are removed.
  EXPECT_EQ(guard::before_cut("so the. "), "so the. ");

  struct Case {
    std::string prev, next;
    std::optional<std::string> lang;
    std::string expected;
  };
  // The cases with an empty `prev` test only the case rule, and "Über" makes it handle a first
  // letter of two bytes. In the last case the overlap is the full four words, leaving "six".
  const std::vector<Case> cases = {
      {"we will meet on Monday", "on Monday at noon", "en", "at noon"},
      {"we will meet on Monday.", "On monday, at noon", "en", "at noon"},
      {"", "The Plan", "en", "the Plan"},
      {"", "NASA said", "en", "NASA said"},
      {"", "I think", "en", "I think"},
      {"", "I'm here", "en", "I'm here"},
      {"", "Über alles", "en", "über alles"},
      {"", "Über alles", "de", "Über alles"},
      {"", "Über alles", std::nullopt, "über alles"},
      {"it ends here", "it ends here", "en", ""},
      {"x", "— ...", "en", ""},
      {"one two three four five", "two three four five six", "en", "six"},
  };
  for (const auto& c : cases) {
    // The view borrows from `c.lang`, which lives through the call.
    std::optional<std::string_view> lang;
    if (c.lang) lang = *c.lang;
    EXPECT_EQ(guard::after_cut(c.prev, c.next, lang), c.expected) << c.next;
  }
}

TEST(GuardText, Normalize) {
  EXPECT_EQ(guard::normalize("Thanks, for watching!"), "thanks for watching");
  // The dash between the words leaves no space behind, so they run together.
  EXPECT_EQ(guard::normalize("ÄRGER–über 2x"), "ärgerüber 2x");
}

}  // namespace
}  // namespace quill::engine
