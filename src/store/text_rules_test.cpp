/*
 * Checks the text rules by exact input and result. The due-phrase and sentence rules run through
 * tables, where one row is one rule or edge case, while the smaller rules get direct assertions.
 * Base dates are passed in by hand, so a phrase such as "Friday" has one right answer whatever day
 * the tests run. The one check that depends on the process environment sets the time zone itself
 * before it reads a date.
 */
#include "store/text_rules.h"

#include <gtest/gtest.h>

namespace quill::store {
namespace {

using namespace std::chrono;

Date d(int y, unsigned m, unsigned day) { return Date{year{y}, month{m}, std::chrono::day{day}}; }

// Folds the optional result into text, so that a phrase that isn't understood can stand in the
// table as "none" beside real dates.
std::string due(std::string_view phrase, Date base) {
  auto r = parse_due(phrase, base);
  return r ? format_date(*r) : "none";
}

struct DueCase {
  const char* phrase;
  Date base;
  const char* expected;
};

// The main base, 2025-03-05, is a Wednesday. A week ends on its Friday: the 5th gives the 7th, the
// 7th gives itself, and Saturday the 8th already gives the 14th. A month and day before the base
// roll into the next year ("March 1" gives 2026-03-01) unless the phrase names the year, while the
// base day itself stays ("march 5"). A bare weekday never means the base day, so "wed" gives the
// 12th.
TEST(ParseDue, PhrasesAgainstAFixedMeetingDate) {
  const Date wed = d(2025, 3, 5);
  const DueCase cases[] = {
      {"by 2025-04-01, or end of month", wed, "2025-04-01"},
      {"EOM", wed, "2025-03-31"},
      {"end of the month.", wed, "2025-03-31"},
      {"eom", d(2024, 12, 10), "2024-12-31"},
      {"end of month", d(2024, 2, 3), "2024-02-29"},
      {"end-of-month", wed, "none"},
      {"end of week", wed, "2025-03-07"},
      {"end of week", d(2025, 3, 7), "2025-03-07"},
      {"end of week", d(2025, 3, 8), "2025-03-14"},
      {"this week", d(2025, 3, 9), "2025-03-14"},
      {"next week", wed, "2025-03-10"},
      {"next week", d(2025, 3, 10), "2025-03-17"},
      {"tomorrow", d(2024, 12, 31), "2025-01-01"},
      {"tonight", wed, "2025-03-05"},
      {"EOD", wed, "2025-03-05"},
      {"March 10", wed, "2025-03-10"},
      {"10th of March", wed, "2025-03-10"},
      {"15 March", wed, "2025-03-15"},
      {"March 1", wed, "2026-03-01"},
      {"March 1 2025", wed, "2025-03-01"},
      {"march 5", wed, "2025-03-05"},
      {"Feb 30", wed, "none"},
      {"feb 29", d(2023, 3, 1), "none"},  // no 29th in the base year: no date
      {"mar 3rd", wed, "2026-03-03"},
      {"sept 1th", wed, "2025-09-01"},
      {"5pm march", wed, "none"},
      {"of march", wed, "none"},
      {"march", wed, "none"},
      {"mayo 3", wed, "none"},
      {"Friday", wed, "2025-03-07"},
      {"Fri.", wed, "2025-03-07"},
      {"wed", wed, "2025-03-12"},
      {"thurs", wed, "2025-03-06"},
      {"see you thurs", wed, "2025-03-06"},
      {"monsoon", wed, "none"},
      {"mond", wed, "none"},
      {"2025-3-4", wed, "2025-03-04"},
      {"2025-02-30", wed, "none"},
      {"soon", wed, "none"},
      {"asap", wed, "none"},
      {"", wed, "none"},
  };
  // A failed row doesn't stop the loop, and the streamed phrase and base tell which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(due(c.phrase, c.base), c.expected)
        << "phrase: '" << c.phrase << "' base " << format_date(c.base);
  }
}

// The same weekday words against another Wednesday: Friday is two days on, and "wed" is a full
// seven days on.
TEST(ParseDue, WeekdaysRelativeToAnotherBase) {
  const Date base = d(2026, 6, 10);  // a Wednesday
  EXPECT_EQ(due("friday", base), "2026-06-12");
  EXPECT_EQ(due("wed", base), "2026-06-17");
}

// The suffix needn't agree with the number ("1th" is 1) and a plus sign is accepted. Other
// trailing letters are refused, which is why "5pm march" in the table above gives no date.
TEST(DayNumber, SuffixesAndRange) {
  EXPECT_EQ(day_number("15th"), 15u);
  EXPECT_EQ(day_number("+3"), 3u);
  EXPECT_EQ(day_number("1th"), 1u);
  EXPECT_EQ(day_number("31"), 31u);
  EXPECT_FALSE(day_number("32"));
  EXPECT_FALSE(day_number("0"));
  EXPECT_FALSE(day_number("5pm"));
  EXPECT_FALSE(day_number("th"));
  EXPECT_FALSE(day_number("+"));
  EXPECT_FALSE(day_number("-3"));
}

// Single-digit months and days are read but written back padded, and a year below 1000 keeps its
// leading zero. Month 13, trailing characters, slashes and a year too large to represent are all
// refused.
TEST(IsoDate, NormalisesAndValidates) {
  EXPECT_EQ(format_date(*parse_iso_date("2025-3-4")), "2025-03-04");
  EXPECT_EQ(format_date(*parse_iso_date("0999-12-31")), "0999-12-31");
  EXPECT_FALSE(parse_iso_date("2025-13-01"));
  EXPECT_FALSE(parse_iso_date("2025-03-04x"));
  EXPECT_FALSE(parse_iso_date("2025/03/04"));
  EXPECT_FALSE(parse_iso_date("99999999-01-01"));
}

TEST(LocalDate, FollowsTheTimeZone) {
  // 2025-03-05T02:00:00Z is still the 4th in New York.
  const std::int64_t ms = 1741140000000;
  // The final 1 overwrites a TZ that is already set, and tzset makes the C library read the new
  // value before the conversion. At UTC-5 the time is 21:00 on the 4th. TZ belongs to the whole
  // process and stays at UTC after this test.
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(format_date(local_date_of_ms(ms)), "2025-03-04");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(format_date(local_date_of_ms(ms)), "2025-03-05");
}

// Names match by whole words after case and spacing are evened out, so "ann" isn't "anna". A
// placeholder doesn't match even itself: two meetings' "Speaker 2" may be different people.
TEST(People, SamePersonRules) {
  EXPECT_TRUE(any_same_person({"dana"}, "Dana Kim"));
  EXPECT_TRUE(any_same_person({"Dana  Kim"}, "dana"));
  EXPECT_FALSE(any_same_person({"Me"}, "me"));
  EXPECT_FALSE(any_same_person({"Speaker 2"}, "Speaker 2"));
  EXPECT_FALSE(any_same_person({"ann"}, "anna"));
  EXPECT_TRUE(is_placeholder_name("speaker 12"));
  EXPECT_FALSE(is_placeholder_name("speaker x"));
  EXPECT_EQ(name_key("  Anna \t Smith "), "anna smith");
}

// "then." counts as unfinished only after a joiner such as "and" or "or"; alone or after another
// word it ends a sentence. A closing quote may follow the period, and empty text counts as
// unfinished.
TEST(LooksUnfinished, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"We agreed on the plan.", false},
      {"We agreed on the.", true},
      {"and then.", true},
      {"or then.", true},
      {"We met then.", false},
      {"then.", false},
      {"We agreed", true},
      {"He said \u201Cdone.\u201D", false},
      {"", true},
      {"Really?", false},
      {"  It is.  ", true},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(looks_unfinished(text), expected) << text;
}

// "me" inside "meeting" stays, and "Speaker 1" doesn't touch "Speaker 12". The "é" row shows that
// a letter outside ASCII also blocks a match, and an empty search word leaves the text as it is.
TEST(ReplaceWord, WholeWordsOnly) {
  EXPECT_EQ(replace_word("Speaker 1 said Speaker 12", "Speaker 1", "Anna"), "Anna said Speaker 12");
  EXPECT_EQ(replace_word("Anna's point, Annabel", "Anna", "Cara"), "Cara's point, Annabel");
  EXPECT_EQ(replace_word("ask me in the meeting", "me", "Anna"), "ask Anna in the meeting");
  EXPECT_EQ(replace_word("éAnna Anna", "Anna", "X"), "éAnna X");
  EXPECT_EQ(replace_word("x", "", "y"), "x");
}

// "abcd" and "abce" differ in one of four characters, so 1 - 1/4 = 0.75. Texts of nothing but
// punctuation reduce to the same blank text and count as equal.
TEST(Similarity, NormalisesCaseAndPunctuation) {
  EXPECT_DOUBLE_EQ(similarity("Send the deck!", "send the deck"), 1.0);
  EXPECT_DOUBLE_EQ(similarity("!!", "?"), 1.0);
  EXPECT_DOUBLE_EQ(similarity("abcd", "abce"), 0.75);
  EXPECT_EQ(edit_distance(U"kitten", U"sitting"), 3u);
}

}  // namespace
}  // namespace quill::store
