/*
 * Feeds lists of blocks to build_passages and compares the passages, flattened by describe to one
 * line, with the expected lines. The numbered words make the cuts and the carried overlap
 * readable: a second passage starting at w226 shows that 25 words of the first 250 were kept.
 * Blocks in one case use different prefixes, so a passage that spans two blocks shows it in its
 * first and last word.
 */
#include "knowledge/passages.h"

#include <gtest/gtest.h>

#include "knowledge/testing/fixtures.h"

namespace quill::knowledge {
namespace {

// "w{from}" .. "w{to}" joined by spaces.
std::string words(int from, int to, const std::string& prefix = "w") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (!out.empty()) out.push_back(' ');
    out += prefix + std::to_string(i);
  }
  return out;
}

using testing::body;
using testing::heading;

// Shown as "section|page|first..last (n words)" so a failing case reads at a glance.
std::string describe(const Chunk& c) {
  std::vector<std::string_view> ws;
  // Splits at single spaces, which is how passages join their words. The text must not be empty,
  // because the first and last word are read from the list afterwards.
  std::string_view t = c.text;
  while (!t.empty()) {
    auto sp = t.find(' ');
    ws.push_back(t.substr(0, sp));
    if (sp == std::string_view::npos) break;
    t.remove_prefix(sp + 1);
  }
  return (c.section ? *c.section : "-") + "|" + (c.page ? std::to_string(*c.page) : "-") + "|" +
         std::string(ws.front()) + ".." + std::string(ws.back()) + " (" +
         std::to_string(ws.size()) + ")";
}

TEST(Passages, Cases) {
  struct Case {
    std::string name;
    std::vector<TextBlock> blocks;
    std::vector<std::string> expected;
  };
  // In the 160 and 100 case the buffer is past 150 and the sum of 260 exceeds 250, so the passage
  // closes early and the next holds 25 carried plus 100 new words. With 100 and 200 the buffer is
  // still under 150, so the second block fills it to 250, and 25 carried plus 50 left over make
  // 75.
  const std::vector<Case> cases = {
      {"600 words in one block",
       {body(words(1, 600))},
       {"-|-|w1..w250 (250)", "-|-|w226..w475 (250)", "-|-|w451..w600 (150)"}},
      {"160 then 100: the second block starts a passage",
       {body(words(1, 160)), body(words(1, 100, "v"))},
       {"-|-|w1..w160 (160)", "-|-|w136..v100 (125)"}},
      {"160 then 90: one passage of 250",
       {body(words(1, 160)), body(words(1, 90, "v"))},
       {"-|-|w1..v90 (250)"}},
      {"100 then 200: split at 250",
       {body(words(1, 100)), body(words(1, 200, "v"))},
       {"-|-|w1..v150 (250)", "-|-|v126..v200 (75)"}},
      {"headings make sections",
       {heading("Intro"), body(words(1, 10)), heading("Details"), body(words(1, 5, "v"))},
       {"Intro|-|Intro..w10 (11)", "Details|-|Details..v5 (6)"}},
      {"two headings in a row",
       {heading("Chapter 1"), heading("Part A"), body(words(1, 3))},
       {"Chapter 1|-|Chapter..1 (2)", "Part A|-|Part..w3 (5)"}},
      {"a single heading", {heading("Only")}, {"Only|-|Only..Only (1)"}},
      {"a page change carries 25 words",
       {body(words(1, 40), 1), body(words(1, 10, "v"), 2)},
       {"-|1|w1..w40 (40)", "-|2|w16..v10 (35)"}},
      {"a heading first on a page takes the page of the body after it",
       {body(words(1, 5), 1), heading("NEXT", 2), body(words(1, 5, "v"), 2)},
       {"-|1|w1..w5 (5)", "NEXT|2|NEXT..v5 (6)"}},
      {"a heading last on its page",
       {heading("END", 1), body(words(1, 5), 2)},
       {"END|2|END..w5 (6)"}},
      {"blocks without pages never split for pages",
       {body(words(1, 5)), body(words(1, 5, "v"))},
       {"-|-|w1..v5 (10)"}},
      {"exactly 250 words make one passage", {body(words(1, 250))}, {"-|-|w1..w250 (250)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& chunk : build_passages(c.blocks)) got.push_back(describe(chunk));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Closing a builder that was given nothing must not emit an empty passage.
TEST(Passages, NoBlocksNoPassages) { EXPECT_TRUE(build_passages({}).empty()); }

}  // namespace
}  // namespace quill::knowledge
