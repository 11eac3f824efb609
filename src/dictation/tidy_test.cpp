#include "dictation/tidy.h"

#include <gtest/gtest.h>

namespace quill::dictation::polish {
namespace {

struct Case {
  std::vector<std::string> pieces;
  std::string out;
};

TEST(Tidy, SpokenMarksGo) {
  const std::vector<Case> cases = {
      {{"so um we", "should go"}, "So we should go"},
      // The filler's comma removes the comma before it.
      {{"So, um, we go."}, "So we go."},
      // A filler's sentence end moves onto the word before.
      {{"That was it, um."}, "That was it."},
      {{"That was it, hmm."}, "That was it."},
      {{"It is, you know, fine"}, "It is fine"},
      // "know" carries no comma and nothing before it ends with one.
      {{"you know what"}, "You know what"},
      {{"We meet Monday. Send it to Tom, I mean Anna."}, "We meet Monday. Anna."},
      // No sentence end before the correction: everything before it goes.
      {{"Send it to Tom, I mean Anna"}, "Anna"},
      // The word after "I" is not exactly "mean".
      {{"Tom, I mean, Anna"}, "Tom, I mean, Anna"},
      // No kept word ends with a comma.
      {{"I mean it"}, "I mean it"},
      {{"the the cat"}, "The cat"},
      {{"the, the cat"}, "The, the cat"},
      // The repeat keeps the later word, with its punctuation.
      {{"go go."}, "Go."},
      {{"Hmm."}, ""},
      {{}, ""},
      {{"émile is here"}, "Émile is here"},
      // hm, ah and uhh: only listed fillers go.
      {{"ah well hm uhh fine"}, "Ah well hm fine"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& p : c.pieces) joined += "[" + p + "]";
    EXPECT_EQ(tidy(std::nullopt, c.pieces), c.out) << joined;
  }
}

TEST(Tidy, TheLanguageReachesTheLineCleaner) {
  // "er" is a hesitation in English only, yet a dictation filler in every language.
  EXPECT_EQ(tidy(std::nullopt, {"so er, we go"}), "So we go");
  EXPECT_EQ(tidy(std::string("de"), {"so er, we go"}), "So we go");
  // A caption credit that the line cleaner removes never reaches the paste.
  EXPECT_EQ(tidy(std::string("de"), {"Danke.", "Untertitel im Auftrag des ZDF"}), "Danke.");
}

}  // namespace
}  // namespace quill::dictation::polish
