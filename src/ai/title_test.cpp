/*
 * Pins how a note's title is chosen and shortened. title() gets a proposed title, the note's lines
 * and a date text, and the table shows the order of preference: a proposal made only of generic
 * words gives way to the first usable line, and the date is the last resort. The other tests call
 * the helpers directly: cut_title for the length limit, title_words for the split into lower-case
 * words.
 */
#include <string>

#include <gtest/gtest.h>

#include "ai/notes_finalize.h"

namespace quill::ai::notes_finalize {
namespace {

// Only the text is filled in, so the expected titles depend on nothing else in a line.
std::vector<store::Line> lines_of(std::initializer_list<const char*> texts) {
  std::vector<store::Line> out;
  for (const char* t : texts) {
    store::Line l;
    l.text = t;
    out.push_back(l);
  }
  return out;
}

// Handed over ready-made: the last-resort rows expect exactly this text, and no clock or time zone
// plays a part.
constexpr const char* DATE = "9 Mar, 14:05";

struct TitleCase {
  const char* name;
  std::string proposed;
  std::vector<store::Line> lines;
  std::string title;
};

TEST(TitleTest, ProposedTitlesAndTitlesFromLines) {
  const auto fallback = lines_of({"We ship on Monday."});
  const std::vector<TitleCase> cases = {
      {"good", "Q3 budget review", fallback, "Q3 budget review"},
      {"stop words only", "Quick call", fallback, "We ship on Monday"},
      {"digits", "Meeting 2", fallback, "We ship on Monday"},
      {"speaker label", "Call with Speaker 2", fallback, "We ship on Monday"},
      {"you and them", "You and them", fallback, "We ship on Monday"},
      {"trimmed", "  Launch plan  ", fallback, "Launch plan"},
      {"only punctuation", " -- ", fallback, "We ship on Monday"},
      {"empty", "", fallback, "We ship on Monday"},
      {"markers and fillers", "", lines_of({"[Resumed]", "Um, okay, so the budget is tight."}),
       "So the budget is tight"},
      {"so without a mark", "", lines_of({"So we agreed on Friday"}), "So we agreed on Friday"},
      {"only fillers", "", lines_of({"Hmm... right.", "Next steps:"}), "Next steps"},
      {"bare ok", "", lines_of({"ok"}), "Ok"},
      {"upper casing lengthens", "", lines_of({"ß-Bahn fährt."}), "SS-Bahn fährt"},
      {"ideographic full stop", "", lines_of({"予算の話です。"}), "予算の話です"},
      {"several marks", "", lines_of({"plan;.,"}), "Plan"},
      {"devanagari danda", "", lines_of({"बजट पर चर्चा।"}), "बजट पर चर्चा"},
      {"no usable line", "", lines_of({"[Audio skipped: transcription fell behind]", "...", "uh,"}),
       DATE},
      {"no lines", "Notes", {}, DATE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title(c.proposed, c.lines, DATE), c.title) << c.name;
  }
}

TEST(TitleTest, CutTitle) {
  // 81 characters with spaces: cut at the last space within the first 61, punctuation dropped.
  const std::string spaced =
      "Quarterly planning with finance, sales, and marketing; budget, hiring, roadmap ok";
  // The 61st character is the "t" of "budget", so the last space is the 55th, and the semicolon
  // before it goes too.
  EXPECT_EQ(cut_title(spaced), "Quarterly planning with finance, sales, and marketing…");
  // 70 characters without a space: the first 60, trailing marks dropped.
  std::string solid(59, 'a');
  // 59 + 1 + 10 = 70 characters. The dash is the 60th, so it ends the cut text and is dropped,
  // which leaves 59 letters before the ellipsis.
  solid.append("-").append(10, 'b');
  std::string solid_cut(59, 'a');
  solid_cut.append("…");
  EXPECT_EQ(cut_title(solid), solid_cut);
  EXPECT_EQ(cut_title(std::string(60, 'x')), std::string(60, 'x'));
  // Characters, not bytes.
  std::string accented;
  // Each é takes two bytes in UTF-8, so these 60 characters are 120 bytes and must still come back
  // whole.
  for (int i = 0; i < 60; ++i) accented += "é";
  EXPECT_EQ(cut_title(accented), accented);
  EXPECT_EQ(cut_title(accented + "é"), accented + "…");
  // Dropping trailing marks may use up the whole text; the ellipsis is still added.
  EXPECT_EQ(cut_title(std::string(61, '-')), "…");
  // A long proposed title is cut the same way.
  EXPECT_EQ(title(spaced, {}, DATE), cut_title(spaced));
}

TEST(TitleTest, TitleWords) {
  EXPECT_EQ(title_words("Q3 Budget—Review!"), (std::vector<std::string>{"q3", "budget", "review"}));
  EXPECT_EQ(title_words("ÉTÉ 2024"), (std::vector<std::string>{"été", "2024"}));
  // Vowel signs are alphabetic, so a Hindi word stays one word; a virama is not.
  EXPECT_EQ(title_words("किताब").size(), 1u);
  // The virama in the middle splits this word in two.
  EXPECT_EQ(title_words("चर्चा").size(), 2u);
  EXPECT_TRUE(title_words(" ... ").empty());
}

}  // namespace
}  // namespace quill::ai::notes_finalize
