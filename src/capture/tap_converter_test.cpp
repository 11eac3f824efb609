/*
 * Feeds the converter short blocks and checks both the samples and the state it carries. The read
 * position moves by rate / 24000 input frames per output, so 48 kHz steps by 2 and 24 kHz by 1.
 * After a block, pos is counted from the next block's first frame and last holds the final mono
 * value, so a split stream joins up only when its blocks go through one instance in order. Some
 * tests set those two fields directly to reach a chosen boundary.
 */
#include "capture/tap_converter.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(TapConverter, StereoAt48kTakesEverySecondFrameAndCarriesState) {
  TapConverter conv;
  std::vector<float> block(960 * 2);
  for (std::size_t i = 0; i < 960; ++i) {
    // The left channel outweighs the right, so the mean is never negative and the check below can
    // scale by 32767; negative values scale by 32768.
    block[2 * i] = static_cast<float>(i) / 2000.0f;
    block[2 * i + 1] = -static_cast<float>(i) / 4000.0f;
  }
  auto out = conv.convert(block.data(), block.size(), 2, 48000);
  ASSERT_EQ(out.size(), 480u);
  for (std::size_t j = 0; j < 480; ++j) {
    // Output j reads frame 2j, whose left value is at index 4j: j = 3 reads frame 6, values 12 and
    // 13.
    float mean = (block[4 * j] + block[4 * j + 1]) / 2.0f;
    EXPECT_EQ(out[j], static_cast<std::int16_t>(mean * 32767.0f)) << j;
  }
  EXPECT_DOUBLE_EQ(conv.pos, 0.0);
  EXPECT_FLOAT_EQ(conv.last, (block[1918] + block[1919]) / 2.0f);
}

TEST(TapConverter, OppositeChannelsCancel) {
  TapConverter conv;
  std::vector<float> block = {0.7f, -0.7f, 0.3f, -0.3f};
  auto out = conv.convert(block.data(), block.size(), 2, 24000);
  EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0}));
}

// Splitting a stream into blocks of any size gives exactly what one block gives.
TEST(TapConverter, BlockBoundariesDoNotSkipOrRepeat) {
  struct Case {
    double rate;
    std::vector<std::size_t> blocks;
  } cases[] = {{44100, {441, 100, 1, 7, 1000, 3}},
               {48000, {512, 512, 512, 512, 512}},
               {16000, {160, 33, 1, 999}},
               {22050, {1, 1, 1, 1, 500}}};
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (auto b : c.blocks) total += b;
    std::vector<float> mono(total);
    for (std::size_t i = 0; i < total; ++i)
      mono[i] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / c.rate));
    TapConverter whole;
    auto want = whole.convert(mono.data(), mono.size(), 1, c.rate);
    TapConverter split;
    std::vector<std::int16_t> got;
    std::size_t at = 0;
    for (auto b : c.blocks) {
      auto part = split.convert(mono.data() + at, b, 1, c.rate);
      got.insert(got.end(), part.begin(), part.end());
      at += b;
      // A position between -1 and 0 lies between the carried last frame and the new block's first;
      // at -1 or below, its left neighbour would already be gone.
      EXPECT_GT(split.pos, -1.0);
      EXPECT_LE(split.pos, c.rate / 24000.0);
    }
    ASSERT_EQ(got.size(), want.size()) << c.rate;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1) << c.rate << " at " << i;
  }
}

TEST(TapConverter, AtTheBoundaryThePreviousLastFrameIsTheLeftNeighbour) {
  TapConverter conv;
  std::vector<float> first = {0.0f, 0.0f, 0.0f};  // 44.1 kHz: positions 0 and 1.8375
  auto a = conv.convert(first.data(), first.size(), 1, 44100);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_NEAR(conv.pos, 3.675 - 3.0, 1e-9);
  std::vector<float> second = {1.0f, 1.0f};
  // Must not matter here: with -1 as the left neighbour, position 0.675 would give -1 + 0.675 * 2
  // = 0.35 instead of 1.
  conv.last = -1.0f;  // as if the earlier block had ended on -1
  auto b = conv.convert(second.data(), second.size(), 1, 44100);
  ASSERT_EQ(b.size(), 1u);
  // Position 0.675 lies in the new block: between frame 0 (1.0) and frame 1 (1.0).
  EXPECT_EQ(b[0], 32767);
  TapConverter neg;
  // With a step of 1 the reads are -0.5 and 0.5; the next, 1.5, is past frame 1 and has to wait
  // for another block.
  neg.pos = -0.5;
  neg.last = -1.0f;
  auto c = neg.convert(second.data(), second.size(), 1, 24000);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], 0);  // halfway between last (-1) and the first frame (1)
}

// Fractions are cut toward zero: 0.5 * 32767 = 16383.5 gives 16383. Values out of range clamp, and
// NaN becomes 0.
TEST(TapConverter, ScalesAndClamps) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {
      {1.0f, 32767}, {-1.0f, -32768}, {0.5f, 16383}, {-0.5f, -16384},
      {2.0f, 32767}, {-7.0f, -32768}, {0.0f, 0},     {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    TapConverter conv;
    auto out = conv.convert(&c.in, 1, 1, 24000);
    ASSERT_EQ(out.size(), 1u) << c.in;
    EXPECT_EQ(out[0], c.out) << c.in;
  }
}

TEST(TapConverter, PartialFramesAndOddInputs) {
  TapConverter conv;
  std::vector<float> three = {0.5f, 0.5f, 0.9f};
  auto out = conv.convert(three.data(), 3, 2, 24000);  // one frame; the third value dropped
  EXPECT_EQ(out, (std::vector<std::int16_t>{16383}));
  // Non-zero state, so that a reset would show as well as a move.
  TapConverter idle{0.25, 0.5f};
  EXPECT_TRUE(idle.convert(three.data(), 1, 2, 24000).empty());  // less than a frame
  EXPECT_EQ(idle.pos, 0.25);
  EXPECT_EQ(idle.last, 0.5f);
  TapConverter zero;
  EXPECT_EQ(zero.convert(three.data(), 3, 0, 24000).size(), 3u);  // 0 channels count as 1
  // A rate that would never move the position gives nothing instead of running forever.
  TapConverter stuck;
  EXPECT_TRUE(stuck.convert(three.data(), 3, 1, 0).empty());
  EXPECT_TRUE(stuck.convert(three.data(), 3, 1, std::nan("")).empty());
  EXPECT_EQ(stuck.pos, 0.0);
}

}  // namespace
}  // namespace quill
