#include "engine/diarize.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "engine/diarize_testing.h"
#include "support/temp_dir.h"

namespace quill::engine {
namespace {

namespace fs = std::filesystem;

TEST(DiarizeCosine, ShorterLengthAndFloors) {
  EXPECT_FLOAT_EQ(diarize::cosine(std::vector<float>{1, 0}, std::vector<float>{1, 0}), 1.0f);
  // The dot product covers the shorter length, the norms the whole vectors.
  EXPECT_FLOAT_EQ(diarize::cosine(std::vector<float>{3, 4}, std::vector<float>{1}), 0.6f);
  EXPECT_EQ(diarize::cosine(std::vector<float>{0, 0}, std::vector<float>{1, 0}), 0.0f);
  EXPECT_EQ(diarize::cosine({}, {}), 0.0f);
}

TEST(DiarizeCluster, AverageLinkageByTable) {
  // Pairwise dot products 0.6 (0-1), 0.6 (0-2) and 0.4 (1-2): 0 and 1 merge first (the first
  // pair wins a tie); the merged cluster is 0.5 from 2, below the threshold.
  const float z = std::sqrt(1.0f - 0.36f - 0.0025f);
  const std::vector<std::vector<float>> triangle = {{1, 0, 0}, {0.6f, 0.8f, 0}, {0.6f, 0.05f, z}};
  EXPECT_EQ(diarize::cluster(triangle, 0.55f), (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(diarize::cluster(triangle, 0.5f), (std::vector<std::uint32_t>{0, 0, 0}));
  // Labels follow first appearance; exactly the threshold merges.
  const std::vector<std::vector<float>> pairs = {{0, 1}, {1, 0}, {0.55f, 0}, {0, 1}};
  EXPECT_EQ(diarize::cluster(pairs, 0.55f), (std::vector<std::uint32_t>{0, 1, 1, 0}));
  EXPECT_TRUE(diarize::cluster({}, 0.55f).empty());
}

TEST(DiarizeMergeSmall, FoldsSmallSpeakersByTable) {
  const std::vector<std::vector<float>> emb = {{1, 0, 0}, {0, 1, 0}, {0.1f, 0.9f, 0.1f}};
  struct Case {
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      // 100 s in all: the limit is 4 s; 3.9 s goes to the most similar large speaker.
      {{0, 1, 2}, {60.0f, 36.1f, 3.9f}, {0, 1, 1}},
      {{0, 1, 2}, {60.0f, 36.0f, 4.0f}, {0, 1, 2}},
      // 300 s in all: the limit is 6 s.
      {{0, 1, 2}, {200.0f, 94.5f, 5.5f}, {0, 1, 1}},
      // Nobody reaches the limit: all go to the one with the most speech, renumbered.
      {{0, 1, 2}, {1.0f, 2.0f, 0.5f}, {0, 0, 0}},
      // A small first speaker: renumbering follows the targets' first appearance.
      {{2, 0, 1}, {3.0f, 50.0f, 50.0f}, {0, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(diarize::merge_small(c.labels, c.weights, emb), c.expected);
  EXPECT_TRUE(diarize::merge_small({}, {}, {}).empty());
}

TEST(DiarizeTurns, JoinsDropsAndRenumbers) {
  using Slots = std::vector<std::optional<std::uint32_t>>;
  auto fill = [](Slots& s, std::size_t from, std::size_t count, std::optional<std::uint32_t> l) {
    if (s.size() < from + count) s.resize(from + count);
    for (std::size_t i = from; i < from + count; ++i) s[i] = l;
  };
  // A gap of 29 slots (489 ms) is joined; 30 slots (506 ms) is not.
  Slots joined;
  fill(joined, 0, 40, 3u);
  fill(joined, 69, 40, 3u);
  auto t = diarize::build_turns(joined, 200 * 270);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (Turn{30, (270 * 109 + 495) / 16, 0}));
  Slots apart;
  fill(apart, 0, 40, 3u);
  fill(apart, 70, 40, 3u);
  EXPECT_EQ(diarize::build_turns(apart, 200 * 270).size(), 2u);

  // A run that reaches the end stops at n / 16: 300 ms is kept, 299 ms dropped.
  Slots to_end;
  fill(to_end, 0, 20, 0u);
  EXPECT_EQ(diarize::build_turns(to_end, 16 * 330), (std::vector<Turn>{{30, 330, 0}}));
  EXPECT_TRUE(diarize::build_turns(to_end, 16 * 330 - 1).empty());

  // Label 5's only turn is too short, so label 2 becomes speaker 0.
  Slots order;
  fill(order, 0, 10, 5u);
  fill(order, 40, 40, 2u);
  fill(order, 120, 40, 7u);
  fill(order, 200, 40, 2u);
  std::vector<std::uint32_t> former;
  auto turns = diarize::build_turns(order, 400 * 270, &former);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].speaker, 0u);
  EXPECT_EQ(turns[1].speaker, 1u);
  EXPECT_EQ(turns[2].speaker, 0u);
  EXPECT_EQ(former, (std::vector<std::uint32_t>{2, 7}));
}

// Synthetic talkers the generated segmentation model knows: talker s switches between its two
// tones (whole cycles per 270-sample frame) every 16 frames, over a faint noise floor that keeps
// the bins without a tone steady.
constexpr int TONES[3][2] = {{6, 14}, {9, 22}, {30, 40}};

struct Part {
  int talker;  // -1: silence
  std::size_t frames;
};

std::vector<float> talk(const std::vector<Part>& parts) {
  std::vector<float> out;
  std::uint32_t seed = 12345;
  std::size_t g = 0;
  for (const auto& p : parts) {
    for (std::size_t f = 0; f < p.frames; ++f, ++g) {
      for (std::size_t n = 0; n < 270; ++n) {
        seed = seed * 1664525u + 1013904223u;
        float v = 0.003f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        if (p.talker >= 0) {
          const int k = TONES[p.talker][(g / 16) % 2];
          v += 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * k * n / 270.0f);
        }
        out.push_back(v);
      }
    }
  }
  return out;
}

std::uint64_t slot_ms(std::size_t slot) { return (270 * slot + 495) / 16; }

class DiarizerTest : public ::testing::Test {
 protected:
  static fs::path models() { return testing::generated_models("gen_speaker_models.py"); }
};

TEST_F(DiarizerTest, ModelsPresentAndLoadErrors) {
  EXPECT_TRUE(Diarizer::models_present(models()));
  test::TempDir empty;
  EXPECT_FALSE(Diarizer::models_present(empty.path()));
  auto missing = Diarizer::load(empty.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "File at `" + (empty.path() / "pyannote-segmentation-3" / "model.onnx").string() +
                "` does not exist");
  fs::create_directories(empty / "pyannote-segmentation-3");
  fs::copy_file(models() / "pyannote-segmentation-3" / "model.onnx",
                empty / "pyannote-segmentation-3" / "model.onnx");
  EXPECT_FALSE(Diarizer::models_present(empty.path()));
  auto half = Diarizer::load(empty.path());
  ASSERT_FALSE(half);
  EXPECT_NE(half.error().find("wespeaker-resnet34"), std::string::npos) << half.error();
}

TEST_F(DiarizerTest, VoiceNeedsOneFrameAndIsUnitLength) {
  auto d = Diarizer::load(models());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->voice(std::vector<float>(399, 0.1f)).error(), "too little audio to fingerprint");
  auto v = d->voice(talk({{0, 100}}));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->size(), 256u);
  float norm = 0;
  for (float x : *v) norm += x * x;
  EXPECT_NEAR(norm, 1.0f, 1e-5f);
  // Silence gives all-zero features and so an all-zero embedding, left as it is.
  auto quiet = d->voice(std::vector<float>(800, 0.0f));
  ASSERT_TRUE(quiet);
  for (float x : *quiet) EXPECT_EQ(x, 0.0f);
}

TEST_F(DiarizerTest, SeparatesTwoTalkersIntoTurnsAndVoices) {
  auto d = Diarizer::load(models());
  ASSERT_TRUE(d) << d.error();
  // A for 8.1 s, 1 s of silence, B for 11 s, A again for 8.1 s: five windows.
  const std::vector<Part> parts = {{0, 480}, {-1, 60}, {1, 652}, {0, 480}};
  const auto audio = talk(parts);
  auto result = d->diarize(audio);
  ASSERT_TRUE(result) << result.error();

  const std::vector<Turn> expected = {
      {slot_ms(0), slot_ms(480), 0},
      {slot_ms(540), slot_ms(1192), 1},
      {slot_ms(1192), audio.size() / 16, 0},
  };
  EXPECT_EQ(result->turns, expected);
  ASSERT_EQ(result->voices.size(), 2u);
  for (const auto& v : result->voices) {
    EXPECT_EQ(v.size(), 256u);
    EXPECT_NEAR(diarize::cosine(v, v), 1.0f, 1e-5f);
  }
  EXPECT_LT(diarize::cosine(result->voices[0], result->voices[1]), 0.55f);
  // A fresh clip of each talker is closest to its own voice print.
  auto a = d->voice(talk({{0, 200}}));
  auto b = d->voice(talk({{1, 200}}));
  ASSERT_TRUE(a && b);
  EXPECT_GT(diarize::cosine(*a, result->voices[0]), 0.9f);
  EXPECT_GT(diarize::cosine(*b, result->voices[1]), 0.9f);
  EXPECT_LT(diarize::cosine(*a, result->voices[1]), 0.55f);
}

TEST_F(DiarizerTest, FoldsATalkerWithLittleSpeech) {
  auto d = Diarizer::load(models());
  ASSERT_TRUE(d) << d.error();
  // C talks for about 1 s in a 30 s recording: too little to be a speaker of its own.
  const auto audio = talk({{0, 700}, {1, 700}, {2, 60}, {-1, 40}, {1, 300}});
  auto result = d->diarize(audio);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->voices.size(), 2u);
  for (const auto& t : result->turns) EXPECT_LT(t.speaker, 2u);
  ASSERT_GE(result->turns.size(), 2u);
  EXPECT_EQ(result->turns.front().start_ms, slot_ms(0));
  EXPECT_EQ(result->turns.back().end_ms, audio.size() / 16);
}

TEST_F(DiarizerTest, SilenceAndEmptyAudioGiveNothing) {
  auto d = Diarizer::load(models());
  ASSERT_TRUE(d) << d.error();
  for (std::size_t n : {0u, 1000u, 200000u}) {
    auto r = d->diarize(std::vector<float>(n, 0.0f));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->turns.empty());
    EXPECT_TRUE(r->voices.empty());
  }
  {
    auto r = d->diarize(talk({{-1, 800}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->turns.empty());
    EXPECT_TRUE(r->voices.empty());
  }
  // Under 30 frames of talk in every window: nothing to embed.
  auto brief = d->diarize(talk({{-1, 100}, {0, 29}, {-1, 100}}));
  ASSERT_TRUE(brief);
  EXPECT_TRUE(brief->turns.empty());
  auto enough = d->diarize(talk({{-1, 100}, {0, 30}, {-1, 100}}));
  ASSERT_TRUE(enough);
  ASSERT_EQ(enough->turns.size(), 1u);
  EXPECT_EQ(enough->turns[0], (Turn{slot_ms(100), slot_ms(130), 0}));
}

}  // namespace
}  // namespace quill::engine
