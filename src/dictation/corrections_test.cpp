/*
 * Tests the correction rules from the edit to the stored answer. The analysis tests feed analyse()
 * a paste and the field after the edit, with a small word list that decides which words are
 * unknown. The others check the word list reader, the entry text and the life of an offer, using
 * files in a temporary directory and a channel that shows which events are sent.
 */
#include "dictation/corrections.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quill::dictation::corrections {
namespace {

// A small stand-in for the system word list.
WordList fixture() {
  // The outcomes below depend on these words: "go" is known and gives no offer, while "wee" is
  // missing and gives one. They are in lower case because known() lower-cases what it looks up.
  return {"we", "meet", "at", "the", "office", "ship", "it", "on", "friday", "go", "run", "quick"};
}

TEST(Corrections, Analysis) {
  const WordList list = fixture();
  struct Case {
    const char* name;
    const char* pasted;
    const char* current;  // the field after the edit (the paste is all of it)
    std::optional<Correction> offered;
  };
  // In "two words into one", k = 1 would need "quick today" to follow, but too few new words are
  // left. With k = 2 only "today" must follow, which fits m = 1. "AB" has capitals and would be
  // offered, so that row rests on the heard "a/b" being refused.
  const Case cases[] = {
      {"words added after", "we meet at the office", "we meet at the office today", std::nullopt},
      {"last word deleted", "we meet at the office", "we meet at the", std::nullopt},
      {"a name put in takes the next word along", "we meet at the office",
       "we meet Anna at the office", Correction{"at", "Anna at"}},
      {"lower-case word replaced by a name", "we meet at the office", "we meet at Kubrik office",
       Correction{"the", "Kubrik"}},
      {"sentence start, unknown word", "We meet at the office.", "Wee meet at the office.",
       Correction{"We", "Wee"}},
      {"sentence start, known word", "We meet at the office.", "Go meet at the office.",
       std::nullopt},
      {"inner capital on an unknown word", "ask kubectl now", "ask kubeCtl now",
       Correction{"kubectl", "kubeCtl"}},
      {"case of a known word", "we ship it", "we Ship it", std::nullopt},
      {"two words into one", "we run quick today", "we runquick today",
       Correction{"run quick", "runquick"}},
      {"one word into four", "we meet at the office", "we meet a b c d the office", std::nullopt},
      {"punctuation inside the heard phrase", "call a/b now", "call AB now", std::nullopt},
      {"arrow in the meant phrase", "ship it now", "ship x->y now", std::nullopt},
      {"trailing punctuation is not part of the phrase", "go to the offise.", "go to the Office.",
       Correction{"offise", "Office"}},
      {"digit in the meant word", "call me at four", "call me at 4pm", Correction{"four", "4pm"}},
  };
  for (const auto& c : cases) {
    const std::string pasted = c.pasted;
    // With start 0 and the caret at the end there is no text around the paste, so the whole of
    // `current` is compared.
    EXPECT_EQ(analyse(pasted, pasted, 0, pasted.size(), c.current, &list), c.offered) << c.name;
  }
}

TEST(Corrections, TheFieldAroundThePasteMustStay) {
  const WordList list = fixture();
  const std::string first = "Hi. we meet at the office. Bye";
  // "Hi. " takes 4 bytes and the pasted sentence 22, so the caret is at 26 and " Bye" must still
  // end the field.
  const std::size_t start = 4, caret = 26;  // "we meet at the office."
  const std::string pasted = first.substr(start, caret - start);
  EXPECT_EQ(analyse(pasted, first, start, caret, "Hi. we meet at Zoltan office. Bye", &list),
            (Correction{"the", "Zoltan"}));
  // The same edit is refused once the text before the paste differs, and in the next check once
  // the text after it does.
  EXPECT_FALSE(analyse(pasted, first, start, caret, "Ho. we meet at Zoltan office. Bye", &list));
  EXPECT_FALSE(analyse(pasted, first, start, caret, "Hi. we meet at Zoltan office. By", &list));
}

TEST(Corrections, KnownWordsAndTheWordList) {
  test::TempDir dir;
  const auto path = dir.path() / "words";
  // Covers a CRLF line end and two capitalised names. The second starts with a letter outside
  // ASCII, so testing its first byte would not be enough. The temporary stream closes at the end
  // of the statement, before the file is read.
  std::ofstream(path, std::ios::binary) << "run\r\nAnna\nquick\n\u00c9mile\nbox\n";
  auto list = read_word_list(path);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (WordList{"run", "quick", "box"}));
  for (auto w : {"run", "Runs", "boxing", "quickly", "boxes", "RUN"}) EXPECT_TRUE(known(w, &*list)) << w;
  // "walked" fails because "walk" is not in the list, and "ru" because the beginning of a listed
  // word is not a match.
  for (auto w : {"anna", "walked", "ru", "running"}) EXPECT_FALSE(known(w, &*list)) << w;
  EXPECT_FALSE(read_word_list(dir.path() / "none"));
  const WordList empty;
  EXPECT_FALSE(known("run", &empty));
  EXPECT_FALSE(known("run", nullptr));
}

TEST(Corrections, Entries) {
  EXPECT_EQ(entry("kubectl", "kubeCtl"), "kubeCtl");
  EXPECT_EQ(entry("The", "Kubrik"), "the -> Kubrik");
  // The marks are nested on both sides, so trimming has to go on until it meets a letter.
  EXPECT_EQ(phrase({"(\u201cHello", "world\u2026\")"}), "Hello world");
  // The apostrophe and the hyphen sit inside the words and stay.
  EXPECT_EQ(phrase({"\"it's", "well-known.\""}), "it's well-known");
}

TEST(Corrections, OfferAndAnswer) {
  test::TempDir dir;
  const auto declined = dir.path() / "dictionary-declined";
  store::Dictionary d(dir.path() / "dictionary", {"Quill"});
  auto [tx, rx] = make_channel();
  EXPECT_FALSE(may_offer("Quill", d.words(), declined));
  EXPECT_TRUE(may_offer("the -> Kubrik", d.words(), declined));
  // None of these is exactly true, so all three add a line to the declined file, which is past the
  // limit of two.
  for (const auto& payload : {util::Json(false), util::Json("yes"), util::Json(nullptr)})
    answer(payload, "the -> Kubrik", d, tx, declined);
  EXPECT_FALSE(may_offer("the -> Kubrik", d.words(), declined));
  // One refusal is below the limit, so this entry may be offered again.
  answer(util::Json(false), "four -> 4pm", d, tx, declined);
  EXPECT_TRUE(may_offer("four -> 4pm", d.words(), declined));
  // Refusals touch only the file; the channel must still be empty.
  EXPECT_FALSE(rx.try_recv());

  answer(util::Json(true), "kubeCtl", d, tx, declined);
  EXPECT_EQ(d.words(), (std::vector<std::string>{"Quill", "kubeCtl"}));
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  // The event carries the whole updated list and not just the added word.
  EXPECT_EQ(std::get<Event::DictionaryChanged>(*e).words, d.words());
}

}  // namespace
}  // namespace quill::dictation::corrections
