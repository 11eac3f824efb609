/*
 * Covers question finding as pure text work, then storing and embedding against an in-memory
 * store. The embedding tests fill the table through with_questions and drive embed_questions with
 * a scripted embedder that can be told to fail or to return too few vectors. They judge the
 * outcome by counting rows with and without a vector, since a null vector is what marks a question
 * as pending.
 */
#include "knowledge/questions.h"

#include <gtest/gtest.h>

#include "knowledge/testing/fixtures.h"

namespace quill::knowledge {
namespace {

using testing::count;
using Questions = std::vector<std::string>;

TEST(Questions, FromSectionHeadings) {
  struct Case {
    std::string section;
    Questions expected;
  };
  // The cases come in near pairs around one rule: three words against four without a question
  // mark, or a starting phrase at a word boundary against one that runs on, as in "tell meabout".
  // The heading with an accented capital checks that the first letter may take several bytes.
  const std::vector<Case> cases = {
      {"** Q3. What does the onboarding cover? **", {"What does the onboarding cover?"}},
      {"How we work", {}},  // three words, no question mark
      {"How we work together", {"How we work together"}},
      {"However, the plan is clear", {}},  // "how" only inside a word
      {"Pricing?", {"Pricing?"}},
      {"2. Timeline", {}},
      {"Tell me about yourself", {"Tell me about yourself"}},
      {"tell meabout the team please", {}},
      {"q12", {}},                           // nothing after the prefix
      {"Q1: q2 Why now?", {"q2 Why now?"}},  // only one prefix is removed
      {"   ***   ", {}},
      {"Can you explain it", {"Can you explain it"}},
      {"What’s next for us", {"What’s next for us"}},
      {"Éclairs? ", {"Éclairs?"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_questions(c.section, "plain text"), c.expected) << c.section;
}

TEST(Questions, FromFollowUpMarkers) {
  struct Case {
    std::string text;
    Questions expected;
  };
  // The space after the marker counts towards the reach. With all 300 letters the question mark is
  // at byte 301, with 299 at byte 300, and with 298 at byte 299, the last position accepted.
  const std::string far(300, 'x');
  const std::vector<Case> cases = {
      {"Intro. FOLLOW-UP: \u201CCan we ship in May?\u201D and more text.", {"Can we ship in May?"}},
      {"follow up: " + far + "?", {}},
      {"follow up: " + far.substr(1) + "?", {}},  // "?" at byte 300 after the marker
      {"follow up: " + far.substr(2) + "?", {far.substr(2) + "?"}},  // at byte 299
      {"Follow-up: no question here.", {}},
      {"Follow up: *'Why?'* Follow-up: How? follow-up: What?",
       {"How?", "What?", "Why?"}},  // every "follow-up:" first
      {"Follow-up: Same? Follow-up: Same?", {"Same?", "Same?"}},
      {"Nothing to see", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_questions(std::nullopt, c.text), c.expected) << c.text;
}

TEST(Questions, HeadingComesBeforeFollowUps) {
  EXPECT_EQ(find_questions(std::string("Why bother?"), "follow-up: Really?"),
            (Questions{"Why bother?", "Really?"}));
}

TEST(Questions, AddInsertsRowsInOrder) {
  auto kb = testing::memory_kb();
  kb->with([](Kb& k) {
    EXPECT_TRUE(
        add_questions(k.connection(), 7, 3, std::string("What now?"), "follow-up: And then?"));
    EXPECT_TRUE(add_questions(k.connection(), 8, 3, std::nullopt, "no questions"));
  });
  // Ordering by rowid shows the order of insertion, so the heading's question must come before the
  // follow-up. Passage 8 has no questions and must leave no row.
  auto rows = kb->with([](Kb& k) {
    return k.connection()
        .query_column<std::string>(
            "SELECT chunk_id || '|' || doc_id || '|' || text FROM questions ORDER BY rowid")
        .value();
  });
  EXPECT_EQ(rows, (Questions{"7|3|What now?", "7|3|And then?"}));
}

KbHandle with_questions(int n) {
  auto kb = testing::memory_kb();
  // The rows are inserted without a vector, which is the state embed_questions looks for.
  kb->with([n](Kb& k) {
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(k.connection().execute(
          "INSERT INTO questions (chunk_id, doc_id, text) VALUES (?1, 1, ?2)", std::int64_t{i},
          "Question " + std::to_string(i) + "?"));
  });
  return kb;
}

TEST(Questions, EmbedsInBatchesOf32) {
  auto kb = with_questions(70);
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  std::vector<std::int64_t> batch_sizes;
  // The hook records how many rows are pending when the embedder is called. Batches of 32 bring 70
  // down to 38 and then to 6, so the third call takes the rest.
  embedder->before_embed = [&] {
    batch_sizes.push_back(count(kb, "SELECT count(*) FROM questions WHERE vector IS NULL"));
  };
  ASSERT_TRUE(embed_questions(kb, LoadedModel{embedder, "m"}));
  EXPECT_EQ(embedder->calls.load(), 3);
  EXPECT_EQ(batch_sizes, (std::vector<std::int64_t>{70, 38, 6}));
  // A length of 16 bytes is four floats of four bytes, so this checks that whole vectors were
  // stored as well as that no row was missed.
  EXPECT_EQ(count(kb, "SELECT count(*) FROM questions WHERE length(vector) = 16"), 70);
}

TEST(Questions, EmbedderFailureLeavesVectorsEmpty) {
  auto kb = with_questions(5);
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  embedder->fail_with = "model broke";
  EXPECT_EQ(embed_questions(kb, LoadedModel{embedder, "m"}).error(), "model broke");
  // With the scripted error cleared, the embedder succeeds but returns one vector too few, which
  // reaches the count check instead of the error path.
  embedder->fail_with.clear();
  embedder->short_by = 1;
  EXPECT_EQ(embed_questions(kb, LoadedModel{embedder, "m"}).error(), "embedding failed");
  // Neither failed run may leave part of a batch written; the five rows stay pending for a later
  // attempt.
  EXPECT_EQ(count(kb, "SELECT count(*) FROM questions WHERE vector IS NULL"), 5);
}

TEST(Questions, VectorsOfAReplacedModelAreNotWritten) {
  auto kb = with_questions(3);
  kb->with([](Kb& k) {
    // The store now names a different model than the one passed below, so the check before the
    // updates has to refuse the batch.
    EXPECT_TRUE(
        k.connection().execute("INSERT INTO meta (key, value) VALUES ('embed_model', 'newer')"));
  });
  auto embedder = std::make_shared<testing::ScriptedEmbedder>();
  EXPECT_EQ(embed_questions(kb, LoadedModel{embedder, "older"}).error(), MODEL_REPLACED);
  EXPECT_EQ(count(kb, "SELECT count(*) FROM questions WHERE vector IS NULL"), 3);
}

}  // namespace
}  // namespace quill::knowledge
