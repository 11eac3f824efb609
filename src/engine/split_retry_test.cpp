/*
 * Checks quiet_cut on small hand-built buffers and transcribe_or_split against a scripted engine.
 * Queued answers are used up in call order: the whole clip, then the head, then the tail. The
 * engine also records its inputs, so the padding can be checked as well as the time shift of the
 * returned segments.
 */
#include "engine/split_retry.h"

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quill::engine::vad {
namespace {

// An engine that answers from a script and keeps what it was given.
class ScriptedEngine : public SttEngine {
 public:
  explicit ScriptedEngine(Engine id) : id_(id) {}
  Engine id() const override { return id_; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  TranscribeResult<std::vector<Segment>> transcribe(std::span<const float> samples,
                                                    const TranscribeOptions&) override {
    // Copies the samples, since the span of a retry points into a padded buffer that is gone once
    // its loop pass ends.
    calls.emplace_back(samples.begin(), samples.end());
    // An exhausted script answers with success and no segments, which counts as no readable text.
    if (script.empty()) return std::vector<Segment>{};
    auto r = std::move(script.front());
    script.pop_front();
    return r;
  }

  std::deque<TranscribeResult<std::vector<Segment>>> script;
  std::vector<std::vector<float>> calls;

 private:
  Engine id_;
};

Segment seg(std::string text, float start, float end) {
  return Segment{std::move(text), std::nullopt, start, end};
}

TEST(QuietCut, PicksTheQuietestWholeBlockOfTheWindow) {
  std::vector<float> flat(1000, 0.25f);
  EXPECT_EQ(quiet_cut(flat, 1000), 960u);  // equal sums: the later block; 960.. is partial
  std::vector<float> dip = flat;
  for (std::size_t i = 320; i < 640; ++i) dip[i] = 0.01f;
  EXPECT_EQ(quiet_cut(dip, 1000), 640u);
  EXPECT_EQ(quiet_cut(dip, 600), 720u);  // the window starts at 400: one whole block
  EXPECT_EQ(quiet_cut(std::vector<float>(319, 0.0f), 1000), 319u);
  EXPECT_EQ(quiet_cut(flat, 0), 1000u);
  EXPECT_EQ(quiet_cut({}, 10), 0u);
  // Not a number counts as the loudest, wherever it is.
  std::vector<float> nan_block(960, 0.5f);
  for (std::size_t i = 640; i < 960; ++i) nan_block[i] = std::numeric_limits<float>::quiet_NaN();
  // The search starts on the NaN block at 640, leaves it for 320, and keeps 320 over the equal
  // block at 0: 320 + 320 = 640.
  EXPECT_EQ(quiet_cut(nan_block, 960), 640u);
}

TEST(TranscribeOrSplit, OtherEnginesAndReadableTextAreReturnedAsTheyAre) {
  ScriptedEngine whisper(Engine::WhisperSmall);
  // Blank text would cause a retry for Parakeet; for another engine it is returned after one call.
  whisper.script.push_back(std::vector<Segment>{seg("  ", 0, 1)});
  auto r = transcribe_or_split(whisper, std::vector<float>(16000), {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->split);
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_EQ(whisper.calls.size(), 1u);

  ScriptedEngine parakeet(Engine::Parakeet);
  // One segment with text is enough to avoid the retry, even after a blank one.
  parakeet.script.push_back(std::vector<Segment>{seg(" ", 0, 1), seg("hi", 1, 2)});
  auto p = transcribe_or_split(parakeet, std::vector<float>(16000), {});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->split);
  EXPECT_EQ(parakeet.calls.size(), 1u);

  ScriptedEngine failing(Engine::Parakeet);
  failing.script.push_back(std::unexpected(TranscribeError::inference("x")));
  auto f = transcribe_or_split(failing, std::vector<float>(16000), {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "inference error: x");
  EXPECT_EQ(failing.calls.size(), 1u);
}

TEST(TranscribeOrSplit, EmptyParakeetClipIsRetriedOnPaddedHalves) {
  // 3 s of loud audio with one quiet block inside the middle third.
  std::vector<float> clip(48000, 0.5f);
  for (std::size_t i = 20160; i < 20480; ++i) clip[i] = 0.0f;
  // The search covers [16000, 32000) in blocks of 320 from 16000; the silent block is the 14th.
  const std::size_t cut = 20480;
  ASSERT_EQ(quiet_cut(std::span<const float>(clip).first(32000), 16000), cut);

  ScriptedEngine e(Engine::Parakeet);
  e.script.push_back(std::vector<Segment>{});                               // whole clip: nothing
  e.script.push_back(std::unexpected(TranscribeError::inference("head")));  // dropped
  // Times here count from the start of the padded tail, so 0.5 is where the real audio begins.
  e.script.push_back(std::vector<Segment>{seg("tail", 0.6f, 1.2f), seg("early", 0.2f, 0.7f),
                                          seg("late", 1.0f, 99.0f)});
  auto r = transcribe_or_split(e, clip, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->split);
  ASSERT_EQ(e.calls.size(), 3u);
  EXPECT_EQ(e.calls[1].size(), 8000 + cut + 8000);
  EXPECT_EQ(e.calls[2].size(), 8000 + (48000 - cut) + 8000);
  // Index 7999 is the last sample of the front padding and 8000 the first of the tail.
  EXPECT_EQ(e.calls[2][7999], 0.0f);
  EXPECT_EQ(e.calls[2][8000], clip[cut]);
  EXPECT_EQ(e.calls[2][8000 + 48000 - cut], 0.0f);

  const float offset = static_cast<float>(cut) / 16000.0f;
  const float tail_len = static_cast<float>(48000 - cut) / 16000.0f;
  ASSERT_EQ(r->segments.size(), 3u);
  // 0.6 - 0.5 = 0.1 s into the tail, which itself starts at 20480 / 16000 = 1.28 s. The head
  // failed, so this is the first segment.
  EXPECT_NEAR(r->segments[0].start, 0.1f + offset, 1e-5);
  EXPECT_NEAR(r->segments[0].end, 0.7f + offset, 1e-5);
  EXPECT_FLOAT_EQ(r->segments[1].start, offset);           // began in the added silence
  // 99.0 is clamped to the tail length of 1.72 s, and 1.72 + 1.28 gives 3 s, the end of the clip.
  EXPECT_FLOAT_EQ(r->segments[2].end, tail_len + offset);  // ended in the trailing silence
}

TEST(TranscribeOrSplit, FailedRetriesGiveAnEmptySplitResult) {
  ScriptedEngine e(Engine::Parakeet);
  e.script.push_back(std::vector<Segment>{seg("   ", 0, 1)});
  e.script.push_back(std::unexpected(TranscribeError::inference("a")));
  e.script.push_back(std::unexpected(TranscribeError::inference("b")));
  auto r = transcribe_or_split(e, std::vector<float>(48000, 0.1f), {});
  ASSERT_TRUE(r);
  // The flag tells that the retry took place, even though neither half gave anything.
  EXPECT_TRUE(r->split);
  EXPECT_TRUE(r->segments.empty());
}

TEST(TranscribeOrSplit, ZeroLengthClipRetriesOnOneSecondOfSilenceEach) {
  ScriptedEngine e(Engine::Parakeet);
  // With no samples the cut is 0 and both halves are empty, leaving 8000 + 8000 zeros of padding
  // per call.
  auto r = transcribe_or_split(e, {}, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->split);
  ASSERT_EQ(e.calls.size(), 3u);
  EXPECT_EQ(e.calls[1], std::vector<float>(16000, 0.0f));
  EXPECT_EQ(e.calls[2], std::vector<float>(16000, 0.0f));
}

}  // namespace
}  // namespace quill::engine::vad
