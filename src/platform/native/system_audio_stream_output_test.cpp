/*
 * Feeds short float buffers to the system audio stream output and checks the 16-bit samples it
 * hands back. Each buffer goes through one helper, which wraps it in a stream output whose context
 * is a local record, or straight to the converter when the data pointer must be null. Conversion
 * is synchronous, so the record is complete when the call returns.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/native/system_audio_capture.h"

namespace {

struct Got {
  int calls = 0;
  std::vector<std::int16_t> samples;
};

void collect(const std::int16_t* s, std::size_t n, void* ctx) {
  auto* got = static_cast<Got*>(ctx);
  ++got->calls;
  // The samples are valid only during the call, so they are copied; a second call would replace
  // them, which the call count reveals.
  got->samples.assign(s, s + n);
}

Got run(const std::vector<float>& data, double rate, std::uint32_t channels,
        std::int32_t type = SAC_OUTPUT_AUDIO) {
  Got got;
  SACStreamOutput out{collect, &got};
  sac_stream_output_did_output(&out, type, data.data(), data.size() * sizeof(float), rate,
                               channels);
  return got;
}

TEST(StreamOutput, StereoAt48kHalvesAndAveragesChannels) {
  std::vector<float> data(960 * 2);
  for (std::size_t i = 0; i < 960; ++i) {
    data[2 * i] = 0.25f + static_cast<float>(i) / 4000.0f;
    data[2 * i + 1] = 0.25f - static_cast<float>(i) / 4000.0f;  // mean stays 0.25
  }
  Got got = run(data, 48000, 2);
  ASSERT_EQ(got.calls, 1);
  ASSERT_EQ(got.samples.size(), 480u);
  // 0.25 * 32767 is 8191.75, and the cast truncates it to 8191.
  for (auto s : got.samples) EXPECT_EQ(s, static_cast<std::int16_t>(0.25f * 32767.0f));
}

TEST(StreamOutput, ResamplesLinearlyAndHoldsTheLastFrame) {
  // 12 kHz mono ramp: every second output sample lies halfway between two inputs.
  std::vector<float> data = {0.0f, 0.5f, 1.0f};
  Got got = run(data, 12000, 1);
  ASSERT_EQ(got.samples.size(), 6u);
  // Each output advances half an input frame; the sixth, at position 2.5, lies past the last frame
  // and repeats 1.0.
  std::vector<std::int16_t> want = {0, 8191, 16383, 24575, 32767, 32767};
  EXPECT_EQ(got.samples, want);
}

TEST(StreamOutput, NearlyTwentyFourKilohertzPassesThrough) {
  std::vector<float> data(100, 0.5f);
  Got got = run(data, 24000.5, 1);
  ASSERT_EQ(got.samples.size(), 100u);
  EXPECT_EQ(got.samples.front(), 16383);
}

// The negative side scales by 32768, so -0.5 gives exactly -16384, while 0.5 gives 16383.5, cut to
// 16383.
TEST(StreamOutput, ClampsAndScales) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{-1.0f, -32768}, {1.0f, 32767},
               {1.7f, 32767},   {-3.0f, -32768},
               {0.5f, 16383},   {-0.5f, -16384},
               {0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    Got got = run({c.in}, 24000, 1);
    ASSERT_EQ(got.samples.size(), 1u) << c.in;
    EXPECT_EQ(got.samples[0], c.out) << c.in;
  }
}

TEST(StreamOutput, DropsWhatItCannotRead) {
  std::vector<float> one(4, 0.5f);
  EXPECT_EQ(run(one, 24000, 1, SAC_OUTPUT_SCREEN).calls, 0);  // not audio
  EXPECT_EQ(run(one, 24000, 0).calls, 0);                     // no channel count
  EXPECT_EQ(run(one, 0, 1).calls, 0);                         // no rate
  EXPECT_EQ(run({0.5f}, 24000, 2).calls, 0);                  // less than a frame
  EXPECT_EQ(run({0.5f}, 96000, 1).calls, 0);                  // resamples to nothing
  Got got;
  SACStreamOutput out{collect, &got};
  // The length is non-zero, so only the null pointer can cause the drop.
  sac_stream_output_did_output(&out, SAC_OUTPUT_AUDIO, nullptr, 16, 24000, 1);
  EXPECT_EQ(got.calls, 0);
}

}  // namespace
