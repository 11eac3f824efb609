/*
 * Pins down the text functions with cases that simple ASCII handling would get wrong: case changes
 * that alter the length, spaces and digits outside ASCII, words without spaces between them, and
 * malformed bytes. Where a test loops over a table, the failing input is printed, so a new case
 * needs only a new row.
 */
#include "util/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quill::util {
namespace {

TEST(TextTest, LowerCasesByFullUnicodeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"HELLO World", "hello world"},
      {"İstanbul", "i\u0307stanbul"},  // dotted capital I keeps its dot as a combining mark
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"ПРИВЕТ", "привет"},
      {"\u1E9E", "ß"},  // capital sharp s
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
  EXPECT_EQ(to_upper("straße"), "STRASSE");
}

TEST(TextTest, CaseInsensitiveComparisonFolds) {
  // "Straße" has six letters and the prefix seven; they match because both fold to "strasse".
  EXPECT_TRUE(starts_with_ci("Straße Nord", "STRASSE"));
  // Σ, σ and the word-final ς all fold to σ.
  EXPECT_TRUE(equals_ci("ΣΊΣΥΦΟΣ", "σίσυφος"));
  EXPECT_FALSE(starts_with_ci("abc", "abd"));
}

TEST(TextTest, CharacterClasses) {
  struct Case {
    char32_t c;
    bool letter, number, space;
  };
  const Case cases[] = {
      {U'a', true, false, false},       {U'ß', true, false, false},
      {U'中', true, false, false},      {U'7', false, true, false},
      {U'\u0663', false, true, false},  // Arabic-Indic three (Nd)
      {U'\u216B', false, true, false},  // Roman numeral twelve (Nl)
      {U'½', false, true, false},       // No
      {U' ', false, false, true},       {U'\u00A0', false, false, true},
      {U'\u3000', false, false, true},  {U'\u2028', false, false, true},
      {U'\u200B', false, false, false},  // zero width space is not White_Space
      {U'-', false, false, false},
  };
  for (const auto& c : cases) {
    // The code point is printed as a number, since C++20 deletes the streaming of char32_t to a
    // narrow stream.
    EXPECT_EQ(is_letter(c.c), c.letter) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_number(c.c), c.number) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_whitespace(c.c), c.space) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(TextTest, AlphabeticIsWiderThanLetters) {
  // Combining vowel signs (Mc/Mn with Other_Alphabetic) and Roman numerals are alphabetic.
  EXPECT_TRUE(is_alphabetic(U'\u093E'));  // Devanagari vowel sign AA
  EXPECT_FALSE(is_letter(U'\u093E'));
  // Roman numeral twelve is in category Nl, which is both alphabetic and a number, while the digit
  // 7 is a number only.
  EXPECT_TRUE(is_alphabetic(U'\u216B'));
  EXPECT_TRUE(is_alphabetic_or_number(U'7'));
  EXPECT_FALSE(is_alphabetic(U'7'));
  EXPECT_FALSE(is_alphabetic_or_number(U'\u0301'));  // a combining accent is neither
  EXPECT_FALSE(is_alphabetic_or_number(U'-'));
}

// An apostrophe between letters, or a point or comma between digits, doesn't end a word, as
// "l'été", "3.14" and "1,000" show.
TEST(TextTest, WordsFollowUnicodeBoundaries) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Grüße, Welt! 123", {"Grüße", "Welt", "123"}},
      {"l'été est là", {"l'été", "est", "là"}},
      {"Привет — мир...", {"Привет", "мир"}},
      {"3.14 and 1,000", {"3.14", "and", "1,000"}},
      {"  \t ", {}},
      {"", {}},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(words(in), out) << in;
    EXPECT_EQ(count_words(in), out.size()) << in;
  }
  // Japanese has no spaces; the dictionary still splits it into several words.
  EXPECT_GE(count_words("日本語のテキストです"), 2u);
}

TEST(TextTest, TrimAndConversions) {
  // U+00A0 takes two bytes in UTF-8 and U+3000 three, so this passes only if both ends are trimmed
  // by whole code points.
  EXPECT_EQ(trim("\u00A0 hello world\u3000\n"), "hello world");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("x"), "x");

  std::string s = "aé中😀";
  EXPECT_EQ(to_u32(s), U"aé中😀");
  EXPECT_EQ(to_utf8(to_u32(s)), s);
  // Ten bytes but four code points, of 1, 2, 3 and 4 bytes.
  EXPECT_EQ(char_count(s), 4u);
  // The literal is in two pieces because "\xffb" would be read as a single hex escape.
  EXPECT_EQ(to_u32("a\xff"
                   "b"),
            U"a\uFFFDb");  // malformed bytes read as U+FFFD
}

TEST(TextTest, WhitespaceWordsSplitOnEveryKindOfSpace) {
  // The comma stays inside "c,d": only white space separates here, unlike in words().
  EXPECT_EQ(whitespace_words(" a\u00A0b\u3000\n c,d  "),
            (std::vector<std::u32string>{U"a", U"b", U"c,d"}));
  EXPECT_TRUE(whitespace_words(" \t\n").empty());
  EXPECT_TRUE(whitespace_words("").empty());
}

TEST(EscapeControls, OutsideTextCantBreakALogLine) {
  // In the NUL row the explicit length 8 (3 + 1 + 3 + 1) keeps the whole text; without it the
  // string would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, café", "plain text, café"},
      {"a\nforged: line", "a\\nforged: line"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {std::string("nul\0del\x7f", 8), "nul\\u0000del\\u007f"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_controls(in), out) << in;
}

}  // namespace
}  // namespace quill::util
