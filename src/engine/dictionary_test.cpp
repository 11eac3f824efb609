/*
 * Runs a table of entries, transcripts and expected results through apply(), and checks the
 * helpers that make keys, pick the written form and test for plain text directly. The rows pin
 * down phrase length, entry order, punctuation between words and letters beyond ASCII.
 */
#include "engine/dictionary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quill::engine::dictionary {
namespace {

struct Case {
  std::vector<std::string> entries;
  std::string transcript;
  std::string expected;
};

// "jay son" and "jayson" share the key "jayson", so their row shows entry order deciding. " ->
// Foo" has no key and "bar -> " no written form, so both are dropped.
TEST(DictionaryApply, RespellsByTable) {
  const std::vector<Case> cases = {
      {{"acme corp -> AcmeCorp"},
       "we use acme corp, and Acme-Corp.",
       "we use AcmeCorp, and AcmeCorp."},
      {{"Zettelkasten"}, "my zettelkasten", "my Zettelkasten"},
      {{"Zettelkasten"}, "my zettel kasten!", "my Zettelkasten!"},
      {{"Zettelkasten"}, "zettel, kasten", "zettel, kasten"},
      // The longest phrase wins; a comma stops a phrase.
      {{"new york -> New York", "new york city -> NYC"}, "in new york city today", "in NYC today"},
      {{"new york -> New York", "new york city -> NYC"}, "new york, city", "New York, city"},
      {{"new york city -> NYC", "new york -> New York"}, "in new york today", "in New York today"},
      // The first entry of a key is used.
      {{"jay son -> JSON", "jayson -> Jason"}, "send jay son", "send JSON"},
      {{"A&B"}, "a&b and ab", "a&b and ab"},
      {{"a and b -> A&B"}, "x a and b y", "x A&B y"},
      {{" -> Foo", "bar -> "}, "bar foo", "bar foo"},
      {{"a -> b -> c"}, "say a now", "say b -> c now"},
      {{"dont -> do not"}, "I don't know", "I do not know"},
      {{"dont -> do not"}, "I don\u2019t know", "I do not know"},
      {{"word"}, "?! ... --", "?! ... --"},
      {{}, "nothing to do", "nothing to do"},
      // Full lower-casing and non-Latin letters.
      {{"strasse -> Straße"}, "die STRASSE hier", "die Straße hier"},
      {{"привет -> Привет!"}, "ну привет", "ну Привет!"},
  };
  // The transcript is printed on failure to show which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(dictionary::apply(c.transcript, c.entries), c.expected) << c.transcript;
  }
}

TEST(DictionaryHelpers, KeyWrittenPlain) {
  EXPECT_EQ(key("Acme-Corp 4u!"), "acmecorp4u");
  EXPECT_EQ(key("ÉCOLE"), "école");
  EXPECT_EQ(written("  jay son ->  JSON  "), "JSON");
  EXPECT_EQ(written("  Zettelkasten "), "Zettelkasten");
  EXPECT_EQ(written("a -> b -> c"), "b -> c");
  EXPECT_TRUE(plain("rock'n'roll it\u2019s new-age"));
  // key() would drop the "&", which is why apply() wants an arrow for such an entry.
  EXPECT_FALSE(plain("A&B"));
  EXPECT_FALSE(plain("C++"));
}

}  // namespace
}  // namespace quill::engine::dictionary
