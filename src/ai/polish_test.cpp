/*
 * Checks the polish request: how much of the dictionary is sent under the limits of 200 entries
 * and 4000 bytes, and which keys the body has.
 */
#include <string>

#include <gtest/gtest.h>

#include "ai/notes_cleanup.h"

namespace quill::ai::notes_cleanup {
namespace {

// Only the length of an entry counts here, so its content is filler.
std::vector<std::string> of_sizes(std::initializer_list<std::size_t> sizes) {
  std::vector<std::string> out;
  for (auto n : sizes) out.push_back(std::string(n, 'w'));
  return out;
}

TEST(PolishBodyTest, DictionaryLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> dictionary;
    std::size_t sent;
  };
  std::vector<std::string> many;
  // The first 200 words take just 690 bytes, so the entry limit is what stops them.
  for (int i = 0; i < 250; ++i) many.push_back("w" + std::to_string(i));
  const std::vector<Case> cases = {
      {"250 words", many, 200},
      {"stops at the first that does not fit", of_sizes({1500, 1500, 1500, 10}), 2},
      {"exactly 4000 bytes", of_sizes({1000, 1000, 1000, 1000}), 4},
      {"first too long", of_sizes({4001, 1, 1}), 0},
      {"first exactly 4000", of_sizes({4000, 1}), 1},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    auto body = polish_body("hi", 5, c.dictionary, false);
    ASSERT_EQ(body["dictionary"].size(), c.sent) << c.name;
    // What is sent must be the front of the dictionary, in its order.
    for (std::size_t i = 0; i < c.sent; ++i) EXPECT_EQ(body["dictionary"][i], c.dictionary[i]);
  }
  // UTF-8 bytes count, not characters: 2000 two-byte characters fill the budget.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "é";
  // The wide entry leaves a budget of 0, so even the one byte of "x" does not fit.
  EXPECT_EQ(polish_body("", 0, {wide, "x"}, false)["dictionary"].size(), 1u);
}

TEST(PolishBodyTest, KeysAndSelection) {
  EXPECT_EQ(
      util::to_compact(polish_body(" Hello there ", 1234, {"Quill", "k8s -> Kubernetes"}, false)),
      R"({"text":" Hello there ","audio_ms":1234,"dictionary":["Quill","k8s -> Kubernetes"]})");
  // The mode key appears only for a selection; otherwise it is absent, not null.
  EXPECT_EQ(util::to_compact(polish_body("x", 0, {}, true)),
            R"({"text":"x","audio_ms":0,"dictionary":[],"mode":"selection"})");
}

}  // namespace
}  // namespace quill::ai::notes_cleanup
