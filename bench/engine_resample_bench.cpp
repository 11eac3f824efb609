// Resampling speed: resample_24k_to_16k on a minute of 24 kHz audio, against the plain
// 16-bit-to-float conversion of the same samples (the least any conversion can cost).
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/resample.h"
#include "support/bench_ratio.h"

namespace {

std::vector<std::int16_t> minute_of_audio() {
  std::vector<std::int16_t> s(24000 * 60);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(12000.0 * std::sin(static_cast<double>(i) * 0.0523));
  return s;
}

void BM_Resample24kTo16k(benchmark::State& state) {
  const auto input = minute_of_audio();
  std::vector<float> converted;
  std::vector<float> resampled;
  quill::test::ratio_against_baseline(
      state,
      [&] {
        converted.resize(input.size());
        for (std::size_t i = 0; i < input.size(); ++i)
          converted[i] = static_cast<float>(input[i]) * (1.0f / 32768.0f);
        benchmark::DoNotOptimize(converted.data());
      },
      [&] {
        resampled = quill::engine::resample_24k_to_16k(input);
        benchmark::DoNotOptimize(resampled.data());
      });
  // Seconds of audio per second of work.
  const double measured_s = state.counters["measured_ns"] * 1e-9;
  state.counters["realtime_x"] = measured_s > 0 ? 60.0 / measured_s : 0;
}
BENCHMARK(BM_Resample24kTo16k)->Unit(benchmark::kMillisecond);

}  // namespace
