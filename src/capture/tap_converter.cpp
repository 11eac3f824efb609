/*
 * Turns interleaved float blocks into 24 kHz mono 16-bit samples by averaging the channels and
 * interpolating linearly, keeping its place from one block to the next. pos is the next read
 * position, counted in frames of the coming block, and last is the final frame of the block
 * before, so the blocks of a stream must come in order.
 */
#include "capture/tap_converter.h"

#include <cmath>
#include <limits>

namespace quill {
namespace {

constexpr double kOutRate = 24000.0;

std::int64_t floor_saturating(double p) {
  if (std::isnan(p)) return 0;
  double f = std::floor(p);
  // The largest int64 rounds up to 2^63 as a double, so >= is needed to keep the cast below in
  // range.
  if (f >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  if (f <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::int16_t to_sample(float v) {
  if (std::isnan(v)) return 0;
  v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
  float s = v < 0.0f ? v * 32768.0f : v * 32767.0f;
  s = s < -32768.0f ? -32768.0f : (s > 32767.0f ? 32767.0f : s);
  return static_cast<std::int16_t>(s);  // toward zero
}

}  // namespace

std::vector<std::int16_t> TapConverter::convert(const float* values, std::size_t n,
                                                std::uint32_t channels, double rate) {
  std::vector<std::int16_t> out;
  convert_into(values, n, channels, rate, out);
  return out;
}

void TapConverter::convert_into(const float* values, std::size_t n, std::uint32_t channels,
                                double rate, std::vector<std::int16_t>& out) {
  const std::size_t c = channels == 0 ? 1 : channels;
  const std::size_t frames = n / c;
  if (frames == 0 || !values) return;
  // No position ever moves at a rate of 0 (or not a number): such a block gives nothing.
  if (!(rate > 0.0) || !std::isfinite(rate)) return;
  auto mono = [&](std::int64_t k) -> float {
    if (k < 0) return last;
    const float* f = values + static_cast<std::size_t>(k) * c;
    float sum = -0.0f;
    for (std::size_t i = 0; i < c; ++i) sum += f[i];
    return sum / static_cast<float>(c);
  };
  const double step = rate / kOutRate;
  const double end = static_cast<double>(frames) - 1.0;
  out.reserve(out.size() + static_cast<std::size_t>((end - pos) / step) + 2);
  while (pos <= end) {
    const std::int64_t k = floor_saturating(pos);
    const float cur = mono(k);
    const float frac = static_cast<float>(pos - static_cast<double>(k));
    // At the block's last frame frac is 0, so no frame past the block is read.
    const float next = frac <= 0.0f ? cur : mono(k + 1);
    float v = (next - cur) * frac + cur;
    out.push_back(to_sample(v));
    pos += step;
  }
  // For 480 frames at 44.1 kHz the step is 1.8375: 261 samples come out from position 0, pos ends
  // at 479.5875 and -0.4125 is carried over. The next block then starts between last and its first
  // frame.
  pos -= static_cast<double>(frames);
  last = mono(static_cast<std::int64_t>(frames) - 1);
}

}  // namespace quill
