/*
 * Tests passage search from its word rules up to full ranking, with expected scores worked out by
 * hand. The pure helpers are driven by tables of cases, while the ranking tests fill a corpus and
 * search it. Where a test needs chosen similarities, it gives the corpus's embedder rules that tie
 * texts to vectors, and does so before adding documents. The question usually sits on one axis, so
 * the number passed to along() is the dot product a passage gets with it. The last tests leave
 * that setup: one swaps the store under a live handle, the other runs a generated model through
 * import, indexing and search.
 */
#include "knowledge/search.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/diarize_testing.h"
#include "knowledge/testing/search.h"
#include "util/log.h"

namespace quill::knowledge {
namespace {

using testing::along;
using testing::axis;
using testing::Corpus;
using testing::ids;

// ---- word rules -------------------------------------------------------------------------------

TEST(SearchWords, MatchTerms) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"Who owns the Q3 budget?", {"\"owns\"", "\"Q3\"", "\"budget\""}},
      {"", {}},
      {"the AND of, What?!", {}},     // stop words in any case
      {"IT budget", {"\"budget\""}},  // "IT" lower-cases to a stop word
      {"plan plan", {"\"plan\"", "\"plan\""}},
      {"don't", {"\"don\"", "\"t\""}},
      {"naïve café—résumé", {"\"naïve\"", "\"café\"", "\"résumé\""}},
      {"東京タワー 2024", {"\"東京タワー\"", "\"2024\""}},
      {"\"quoted\" NEAR(x*) ^start -minus col:val",
       {"\"quoted\"", "\"NEAR\"", "\"x\"", "\"start\"", "\"minus\"", "\"col\"", "\"val\""}},
      {"a_b", {"\"b\""}},  // "a" is a stop word; "_" separates
  };
  // Each term comes back in double quotes with its case kept, so FTS5 reads it as a string and not
  // as an operator such as NEAR. Repeats stay, and single letters survive unless they are stop
  // words: "don't" keeps its "t", while "a_b" loses its "a".
  for (const auto& c : cases) EXPECT_EQ(match_terms(c.text), c.terms) << c.text;
}

TEST(SearchWords, WordKeys) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"Tell me about your experience with budgeting", {"budge"}},
      {"Describing the numbers", {"descr", "numbe"}},
      {"describe the number, thing", {}},
      {"Q3 q3 ab", {"q3", "q3", "ab"}},
      {"ÜBERSICHTLICH", {"übers"}},
      {"", {}},
  };
  // Stop words are compared as whole words before the cut to five characters: "describe" and
  // "number" are dropped, yet "describing" and "numbers" pass and become "descr" and "numbe". The
  // cut counts characters, not bytes, because "übers" takes six bytes in UTF-8.
  for (const auto& c : cases) EXPECT_EQ(word_keys(c.text), c.keys) << c.text;
}

TEST(SearchWords, OverlapBoost) {
  struct Case {
    std::string reference;
    std::string text;
    float base;
    float expected;
  };
  const Case cases[] = {
      {"budget review", "", 0.5f, 0.5f},                      // no keys: exactly the base
      {"budget review", "the of and", 0.25f, 0.25f},          // stop words only: no keys
      {"budget plan", "budget review", 0.1f, 0.1f + 0.1f},    // one of two keys
      {"plan", "plan plan other", 0.0f, 0.2f * 2.0f / 3.0f},  // each occurrence counts
      {"budgeting", "budgets", 0.3f, 0.3f + 0.2f},            // five-character keys meet
      {"", "budget", -0.4f, -0.4f},                           // nothing in the reference
  };
  // The boost is 0.2 times the share of the text's keys that the reference also holds. For "plan
  // plan other" against "plan", two of three keys match, giving 0.2 * 2 / 3. Swapping the two
  // arguments would change the divisor.
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(overlap_boost(c.reference, c.text, c.base), c.expected)
        << c.reference << " | " << c.text;
  // Compared bit for bit: without keys the base must come back unchanged, since rounding could
  // push a score that sits exactly on a threshold such as 0.71 to the wrong side.
  EXPECT_EQ(overlap_boost("x", "", 0.71f), 0.71f);
}

TEST(SearchWords, ReferencePosition) {
  Passage p;
  p.source = "plan.md";
  p.section = "Budget";
  Passage bare;
  bare.source = "plan.md";
  const std::vector<Reference> refs = {
      {"other.md", "Budget", 1}, {"plan.md", std::nullopt, 2}, {"plan.md", "Budget", 3}};
  // Both source and section must match, so the entry at index 1, with the same source but no
  // section, doesn't count for p. The result is a zero-based position.
  EXPECT_EQ(reference_position(p, refs, 3), 2u);
  EXPECT_EQ(reference_position(p, refs, 2), 2u);  // not among the first two: n
  // A passage without a section matches a reference without one, and not the later "plan.md" entry
  // that names "Budget".
  EXPECT_EQ(reference_position(bare, refs, 3), 1u);
  // With n = 0 no reference is looked at, and the answer is n again, so a caller can tell "not
  // found" by comparing the result with n.
  EXPECT_EQ(reference_position(bare, refs, 0), 0u);
  EXPECT_EQ(reference_position(bare, std::vector<Reference>{}, 0), 0u);
}

TEST(SearchWords, PassageJson) {
  Passage p;
  p.id = 4;
  p.source = "Sync · 5 Mar";
  p.text = "You: hello";
  p.score = 0.5;
  p.note_id = 9;
  p.start_ms = 0;
  p.confirmed = true;
  p.similarity = 0.3f;
  // The confirmed flag and the similarity are set above but stay out of the JSON. A start of 0 ms
  // is written as 0, distinct from the null that an unset optional gives.
  EXPECT_EQ(util::to_compact(p.to_json()),
            R"({"id":4,"source":"Sync · 5 Mar","text":"You: hello","section":null,"page":null,)"
            R"("score":0.5,"noteId":9,"startMs":0})");
  Passage d;
  d.id = 1;
  d.source = "a.pdf";
  d.text = "t";
  d.section = "Intro";
  // The largest value of a 32-bit unsigned integer, which must be written in full and not turn
  // negative.
  d.page = 4294967295u;
  EXPECT_EQ(util::to_compact(Passage::to_json({d})),
            R"([{"id":1,"source":"a.pdf","text":"t","section":"Intro","page":4294967295,)"
            R"("score":0.0,"noteId":null,"startMs":null}])");
}

// ---- ranking ----------------------------------------------------------------------------------

class Ranking : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so documents, embedder rules and ids never
  // carry over from one ranking test to the next.
  Corpus c;
};

TEST_F(Ranking, FusionCoverageAndConfirmation) {
  // The query lies on the axis, so the rules below fix the vector order: 0.9 before 0.5. The
  // passage with "alone" matches no rule and has a dot product of 0, which keeps it out of the
  // vector list and leaves it to its keyword.
  c.embedder_->exact("zebra apple", axis());
  c.embedder_->containing("both", along(0.9f));
  c.embedder_->containing("vectoronly", along(0.5f));
  c.add_documents({{"a.txt", "zebra apple both"},
                   {"b.txt", "zebra alone here"},
                   {"c.txt", "vectoronly mango"}});
  const auto both = c.id_of("both"), kw = c.id_of("alone"), vec = c.id_of("vectoronly");

  // Each list adds 1 / (60 + rank) to a passage's score, and each query term found in the passage
  // adds 1/61 divided by the number of terms. With two terms, one present term is worth (1/61) /
  // 2.
  auto hits = c.search("zebra apple");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(ids(*hits), (std::vector<std::int64_t>{both, kw, vec}));
  // First in both lists: 2/61, and every term present: 1/61 more.
  EXPECT_DOUBLE_EQ((*hits)[0].score, 1.0 / 61 + 1.0 / 61 + (1.0 / 61) / 2 + (1.0 / 61) / 2);
  // Second keyword hit, holding one of the two terms.
  EXPECT_DOUBLE_EQ((*hits)[1].score, 1.0 / 62 + (1.0 / 61) / 2);
  // Second vector hit only.
  EXPECT_DOUBLE_EQ((*hits)[2].score, 1.0 / 62);
  EXPECT_TRUE((*hits)[0].confirmed);
  // A keyword hit is confirmed even with one of the two terms and a similarity of 0; a passage
  // found by vector alone has to reach the threshold.
  EXPECT_TRUE((*hits)[1].confirmed);
  EXPECT_FALSE((*hits)[2].confirmed);  // 0.5 is below 0.6
  // similarity: the dot with the question vector; these passages have no section.
  EXPECT_FLOAT_EQ((*hits)[0].similarity.value(), 0.9f);
  EXPECT_FLOAT_EQ((*hits)[1].similarity.value(), 0.0f);
  EXPECT_FALSE((*hits)[0].question_score);
  EXPECT_EQ((*hits)[0].source, "a.txt");
  EXPECT_EQ((*hits)[0].text, "zebra apple both");
  EXPECT_FALSE((*hits)[0].note_id);
}

TEST_F(Ranking, ThresholdsAtTheirBoundaries) {
  // The nearest floats below each threshold show that the comparisons include the limit itself:
  // 0.6 and 0.71 pass, while the next smaller value fails.
  const float below_06 = std::nextafter(0.6f, 0.0f);
  const float below_071 = std::nextafter(0.71f, 0.0f);
  c.embedder_->exact("what is it", axis());
  c.embedder_->containing("edge", along(0.6f));
  c.embedder_->containing("under", along(below_06));
  c.embedder_->containing("flat", testing::away());  // dot exactly 0: dropped
  c.embedder_->exact("When was the strong one made?", along(0.71f));
  c.embedder_->exact("When was the weak one made?", along(below_071));
  c.add_documents({{"edge.txt", "edge passage"},
                   {"under.txt", "under passage"},
                   {"flat.txt", "flat passage"},
                   {"strong.md", "# When was the strong one made?\n\nflat strongbody"},
                   {"weak.md", "# When was the weak one made?\n\nflat weakbody"}});
  const auto edge = c.id_of("edge"), under = c.id_of("under"), strong = c.id_of("strongbody");

  // No terms at all: only vectors and question passages rank.
  auto hits = c.search("what is it");
  ASSERT_TRUE(hits) << hits.error();
  // The weak passage is missing because neither way in is open to it: its body has a dot product
  // of 0 and its question lies just under 0.71. The "under" passage is still ranked, as 0.6
  // decides confirmation and not entry.
  ASSERT_EQ(ids(*hits), (std::vector<std::int64_t>{edge, under, strong}));
  EXPECT_TRUE((*hits)[0].confirmed);
  EXPECT_FALSE((*hits)[1].confirmed);
  // Entered through its question alone, with score 0.
  EXPECT_EQ((*hits)[2].score, 0.0);
  EXPECT_TRUE((*hits)[2].confirmed);
  EXPECT_EQ((*hits)[2].question_score, 0.71f);
  EXPECT_TRUE((*hits)[2].doc_has_questions);
  EXPECT_FALSE((*hits)[0].doc_has_questions);
  // "flat" has a vector, dot 0 with the question: a similarity of exactly 0 plus no overlap.
  EXPECT_EQ((*hits)[2].similarity, 0.0f + 0.0f);
}

TEST_F(Ranking, TiesGoToTheSmallerIdAndLimitsCut) {
  c.embedder_->exact("what is it", axis());
  // All three headings get the same vector and the bodies have no rule, so score and question
  // score are equal for all three and the id alone can settle the order.
  for (const char* q : {"Why did we pick one?", "Why did we pick two?", "Why did we pick three?"})
    c.embedder_->exact(q, along(0.8f));
  c.add_documents({{"one.md", "# Why did we pick one?\n\nfirstbody"},
                   {"two.md", "# Why did we pick two?\n\nsecondbody"},
                   {"three.md", "# Why did we pick three?\n\nthirdbody"}});
  const auto first = c.id_of("firstbody"), second = c.id_of("secondbody"),
             third = c.id_of("thirdbody");
  auto all = c.search("what is it");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::int64_t>{first, second, third}));
  // A limit of 0 must give an empty result and not an error, and a limit above the number of hits
  // returns the three there are.
  for (std::size_t k : {0u, 1u, 2u, 3u, 50u}) {
    auto hits = c.search("what is it", k);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->size(), std::min<std::size_t>(k, 3)) << k;
  }
}

TEST_F(Ranking, StrongQuestionIsRescuedPastTheLimit) {
  // Ten passages ranked by their vectors alone, 0.95 down to 0.5; the last one answers a question.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 10; ++i) {
    const std::string tag = "rank" + std::string(1, static_cast<char>('a' + i));
    // The last passage's text holds its heading, but its own tag's rule comes first.
    c.embedder_->containing(tag, along(0.95f - 0.05f * static_cast<float>(i)));
    files.emplace_back(tag + ".md", i == 9 ? "# How do refunds work?\n\n" + tag : tag);
  }
  c.embedder_->exact("How do refunds work?", along(0.8f));
  c.embedder_->exact("what is it", axis());
  c.add_documents(files);

  std::vector<std::int64_t> sorted;
  for (int i = 0; i < 10; ++i)
    sorted.push_back(c.id_of("rank" + std::string(1, static_cast<char>('a' + i))));
  auto all = c.search("what is it", 10);
  ASSERT_TRUE(all) << all.error();
  // With room for all ten, the strong question doesn't move its passage up: it stays last, in
  // plain vector order.
  ASSERT_EQ(ids(*all), sorted);

  // With five places, the passage ranked tenth takes the last one and pushes out the fifth,
  // sorted[4]. Its question score of 0.8 is above 0.71, which is what earns the place.
  auto hits = c.search("what is it", 5);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(ids(*hits),
            (std::vector<std::int64_t>{sorted[0], sorted[1], sorted[2], sorted[3], sorted[9]}));
  EXPECT_FLOAT_EQ(hits->back().question_score.value(), 0.8f);
  EXPECT_TRUE(hits->back().confirmed);
  // The rescue leaves the score as it was: tenth in the vector list gives 1 / (60 + 10). Results
  // are therefore not always in falling order of what a plain cut would keep.
  EXPECT_DOUBLE_EQ(hits->back().score, 1.0 / 70);
}

// Three passages hold "quartz" and four hold "alpha" (with strong vectors); the rest are
// fillers. Whether "quartz" is rare decides whether its passages come first.
TEST(RareWords, RuleAtItsBoundary) {
  // "quartz" is in three passages. Out of 30 that is exactly one tenth and counts as rare; out of
  // 29 it is slightly more and doesn't. "alpha", in four, is above a tenth both times.
  for (std::size_t total : {29u, 30u}) {
    Corpus c;
    c.embedder_->exact("quartz alpha", axis());
    c.embedder_->containing("alpha", along(0.9f));
    c.add_documents({{"q1.txt", "quartz one"},
                     {"q2.txt", "quartz two"},
                     {"q3.txt", "quartz three"},
                     {"a1.txt", "alpha alpha four"},
                     {"a2.txt", "alpha alpha five"},
                     {"a3.txt", "alpha alpha six"},
                     {"a4.txt", "alpha alpha seven"}});
    // Seven passages are already in, so 22 or 23 fillers bring the corpus to the exact total.
    // Adding a passage above without changing the 7 would move the boundary.
    c.add_fillers(total - 7);
    auto hits = c.search("quartz alpha", 3);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 3u);
    const bool rare = total == 30;
    // The limit equals the number of "quartz" passages, so the three results are either all
    // "quartz" or all "alpha", and a mixture fails in both rounds.
    for (const auto& h : *hits)
      EXPECT_EQ(h.text.starts_with("quartz"), rare) << total << ": " << h.text;
  }
}

TEST_F(Ranking, RareComesBeforeHigherFusedScores) {
  c.embedder_->exact("alpha unusual", axis());
  c.embedder_->containing("alpha", along(0.9f));
  c.add_documents({{"r.txt", "unusual word"},
                   {"a1.txt", "alpha one"},
                   {"a2.txt", "alpha two"},
                   {"a3.txt", "alpha three"},
                   {"a4.txt", "alpha four"}});
  c.add_fillers(10);
  // "unusual" is in 1 of 15 passages and is rare, while "alpha" is in 4 of 15 and isn't.
  const auto rare = c.id_of("unusual");
  auto hits = c.search("alpha unusual", 5);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 5u);
  EXPECT_EQ((*hits)[0].id, rare);
  // The rare passage has a keyword rank and half the coverage bonus, at most 1/61 + (1/61) / 2. An
  // "alpha" passage has the same half bonus plus ranks in both lists, so it scores more and still
  // comes second.
  EXPECT_LT((*hits)[0].score, (*hits)[1].score);
  EXPECT_TRUE((*hits)[0].confirmed);
}

TEST_F(Ranking, WhatIsEmbedded) {
  c.add_documents({{"a.txt", "budget plan"}});
  // Adding the documents may have used the embedder too; clearing here leaves just the calls made
  // by the searches below.
  c.embedder_->clear_calls();
  ASSERT_TRUE(c.search("budget", 5, SearchScope::All));
  ASSERT_TRUE(c.search("budget", 5, SearchScope::All, std::nullopt, true, "who pays?"));
  ASSERT_TRUE(c.search("budget", 5, SearchScope::Meetings, std::nullopt, true, "who pays?"));
  ASSERT_TRUE(c.search("budget", 5, SearchScope::Documents, std::nullopt, true, "budget"));
  // One batch per search. The separate question joins the query in the second search only: it is
  // left out when the scope is Meetings, and when it equals the query, so nothing is embedded
  // twice.
  EXPECT_EQ(c.embedder_->calls(),
            (std::vector<std::vector<std::string>>{
                {"budget"}, {"budget", "who pays?"}, {"budget"}, {"budget"}}));
}

TEST_F(Ranking, QuestionVectorIsTheLastOneAndServesSimilarity) {
  c.embedder_->exact("budget", testing::away());
  c.embedder_->exact("who pays?", axis());
  c.embedder_->containing("budget", along(0.7f));
  c.add_documents({{"a.md", "# Payments\n\nbudget plan"}});
  // Query and question get different vectors here, so the expected 0.7 can come only from the
  // passage's dot product with "who pays?".
  auto hits = c.search("budget", 5, SearchScope::All, std::nullopt, true, "who pays?");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  // The passage's dot with "who pays?" plus the heading's overlap ("payme" vs "pays": none).
  EXPECT_FLOAT_EQ((*hits)[0].similarity.value(), 0.7f);
  // A question sharing the heading's key adds the overlap to the (here zero) dot product.
  auto heading = c.search("budget", 5, SearchScope::Documents, std::nullopt, true, "payments");
  ASSERT_TRUE(heading) << heading.error();
  // "payments" has no rule, so its dot product is 0. Its single key "payme" is also the heading's
  // key, which gives the full 0.2.
  EXPECT_FLOAT_EQ((*heading)[0].similarity.value(), 0.0f + 0.2f);
}

TEST_F(Ranking, KeywordsOnlyWithoutOrAfterAFailedEmbedding) {
  // The query "budget" falls under this rule as well and so gets the same vector as the
  // "vectoronly" passage. If vectors were used in any search below, that passage would turn up
  // too.
  c.embedder_->containing("budget", along(0.9f));
  c.embedder_->containing("vectoronly", along(0.9f));
  c.add_documents({{"a.txt", "budget plan"}, {"b.txt", "vectoronly passage"}});
  const auto budget = c.id_of("budget");
  auto plain = c.search("budget", 5, SearchScope::All, std::nullopt, false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(ids(*plain), std::vector<std::int64_t>{budget});
  EXPECT_FALSE((*plain)[0].similarity);
  // First in the keyword list gives 1/61, and the one query term being present gives the whole
  // bonus of another 1/61.
  EXPECT_DOUBLE_EQ((*plain)[0].score, 2.0 / 61);

  util::LogCapture log;
  // An embedder error must not fail the search: it falls back to keywords, logs the reason and
  // leaves the similarity unset.
  c.embedder_->fail_with = "model gone";
  auto failed = c.search("budget");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(ids(*failed), std::vector<std::int64_t>{budget});
  EXPECT_FALSE((*failed)[0].similarity);
  EXPECT_TRUE(log.contains("knowledge: query not embedded, searching keywords only: model gone"));

  log.clear();
  c.embedder_->fail_with.clear();
  // A vector count that doesn't fit the texts also falls back to keywords, but without a log line.
  // The error is cleared first, so that this case is the one reached.
  c.embedder_->extra_vector = true;
  auto counted = c.search("budget");
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(ids(*counted), std::vector<std::int64_t>{budget});
  EXPECT_FALSE((*counted)[0].similarity);
  EXPECT_FALSE(log.contains("knowledge:"));
}

TEST_F(Ranking, StopWordsOnlyWithoutVectorsFindNothing) {
  c.add_documents({{"a.txt", "what is it about"}});
  // The passage holds these very words, but stop words make no search terms, and with vectors off
  // nothing else can find it. The result is empty, not an error.
  auto hits = c.search("what is it", 5, SearchScope::All, std::nullopt, false);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_TRUE(hits->empty());
}

TEST_F(Ranking, FullTextSyntaxInTheQueryIsPlainWords) {
  c.add_documents({{"a.txt", "budget review"}, {"b.txt", "near star caret"}});
  // The corpus now has ten passages, so "budget", in one of them, is within the one-tenth share
  // that counts as rare.
  c.add_fillers(8);
  const auto budget = c.id_of("budget");
  // Raw, many of these would be syntax errors or operators in an FTS5 query. Split into quoted
  // words, each still finds the budget passage first, even where "NEAR" also matches the other
  // document.
  const std::string queries[] = {"\"budget",       "budget\"",         "NEAR(budget review, 2)",
                                 "budget*",        "^budget",          "-budget",
                                 "text:budget",    "(budget",          "budget) OR (x",
                                 "budget AND NOT", "\"\" budget \"\"", "budget + {text}",
                                 "Ⓐ budget",       "budget' OR x=x --"};
  for (const auto& q : queries) {
    auto hits = c.search(q, 5, SearchScope::All, std::nullopt, false);
    ASSERT_TRUE(hits) << q << ": " << hits.error();
    ASSERT_FALSE(hits->empty()) << q;
    EXPECT_EQ((*hits)[0].id, budget) << q;
  }
}

TEST_F(Ranking, ScopesAndProjects) {
  c.add_documents({{"doc1.txt", "roadmap for documents"}, {"doc2.txt", "roadmap again"}}, true);
  const auto meeting = c.add_meeting("Planning", {"the roadmap in the meeting"});
  const auto other = c.add_meeting("Other", {"roadmap elsewhere"});
  const auto d1 = c.id_of("documents"), d2 = c.id_of("again"), m1 = c.id_of("meeting"),
             m2 = c.id_of("elsewhere");
  const auto doc1 = c.doc_of(d1);

  auto sorted_ids = [&](SearchScope scope, std::optional<ProjectScope> project) {
    auto hits = c.search("roadmap", 10, scope, project, false);
    // GoogleTest's ASSERT macros need a function returning void, so this lambda uses EXPECT and
    // hands back an empty list on failure. Sorting by id keeps the checks about membership, not
    // rank.
    EXPECT_TRUE(hits) << hits.error();
    auto out = hits ? ids(*hits) : std::vector<std::int64_t>{};
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sorted_ids(SearchScope::Documents, std::nullopt), (std::vector<std::int64_t>{d1, d2}));
  EXPECT_EQ(sorted_ids(SearchScope::Meetings, std::nullopt), (std::vector<std::int64_t>{m1, m2}));
  EXPECT_EQ(sorted_ids(SearchScope::All, std::nullopt),
            (std::vector<std::int64_t>{d1, d2, m1, m2}));
  // A project: its document and its meeting only, even with scope All.
  EXPECT_EQ(sorted_ids(SearchScope::All, ProjectScope{{doc1}, {meeting}}),
            (std::vector<std::int64_t>{d1, m1}));
  EXPECT_EQ(sorted_ids(SearchScope::All, ProjectScope{{}, {other}}),
            (std::vector<std::int64_t>{m2}));
  // A meeting's document id named as a project document doesn't bring the meeting in.
  EXPECT_EQ(sorted_ids(SearchScope::All, ProjectScope{{c.doc_of(m1)}, {}}),
            (std::vector<std::int64_t>{}));
  // An empty project allows nothing, whereas std::nullopt means no project filter. Mixing up the
  // two would turn "no results" into "everything".
  EXPECT_TRUE(sorted_ids(SearchScope::All, ProjectScope{}).empty());

  auto hit = c.search("roadmap", 10, SearchScope::Meetings, ProjectScope{{}, {meeting}}, false);
  ASSERT_TRUE(hit && hit->size() == 1u);
  EXPECT_EQ((*hit)[0].note_id, meeting);
  // A passage from the start of a meeting carries 0 here, not an empty optional.
  EXPECT_EQ((*hit)[0].start_ms, 0);
  EXPECT_TRUE((*hit)[0].source.starts_with("Planning \u00B7 ")) << (*hit)[0].source;
}

// A scope and a project together keep only what both allow, in the keyword search and in the
// vector search alike: "strategy" is in no passage, so only vectors find anything for it.
TEST_F(Ranking, AScopeAndAProjectTogether) {
  c.embedder_->containing("roadmap", axis());
  // The query and every "roadmap" passage share one vector, a dot product of 1, so any passage
  // missing from the vector round was removed by the filter and not by its rank.
  c.embedder_->exact("strategy", axis());
  c.add_documents({{"doc1.txt", "roadmap for documents"}, {"doc2.txt", "roadmap again"}});
  const auto meeting = c.add_meeting("Planning", {"the roadmap in the meeting"});
  const auto other = c.add_meeting("Other", {"roadmap elsewhere"});
  const auto d1 = c.id_of("documents"), d2 = c.id_of("again"), m1 = c.id_of("meeting"),
             m2 = c.id_of("elsewhere");
  const ProjectScope project{{c.doc_of(d1)}, {meeting}};
  struct Case {
    const char* what;
    SearchScope scope;
    std::optional<ProjectScope> project;
    std::vector<std::int64_t> found;
  };
  const Case cases[] = {
      {"documents", SearchScope::Documents, std::nullopt, {d1, d2}},
      {"meetings", SearchScope::Meetings, std::nullopt, {m1, m2}},
      {"a project's documents", SearchScope::Documents, project, {d1}},
      {"a project's meetings", SearchScope::Meetings, project, {m1}},
      {"a project without meetings", SearchScope::Meetings, ProjectScope{{c.doc_of(d2)}, {}}, {}},
      {"a project without documents", SearchScope::Documents, ProjectScope{{}, {other}}, {}},
      {"an empty project", SearchScope::All, ProjectScope{}, {}},
  };
  // Both rounds expect the same ids, so a filter applied in one of the two searches but forgotten
  // in the other shows up as a failure in one round.
  for (bool vectors : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", k.what, vectors ? "vectors" : "keywords"));
      auto hits = c.search(vectors ? "strategy" : "roadmap", 10, k.scope, k.project, vectors);
      ASSERT_TRUE(hits) << hits.error();
      auto found = ids(*hits);
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, k.found);
    }
  }
}

TEST_F(Ranking, ArchivedDocumentsAreNotFound) {
  c.embedder_->containing("budget", along(0.9f));
  c.add_documents({{"a.md", "# What is the budget?\n\nbudget plan"}});
  const auto doc = c.doc_of(c.id_of("plan"));
  // Proves that the passage can be found before archiving; without this the empty results below
  // could have another cause.
  ASSERT_EQ(c.search("budget")->size(), 1u);
  c.kb_->with(
      [&](Kb& k) { ASSERT_TRUE(k.move_status(doc, DocStatus::Ready, DocStatus::Archived)); });
  // The document could be reached through its text, its vector and its question heading, and its
  // status has to block all of them.
  for (bool vectors : {true, false}) {
    auto hits = c.search("budget", 10, SearchScope::All, std::nullopt, vectors);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits->empty());
  }
}

TEST_F(Ranking, ABrokenRowFailsTheWholeSearch) {
  c.embedder_->containing("budget", along(0.9f));
  c.add_documents({{"a.txt", "budget plan"}, {"b.txt", "budget review"}});
  const auto plan = c.id_of("plan");
  struct Case {
    std::string breakage;
    bool vectors;
    std::string error;
  };
  const Case cases[] = {
      {"UPDATE chunks SET vector = 'not a blob' WHERE id = ?1", true,
       "Invalid column type Text at index: 1, name: vector (expected Blob)"},
      {"UPDATE chunks SET page = 4294967296 WHERE id = ?1", false,
       "Integer 4294967296 out of range at index 4"},
      {"UPDATE chunks SET page = -1 WHERE id = ?1", false, "Integer -1 out of range at index 4"},
  };
  for (const auto& cs : cases) {
    // Besides checking the starting state, this shows that the previous case was rolled back: both
    // passages must be readable again before the next breakage.
    const auto before = c.search("budget", 10, SearchScope::All, std::nullopt, cs.vectors);
    ASSERT_TRUE(before && before->size() == 2u);
    // The savepoint lets each case damage the row and undo it on the same connection, where the
    // search sees the change. An ASSERT in here leaves only the lambda, not the test.
    c.kb_->with([&](Kb& k) {
      ASSERT_TRUE(k.connection().execute("SAVEPOINT broken"));
      ASSERT_TRUE(k.connection().execute(cs.breakage, plan));
    });
    auto hits = c.search("budget", 10, SearchScope::All, std::nullopt, cs.vectors);
    // The other passage is intact, but the search returns the error and no partial list. The page
    // cases sit just outside a 32-bit unsigned integer: 4294967296 is one above its maximum and -1
    // is below zero.
    ASSERT_FALSE(hits) << cs.breakage;
    EXPECT_EQ(hits.error(), cs.error);
    // ROLLBACK TO undoes the change but keeps the savepoint open; RELEASE then ends it, so the
    // next case can start its own.
    c.kb_->with([&](Kb& k) {
      ASSERT_TRUE(k.connection().execute("ROLLBACK TO broken"));
      ASSERT_TRUE(k.connection().execute("RELEASE broken"));
    });
  }
}

TEST(SearchStore, CachedStatementsFollowTheSwappedConnection) {
  test::TempDir dir;
  auto kb = testing::memory_kb();
  kb->with([](Kb& k) {
    ASSERT_TRUE(k.connection().execute_batch(
        "INSERT INTO documents (id, name, status, added_at) VALUES (1, 'm.md', 'ready', 1);"
        "INSERT INTO chunks (id, doc_id) VALUES (1, 1);"
        "INSERT INTO chunks_fts (rowid, text) VALUES (1, 'budget in memory');"));
  });
  // Runs the search statements once on the in-memory connection, so that any kept for reuse belong
  // to the store about to be replaced. The null embedder makes this a keyword search.
  auto first = Kb::search(kb, nullptr, "budget", "budget", 5, SearchScope::All, std::nullopt);
  ASSERT_TRUE(first && first->size() == 1u);
  // What the start-up opener does: the file's store replaces the one in memory under the lock.
  {
    auto file = Kb::open((dir.path() / "knowledge.db").string());
    ASSERT_TRUE(file);
    // Passage id 1 exists in both stores with a different document name, so reading from the old
    // connection would show as "m.md" or as one hit where two are expected.
    ASSERT_TRUE(file->connection().execute_batch(
        "INSERT INTO documents (id, name, status, added_at) VALUES (1, 'f.md', 'ready', 1);"
        "INSERT INTO chunks (id, doc_id) VALUES (1, 1), (2, 1);"
        "INSERT INTO chunks_fts (rowid, text) VALUES (1, 'budget on file'), (2, 'budget too');"));
    // The mutex is held for the whole swap, so nothing that takes the lock can see a half-replaced
    // store. The block ends before the next search, which releases it.
    std::lock_guard lock(kb->mutex());
    kb->replace_locked(std::move(*file));
  }
  auto second = Kb::search(kb, nullptr, "budget", "budget", 5, SearchScope::All, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].source, "f.md");
  // Both passages hold the one term: each got the coverage bonus from the new connection.
  for (const auto& h : *second) EXPECT_GT(h.score, 1.0 / 62 + 1.0 / 122);
}

TEST(RealModel, TinyGeneratedModelThroughModelGet) {
  const auto models = engine::testing::generated_models("gen_embed_models.py");
  Corpus c;
  auto model = std::make_shared<Model>(models);
  test::write_text(c.dir_.path() / "notes.txt", "budget review for the quarter");
  test::write_text(c.dir_.path() / "other.txt", "holiday rota");
  auto refused =
      import({(c.dir_.path() / "notes.txt").string(), (c.dir_.path() / "other.txt").string()},
             c.events_.app(), c.kb_, model, {}, engine::Engine::Parakeet);
  ASSERT_TRUE(refused && refused->empty());
  // Import returns before the vectors are ready, so the test waits for the change events and then
  // for indexing to end. Searching earlier could find passages that have no vector yet.
  ASSERT_TRUE(c.events_.wait_for("knowledge-changed", 2));
  ASSERT_TRUE(testing::eventually([&] { return !model->indexing(); }));
  auto loaded = model->get(c.kb_);
  ASSERT_TRUE(loaded);
  auto hits = Kb::search(c.kb_, loaded->embedder.get(), "budget", "budget", 5, SearchScope::All,
                         std::nullopt);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].source, "notes.txt");
  EXPECT_TRUE((*hits)[0].confirmed);
  // A similarity on every hit shows that the query was embedded and the passages had vectors, so
  // the search didn't quietly fall back to keywords. The value itself is left open, as it depends
  // on the generated model.
  for (const auto& h : *hits) EXPECT_TRUE(h.similarity) << h.source;
}

}  // namespace
}  // namespace quill::knowledge
