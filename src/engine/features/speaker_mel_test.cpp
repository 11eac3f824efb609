/*
 * Checks the feature code through its two public functions, compute_mel and mel_filterbank. The
 * expected values follow from the default settings: window and hop decide the frame counts, and
 * the mel scale decides where a filter or a tone lies. The test without FFTW runs in a fresh
 * process, because the library must be hidden before a clip long enough for a frame opens it.
 */
#include "engine/features/speaker_mel.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "support/fresh_process.h"
#include "util/shared_library.h"

namespace quill::engine::features::mel {
namespace {

std::vector<float> tone(std::size_t n, float hz, float amp = 0.25f, float phase = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amp * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / 16000.0f +
                          phase);
  return v;
}

// From 400 samples on, the count is 1 + (n - 400) / 160, rounded down: 559 still gives 1, 560
// gives 2, and 16000 gives 1 + 97 = 98.
TEST(SpeakerMel, FrameCounts) {
  for (auto [n, rows] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}}) {
    const auto m = compute_mel(std::vector<float>(n, 0.1f)).value();
    EXPECT_EQ(m.rows, rows) << n;
    EXPECT_EQ(m.cols, 80u);
    EXPECT_EQ(m.data.size(), rows * 80);
  }
}

// FFTW is opened for the first clip that holds a frame; without it such a clip fails, saying so.
TEST(SpeakerMel, WithoutFftwAClipFailsAndSaysWhy) {
  test::in_fresh_process([] {
    util::hide_shared_library_for_tests(FFT_LIBRARY);
    auto too_short = compute_mel(std::vector<float>(399, 0.1f));
    if (!too_short || too_short->rows != 0) return std::string("a clip without a frame failed");
    auto clip = compute_mel(std::vector<float>(800, 0.1f));
    if (clip) return std::string("the features were computed");
    return test::expect_text("error", clip.error(),
                             "FFTW isn't available: libfftw3f.so.3: cannot open shared object "
                             "file: hidden by the test");
  });
}

TEST(SpeakerMel, FirstFilterHasTwoWeights) {
  const auto fb = mel_filterbank(512, 16000, 80, 20.0f, 8000.0f);
  ASSERT_EQ(fb.rows, 80u);
  ASSERT_EQ(fb.cols, 257u);
  EXPECT_NEAR(fb.at(0, 1), 0.5001f, 1e-3f);
  EXPECT_NEAR(fb.at(0, 2), 0.1375f, 1e-3f);
  for (std::size_t k = 0; k < 257; ++k)
    if (k != 1 && k != 2) {
      EXPECT_EQ(fb.at(0, k), 0.0f) << k;
    }
}

TEST(SpeakerMel, SilenceSitsOnTheFloor) {
  const auto m = compute_mel(std::vector<float>(800, 0.0f)).value();
  for (float v : m.data) EXPECT_NEAR(v, std::log(1e-10f), 1e-4f);
}

TEST(SpeakerMel, ScalingShiftsEveryBinByTwiceTheLogOfTheFactor) {
  auto a = tone(4000, 440.0f);
  // A bin resting on the log floor wouldn't shift with the volume, so energy is spread beyond the
  // tone.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += 0.05f * std::sin(0.37f * i * i);  // broadband
  auto b = a;
  for (auto& v : b) v *= 0.5f;
  const auto ma = compute_mel(a).value(), mb = compute_mel(b).value();
  ASSERT_EQ(ma.data.size(), mb.data.size());
  for (std::size_t i = 0; i < ma.data.size(); ++i)
    EXPECT_NEAR(ma.data[i] - mb.data[i], 2.0f * std::log(2.0f), 1e-2f);
  // The same clip twice gives the same features.
  EXPECT_EQ(compute_mel(a)->data, ma.data);
}

TEST(SpeakerMel, ToneLandsInItsBin) {
  const auto m = compute_mel(tone(1600, 1000.0f)).value();
  ASSERT_GT(m.rows, 0u);
  std::size_t best = 0;
  for (std::size_t c = 1; c < 80; ++c)
    if (m.at(0, c) > m.at(0, best)) best = c;
  // 1 kHz is 1000.0 mel with this scale; the bins are about 35 mel wide from 31.7 mel up.
  const float centre_mel = 31.7486f + (best + 1) * (2840.04f - 31.7486f) / 81.0f;
  // Bin 27 is centred on 31.75 + 28 * 34.67, about 1002.5 mel. The tolerance is slightly more than
  // one spacing.
  EXPECT_NEAR(centre_mel, 1127.0f * std::log(1.0f + 1000.0f / 700.0f), 40.0f);
}

}  // namespace
}  // namespace quill::engine::features::mel
