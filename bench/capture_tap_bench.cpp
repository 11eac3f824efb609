// The tap converter on one second of 48 kHz stereo in 10 ms blocks (downmix, resampling to
// 24 kHz, 16-bit), against a plain float-to-16-bit conversion of the same values (the baseline).
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/tap_converter.h"
#include "support/bench_ratio.h"

namespace {

constexpr std::size_t kFrames = 48000;
constexpr std::size_t kBlock = 480;  // 10 ms

// Built once on first use, as interleaved stereo: even indexes are left, odd ones right. The peaks
// of 0.6 and 0.4 keep even the sum of both channels within 1.0.
const std::vector<float>& input() {
  static const std::vector<float> v = [] {
    std::vector<float> out(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
      out[2 * i] = 0.6f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
      out[2 * i + 1] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 660.0 * i / 48000.0));
    }
    return out;
  }();
  return v;
}

void BM_TapConverterSecond(benchmark::State& state) {
  const auto& in = input();
  std::vector<std::int16_t> plain(in.size());
  std::vector<std::int16_t> converted;
  // Room for one sample per input frame, twice what 24 kHz output needs, so the vector needn't
  // grow while timed.
  converted.reserve(kFrames);
  // One converter serves all passes.
  quill::TapConverter conv;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        for (std::size_t i = 0; i < in.size(); ++i) {
          // Clamped first so the cast can't overflow: 1.5 becomes 1.0 and then 32767, while -1.0
          // becomes -32768.
          float v = std::fmax(-1.0f, std::fmin(1.0f, in[i]));
          plain[i] = static_cast<std::int16_t>(v < 0 ? v * 32768.0f : v * 32767.0f);
        }
        benchmark::DoNotOptimize(plain.data());
      },
      [&] {
        converted.clear();
        // Steps count floats, not frames: 960 a block, 100 blocks a second.
        for (std::size_t at = 0; at < in.size(); at += kBlock * 2)
          conv.convert_into(in.data() + at, kBlock * 2, 2, 48000, converted);
        benchmark::DoNotOptimize(converted.data());
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}
BENCHMARK(BM_TapConverterSecond);

}  // namespace
