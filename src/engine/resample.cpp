/*
 * Maps each output position back to a fractional input position and blends the two neighbouring
 * samples, scaled by 1/32768 into [-1, 1).
 */
#include "engine/resample.h"

#include <cmath>

namespace quill::engine {

std::vector<float> resample_to_16k(std::span<const std::int16_t> samples, std::uint32_t rate) {
  if (rate == 0) return {};
  const double ratio = static_cast<double>(rate) / 16000.0;
  const std::size_t len = samples.size();
  // At 24000 Hz the ratio is 1.5, so 480 samples give 320. An empty input gives 0, so the loop and
  // its len - 1 are not reached.
  const auto n_out = static_cast<std::size_t>(std::floor(static_cast<double>(len) / ratio));
  std::vector<float> out(n_out);
  constexpr float SCALE = 1.0f / 32768.0f;
  for (std::size_t i = 0; i < n_out; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const double whole = std::trunc(pos);
    auto idx = static_cast<std::size_t>(whole);
    // floor(len / ratio) keeps idx below len in exact arithmetic; guard rounding all the same.
    if (idx >= len) idx = len - 1;
    const float a = samples[idx];
    // The last sample has no right neighbour, so it is blended with itself.
    const float b = idx + 1 < len ? static_cast<float>(samples[idx + 1]) : a;
    const auto frac = static_cast<float>(pos - whole);
    out[i] = (a + (b - a) * frac) * SCALE;
  }
  return out;
}

std::vector<float> resample_24k_to_16k(std::span<const std::int16_t> samples) {
  return resample_to_16k(samples, 24000);
}

}  // namespace quill::engine
