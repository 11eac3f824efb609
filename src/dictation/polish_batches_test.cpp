/*
 * Checks where batches are cut, how step limits the requests in flight, and how finish assembles
 * polished and unpolished parts. The texts are numbered filler words in which a few positions are
 * replaced by sentence ends and capitals, so the expected cuts can be counted by hand. FakeOs
 * records the requests and supplies the replies, one-shot channels stand for batches already sent,
 * and FakeClock takes the place of real time in the finish.
 */
#include "dictation/polish_batches.h"

#include <gtest/gtest.h>

#include <thread>

#include "dictation/fake/fake_os.h"
#include "util/log.h"

namespace quill::dictation::batches {
namespace {

using namespace std::chrono_literals;

// n words "w0 w1 ...", with `marks` replacing words by position.
std::vector<std::string> words(std::size_t n, std::map<std::size_t, std::string> marks = {}) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("w" + std::to_string(i));
  // The positions count from zero and must lie below n, since the indexing is unchecked.
  for (auto& [at, w] : marks) out[at] = w;
  return out;
}
std::string text(const std::vector<std::string>& ws) {
  std::string out;
  for (const auto& w : ws) out += (out.empty() ? "" : " ") + w;
  return out;
}

// An end mark at position 124 closes the 125th word, so the expected cut is 125, which is also the
// position of the word that opens the next batch. The cases cover both sides of the 120-word
// minimum, the choice among several cuts, and first words that are accented, numeric or in a
// script without case.
TEST(PolishBatches, CutRule) {
  struct Case {
    const char* name;
    std::vector<std::string> rest;
    std::optional<std::size_t> at;
  };
  const Case cases[] = {
      {"120 words: too few", words(120, {{50, "end."}, {51, "Next"}}), std::nullopt},
      {"only sentence end before word 120", words(130, {{99, "end."}, {100, "Next"}}), std::nullopt},
      {"end after word 125, then a capital", words(130, {{124, "end."}, {125, "Next"}}), 125},
      {"the latest cut wins", words(130, {{120, "a."}, {121, "B"}, {127, "c!"}, {128, "D"}}), 128},
      {"lower-case accented letter", words(130, {{124, "end?"}, {125, "\u00e9t\u00e9"}}), std::nullopt},
      {"digit", words(130, {{124, "end."}, {125, "42"}}), 125},
      {"danda", words(130, {{124, "\u0905\u0964"}, {125, "\u0915"}}), 125},
      {"the last word stays out", words(130, {{128, "end."}, {129, "Last"}}), 129},
      {"sentence end then the minimum", words(121, {{119, "end."}, {120, "Next"}}), 120},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.rest), c.at) << c.name;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// 125 words beginning with a capital and ending a sentence.
std::vector<std::string> block(const std::string& first) {
  // Blocks can be joined freely: each boundary between two of them is a valid cut, and there is no
  // other sentence end inside.
  return words(125, {{0, first}, {124, "end."}});
}

TEST(PolishBatches, StepCutsAndKeepsTwoInFlight) {
  FakeOs os;
  std::vector<Batch> batches;
  const auto all = block("One") + block("Two") + block("Three") + words(5, {{0, "Tail"}});

  // The first 200 words hold one sentence end followed by another word, after word 125, so the
  // batch is exactly the first block.
  step(os, batches, text(std::vector(all.begin(), all.begin() + 200)), 10'000);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].heard, text(block("One")));
  // Of the 255 words left, both 125 and 250 are possible cuts. The later one wins, which puts two
  // blocks into one batch.
  step(os, batches, text(all), 25'000);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].heard, text(block("Two") + block("Three")));
  EXPECT_EQ(batches[1].end_ms, 25'000u);

  const auto more = all + block("Four") + words(3, {{0, "Last"}});
  // The 133 words left do have a cut, after 5 + 125 = 130 words, so it is the limit alone that
  // holds the third batch back.
  step(os, batches, text(more), 40'000);
  EXPECT_EQ(batches.size(), 2u);  // two requests in flight already

  auto senders = os.take_polish_senders();
  ASSERT_EQ(senders.size(), 2u);
  // One answer is enough: the next step stores it, sees a single pending batch and starts the
  // third within the same call.
  senders[0].send(std::string("One polished."));
  step(os, batches, text(more), 40'000);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].result, PolishResult(std::string("One polished.")));
  EXPECT_EQ(batches[2].heard, text(words(5, {{0, "Tail"}}) + block("Four")));
  const auto calls = os.calls();
  // The third batch is billed from the end of the second: 40000 - 25000 = 15000 ms.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "start_polish " + batches[2].heard + " (15000 ms audio)"),
            calls.end());
}

TEST(PolishBatches, ChangedTextCutsNothing) {
  FakeOs os;
  std::vector<Batch> batches;
  auto all = block("One") + block("Two");
  step(os, batches, text(all), 10'000);
  ASSERT_EQ(batches.size(), 1u);
  // Position 124 is the last word of the first batch, so the comma breaks the word-for-word match
  // although the new text offers further cuts.
  all[124] = "end,";  // the tidy joined the edge differently
  step(os, batches, text(all + block("Three")), 20'000);
  EXPECT_EQ(batches.size(), 1u);
}

// Builds a batch whose answer waits in the channel but is not yet stored in result, so finish has
// to fetch it through the receiver.
Batch done(const std::string& heard, PolishResult result, std::uint64_t end_ms) {
  auto [tx, rx] = util::make_oneshot<PolishResult>();
  tx.send(std::move(result));
  return Batch{std::move(rx), heard, std::nullopt, end_ms};
}

TEST(PolishBatches, FinishKeepsAFailedPartAsHeard) {
  FakeOs os;
  os.script.start_polish = PolishResult(std::string("Tail polished."));
  util::FakeClock clock;
  util::LogCapture log;
  std::vector<Batch> batches;
  batches.push_back(done("a b.", std::string("A b."), 1000));
  batches.push_back(done("c d.", std::unexpected(PolishFailure::failed), 2000));
  batches.push_back(done("e f.", std::string("E f."), 3000));
  // The rule applies to the polished tail, turning "Tail" into "Tale"; it shows that the
  // vocabulary runs after the polish.
  const std::vector<std::string> vocabulary{"tail -> Tale"};
  auto r = finish(os, std::move(batches), "a b. c d. e f. tail words", 3500, vocabulary, clock);
  EXPECT_EQ(r.text, "A b.\n\nc d.\n\nE f.\n\nTale polished.");
  EXPECT_EQ(r.failure, PolishFailure::failed);
  // Four parts, counting the tail, of which the second failed. The log line below counts the three
  // batches without the tail.
  EXPECT_EQ(r.label, "polished, 1 of 4 as heard");
  EXPECT_TRUE(log.contains("dictation polish: batches 3 sent, 2 polished, 1 pasted as heard"));
  // Just the tail is requested, with 3500 - 3000 = 500 ms of audio.
  EXPECT_EQ(os.calls(), std::vector<std::string>{"start_polish tail words (500 ms audio)"});
}

TEST(PolishBatches, FinishWithoutTailAndWithALateBatch) {
  FakeOs os;
  util::FakeClock clock;
  clock.set_auto_advance(true);
  std::vector<Batch> batches;
  batches.push_back(done("a b.", std::string("A b."), 1000));
  // The sender must stay alive through finish: if it were destroyed the channel would be closed,
  // and the failure would be failed instead of timed_out.
  auto [late_tx, late_rx] = util::make_oneshot<PolishResult>();
  batches.push_back(Batch{std::move(late_rx), "c d.", std::nullopt, 2000});
  auto r = finish(os, std::move(batches), "a b. c d.", 2000, {}, clock);
  EXPECT_EQ(r.text, "A b.\n\nc d.");
  EXPECT_EQ(r.failure, PolishFailure::timed_out);
  EXPECT_EQ(r.label, "polished, 1 of 2 as heard");
  EXPECT_TRUE(os.calls().empty());  // every word was in a batch: no tail request
}

// Each case must end in the same single request for the whole text and the full 900 ms, whether
// there was no batch or one that had to be dropped.
TEST(PolishBatches, FinishFallsBackToOneRequest) {
  struct Case {
    const char* name;
    bool with_batch;
    PolishResult reply;
    std::string text;
    std::string label;
  };
  const Case cases[] = {
      {"no batches", false, std::string("Fine."), "Fine.", "polished"},
      {"changed batch edge", true, std::string("Fine."), "Fine.", "polished"},
      {"timed out", false, std::unexpected(PolishFailure::timed_out), "a b c", "as heard, timed out"},
  };
  for (const auto& c : cases) {
    FakeOs os;
    os.script.polish = c.reply;
    util::FakeClock clock;
    util::LogCapture log;
    std::vector<Batch> batches;
    // "a x" differs from the text "a b c" at its second word, so finish must discard this batch
    // and its ready answer.
    if (c.with_batch) batches.push_back(done("a x", std::string("A x"), 100));
    auto r = finish(os, std::move(batches), "a b c", 900, {}, clock);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.label, c.label) << c.name;
    EXPECT_EQ(os.calls(), std::vector<std::string>{"polish a b c (900 ms audio, limit 2000 ms)"})
        << c.name;
    EXPECT_EQ(log.contains("dropped: the text changed at a batch edge"), c.with_batch) << c.name;
  }
}

TEST(PolishBatches, WordCheck) {
  // Capitals and punctuation added by the polish don't count as changes.
  EXPECT_EQ(word_check("one two three four five six", "One, two three. Four five six!"),
            "dictation polish: 6 words in, 6 out, last 5 words kept");
  // Ship and friday are found, while on, at and noon are missing.
  EXPECT_EQ(word_check("we ship on friday at noon", "We ship Friday."),
            "dictation polish: 6 words in, 3 out, last 5 words: 2 of 5 kept");
}

}  // namespace
}  // namespace quill::dictation::batches
