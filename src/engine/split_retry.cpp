/*
 * Transcribes a clip once and, when Parakeet returns nothing but blanks, cuts it in two and
 * transcribes each part again. transcribe_or_split gets the cut from quiet_cut, pads each part and
 * shifts the returned times back to the clip. An error on the first pass is returned, while one on
 * a retry loses just that part.
 */
#include "engine/split_retry.h"

#include <algorithm>
#include <cmath>

#include "util/text.h"

namespace quill::engine::vad {

namespace {
constexpr std::size_t BLOCK = 320;
constexpr std::size_t PAD = 8000;  // 0.5 s at 16 kHz

// IEEE-754 total order on the sums we compare (all sums are non-negative or NaN): a NaN counts
// as louder than any number.
bool quieter(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}
}  // namespace

std::size_t quiet_cut(std::span<const float> samples, std::size_t window) {
  const std::size_t n = samples.size();
  // A window as long as the clip or longer starts at index 0, which also keeps the unsigned
  // subtraction from wrapping.
  const std::size_t start = window >= n ? 0 : n - window;
  if (n - start < BLOCK) return n;
  const std::size_t blocks = (n - start) / BLOCK;
  std::size_t chosen = 0;
  double chosen_sum = 0.0;
  bool have = false;
  // Runs from the last block to the first with a strict comparison, so of two equal sums the later
  // block stays chosen.
  for (std::size_t b = blocks; b-- > 0;) {
    const std::size_t at = start + b * BLOCK;
    double sum = 0.0;
    for (std::size_t i = at; i < at + BLOCK; ++i) sum += std::fabs(static_cast<double>(samples[i]));
    if (!have || quieter(sum, chosen_sum)) {
      chosen = at;
      chosen_sum = sum;
      have = true;
    }
  }
  return chosen + BLOCK;
}

TranscribeResult<SplitResult> transcribe_or_split(SttEngine& engine, std::span<const float> samples,
                                                  const TranscribeOptions& options) {
  auto first = engine.transcribe(samples, options);
  if (!first) return std::unexpected(first.error());
  if (engine.id() != Engine::Parakeet) return SplitResult{std::move(*first), false};
  for (const auto& s : *first)
    if (!util::trim(s.text).empty()) return SplitResult{std::move(*first), false};

  const std::size_t n = samples.size();
  // Searches the middle third: 48000 samples give first(32000) with a window of 16000, so [16000,
  // 32000). When that third is shorter than one block, the cut falls at its end.
  const std::size_t cut = quiet_cut(samples.first(2 * n / 3), n / 3);
  SplitResult out;
  out.split = true;
  const std::span<const float> halves[2] = {samples.first(cut), samples.subspan(cut)};
  const std::size_t offsets[2] = {0, cut};
  for (int h = 0; h < 2; ++h) {
    const auto half = halves[h];
    std::vector<float> padded(PAD + half.size() + PAD, 0.0f);
    std::copy(half.begin(), half.end(), padded.begin() + PAD);
    auto r = engine.transcribe(padded, options);
    if (!r) continue;
    const float len = static_cast<float>(half.size()) / 16000.0f;
    const float offset = static_cast<float>(offsets[h]) / 16000.0f;
    for (auto& s : *r) {
      // Takes off the 0.5 s of front padding, clamps to the half and adds its place in the clip:
      // with an offset of 1.28, a start of 0.2 becomes 0, then 1.28.
      s.start = std::clamp(s.start - 0.5f, 0.0f, len) + offset;
      s.end = std::clamp(s.end - 0.5f, 0.0f, len) + offset;
      out.segments.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace quill::engine::vad
