#include "engine/embed.h"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/diarize_testing.h"
#include "support/temp_dir.h"

namespace quill::engine::embed {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;

fs::path models() { return testing::generated_models("gen_embed_models.py"); }

// The vocabulary of the generated folder: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, play 4 (and 17),
// ##ing 5, ! 6, hello 7, world 8, don 9, ' 10, t 11, "," 12, the 13, ##re 14, "" 15, 東京 16,
// ##s 18, a 19, b 20, word 21.
const Vocab& vocab() {
  static const Vocab v = *read_vocab(models() / "embed-small" / "vocab.txt");
  return v;
}

TEST(EmbedTokenize, ByTable) {
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"", {2, 3}},
      {"   \t ", {2, 3}},
      // A later duplicate line wins: "play" is 17.
      {"Playing!", {2, 17, 5, 6, 3}},
      {"PLAYS the", {2, 17, 18, 13, 3}},
      {"don't, hello", {2, 9, 10, 11, 12, 7, 3}},
      // The start is spelled but the tail is not: one [UNK] for the whole piece.
      {"player world", {2, 1, 8, 3}},
      {"?", {2, 1, 3}},
      // Ideographs are letters: one piece, spelled longest prefix first.
      {"東京", {2, 16, 3}},
      {"東京駅", {2, 1, 3}},
      {"hello\u3000world", {2, 7, 8, 3}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(tokenize(vocab(), text), ids) << text;
  EXPECT_EQ(vocab().at(""), 15u);
}

TEST(EmbedTokenize, LongTextsAreCut) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "a, ";  // 600 pieces
  const auto ids = tokenize(vocab(), text);
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), 2);
  EXPECT_EQ(ids.back(), 3);
  EXPECT_EQ(ids[509], 19);
  EXPECT_EQ(ids[510], 12);
}

TEST(EmbedTokenize, MissingSpecialTokensUseTheStandardIds) {
  test::TempDir dir;
  test::write_text(dir / "vocab.txt", "a\r\nb\n");
  auto v = read_vocab(dir / "vocab.txt");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->size(), 2u);
  EXPECT_EQ(tokenize(*v, "a b c"), (Ids{101, 0, 1, 100, 102}));
}

// What the generated model gives at the first position, normalised.
std::vector<float> expected_vector(const Ids& ids) {
  auto row = [](std::int64_t r, std::size_t d) {
    return static_cast<float>((r * 31 + static_cast<std::int64_t>(d) * 17) % 97) / 97.0f - 0.5f;
  };
  std::vector<float> v(384);
  for (std::size_t d = 0; d < 384; ++d) {
    float mean = 0.0f;
    for (auto id : ids) mean += row(id, d);
    v[d] = row(ids[0], d) + mean / static_cast<float>(ids.size());
  }
  float norm = 0.0f;
  for (float x : v) norm += x * x;
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

TEST(Embedder, UnitVectorsOfTheModelsSizeWithPaddingMasked) {
  auto e = Embedder::load(models());
  ASSERT_TRUE(e) << e.error();
  const std::vector<std::string> texts = {"hello", "Playing the world, don't!", ""};
  auto batch = e->embed(texts);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& v = (*batch)[i];
    ASSERT_EQ(v.size(), 384u);
    float norm = 0.0f;
    for (float x : v) norm += x * x;
    EXPECT_NEAR(norm, 1.0f, 1e-5f);
    const auto want = expected_vector(tokenize(e->vocab(), texts[i]));
    for (std::size_t d = 0; d < v.size(); ++d) ASSERT_NEAR(v[d], want[d], 1e-5f) << texts[i];
    // Alone, without padding, the text gets the same vector.
    auto single = e->embed(std::span(texts).subspan(i, 1));
    ASSERT_TRUE(single);
    for (std::size_t d = 0; d < v.size(); ++d) ASSERT_NEAR((*single)[0][d], v[d], 1e-5f);
  }
  auto none = e->embed({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Embedder, LoadErrors) {
  test::TempDir dir;
  auto no_vocab = Embedder::load(dir.path());
  ASSERT_FALSE(no_vocab);
  EXPECT_EQ(no_vocab.error(), "vocab: No such file or directory");
  test::write_text(dir / "embed-small" / "vocab.txt", "[CLS]\n");
  auto no_model = Embedder::load(dir.path());
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "File at `" + (dir.path() / "embed-small" / "model.onnx").string() +
                                  "` does not exist");
  test::write_text(dir / "embed-small" / "model.onnx", "garbage");
  auto broken = Embedder::load(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

}  // namespace
}  // namespace quill::engine::embed
