#include <gtest/gtest.h>

#include "ai/notes_cleanup.h"

namespace quill::ai::notes_cleanup {
namespace {

using Pairs = std::vector<std::pair<std::int64_t, std::string>>;

PendingLine raw(std::int64_t id, std::string text, std::string stream = "mic") {
  return PendingLine{std::move(stream), std::move(text), std::nullopt, id, 0, 1000, 0};
}

// One raw line, one cleaned reply for it: accepted text or none.
std::optional<std::string> one(const std::string& r, const std::string& c) {
  auto out = accept_cleaned({raw(1, r)}, {{1, c}});
  if (out.empty()) return std::nullopt;
  return out[0].second;
}

TEST(AcceptCleaned, Tests) {
  struct Case {
    const char* name;
    std::string raw;
    std::string cleaned;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      // Length: between half and one and a half times the raw length, both ends in.
      {"half", "abcde fghi", "abcde", "abcde"},
      {"one and a half", "abcde fghi", "abcde fghijklmn", "abcde fghijklmn"},
      {"under half", "abcde fghi", "abcd", std::nullopt},
      {"over one and a half", "abcde fghi", "abcde fghijklmno", std::nullopt},
      // Two words: the words-kept test doesn't apply; fillers are no words.
      {"two words", "so yeah um", "so whatever", "so whatever"},
      {"no words", "um uh", "Hmm.", "Hmm."},
      // At least half the raw words must survive.
      {"words lost", "alpha beta gamma delta", "alpha zzzzz yyyyy xxxxx", std::nullopt},
      {"half the words", "alpha beta gamma delta", "alpha beta xxxxx yyyyy", "alpha beta xxxxx yyyyy"},
      // The first raw word must start the cleaned text (or its second word).
      {"start lost", "okay we ship today", "We ship today, okay", std::nullopt},
      {"start second", "okay we ship today", "So okay we ship today", "So okay we ship today"},
      {"start prefix", "gonna ship it now", "Going to ship it now.", std::nullopt},
      {"start prefix either way", "ship it now please", "Shipping it now please", "Shipping it now please"},
      // Weekdays: one that wasn't heard can't come in, a misheard word may become one.
      {"day swapped", "we can meet on sunday", "We can meet on Monday.", std::nullopt},
      {"day misheard", "see you fryday then", "See you Friday then.", "see you Friday then."},
      {"day invented", "see you then okay", "See you Friday, okay.", std::nullopt},
      {"day kept", "see you on friday", "See you on Friday.", "see you on Friday."},
      // The capital I stays.
      {"capital I", "i think so", "I think so.", "I think so."},
      // Double dashes collapse outside CJK text.
      {"dashes", "we agreed then fine", "we agreed — — fine", "we agreed — fine"},
      {"triple dash", "a then b", "a ——— b", "a — b"},
      {"cjk dashes", "我们同意了好的", "我们——同意了好的", "我们——同意了好的"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.raw, c.cleaned), c.out) << c.name;
}

TEST(AcceptCleaned, PairsByIdOnly) {
  const std::vector<PendingLine> lines = {raw(1, "hello there friends"), raw(2, "second line here")};
  // Id 9 is not sent, however close its text is; reply order is kept.
  auto out = accept_cleaned(lines, {{9, "Hello there friends."}, {2, "Second line here."}, {1, "Hello there friends."}});
  // Line 1 is followed by a line that goes on in lower case, so its full stop goes.
  EXPECT_EQ(out, (Pairs{{2, "second line here."}, {1, "hello there friends"}}));
  EXPECT_TRUE(accept_cleaned({}, {{1, "x"}}).empty());
  EXPECT_TRUE(accept_cleaned(lines, {}).empty());
}

TEST(AcceptCleaned, TakesBackWordsOfTheNextLine) {
  const std::vector<PendingLine> lines = {raw(1, "so after the review we decided to"),
                                          raw(2, "hello from the other side", "system"),
                                          raw(3, "go ahead and ship it")};
  auto out = accept_cleaned(lines, {{1, "So after the review we decided to go ahead."}});
  EXPECT_EQ(out, (Pairs{{1, "so after the review we decided to"}}));
  // When the raw line itself ends with those words they stay.
  const std::vector<PendingLine> same = {raw(1, "we said go ahead"), raw(2, "go ahead and ship")};
  EXPECT_EQ(accept_cleaned(same, {{1, "We said go ahead."}}), (Pairs{{1, "we said go ahead"}}));
}

TEST(AcceptCleaned, FullStopOnlyWhereTheSentenceGoesOn) {
  auto with_next = [](std::string next, std::string r = "we will meet") {
    return accept_cleaned({raw(1, r), raw(2, std::move(next))}, {{1, "We will meet."}})[0].second;
  };
  EXPECT_EQ(with_next("at noon then"), "we will meet");
  EXPECT_EQ(with_next("3 people came"), "we will meet");
  EXPECT_EQ(with_next("Then we left"), "we will meet.");
  EXPECT_EQ(with_next("at noon", "we will meet."), "we will meet.");
  EXPECT_EQ(with_next(""), "we will meet.");
  // No following line in the same stream: nothing is taken away.
  EXPECT_EQ(accept_cleaned({raw(1, "we will meet"), raw(2, "at noon", "system")},
                           {{1, "We will meet."}})[0]
                .second,
            "we will meet.");
}

TEST(PunctuationTrimmedWords, Cases) {
  using W = std::vector<std::string>;
  EXPECT_EQ(punctuation_trimmed_words("Hello, she said (quietly)."), (W{"Hello", "she", "said", "quietly"}));
  EXPECT_EQ(punctuation_trimmed_words("\"quoted\" don't 'tis U.S. (a)"),
            (W{"quoted", "don't", "tis", "U.S", "a"}));
  EXPECT_EQ(punctuation_trimmed_words("well ... okay!!"), (W{"well", "okay"}));
  EXPECT_EQ(punctuation_trimmed_words("a — “b”…"), (W{"a", "—", "“b”…"}));
  EXPECT_EQ(punctuation_trimmed_words(" \u3000\t "), W{});
  EXPECT_EQ(punctuation_trimmed_words(""), W{});
}

}  // namespace
}  // namespace quill::ai::notes_cleanup
