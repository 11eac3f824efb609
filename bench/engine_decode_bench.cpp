// The greedy decoder's own cost per encoder frame, on the generated Parakeet-shaped model.
//
// Baseline: the three networks run directly with ready-made tensors (the preprocessor and the
// encoder once, the decoder-joint once per frame), which is what decoding cannot avoid.
// Measured: ParakeetModel::run_batch on the same clip. The difference per frame is what the loop
// itself adds: tensors, state copies and the pick.
//
// The loop's cost is small beside the networks', so a difference of two totals drowns in the
// machine's noise (and went below zero). Instead both run back to back in every iteration, in
// turns (one first, then the other first, so neither always meets warm caches), and the figure is
// the median of the per-iteration differences: a slow moment hits both halves of a pair alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/onnx/session.h"
#include "engine/parakeet.h"
#include "engine/testing/generated_models.h"
#include "support/bench_ratio.h"

namespace {

using namespace quill::engine;

void BM_DecoderLoopPerFrame(benchmark::State& state) {
  const auto folder = testing::parakeet_models() / "parakeet";
  accel::set_ort_accelerator(1);
  auto model = ParakeetModel::load(folder, onnx::session::Quantization::Int8);
  auto pre = onnx::session::create_session(folder / "nemo128.onnx");
  auto enc = onnx::session::create_session(folder / "encoder-model.int8.onnx");
  auto dec = onnx::session::create_session(folder / "decoder_joint-model.int8.onnx");
  if (!model || !pre || !enc || !dec) {
    state.SkipWithError("could not load the generated model");
    return;
  }
  // 10 s of silence: 125 encoder frames, each one blank step.
  const std::int64_t frames = 125;
  std::vector<float> wave(static_cast<std::size_t>(frames) * 1280, 0.0f);
  std::vector<std::int64_t> lens{static_cast<std::int64_t>(wave.size())};

  auto w = onnx::Value::tensor_f32(wave, {1, lens[0]});
  auto wl = onnx::Value::tensor_i64(lens, {1});
  auto e = onnx::Value::tensor_f32({0.0f, 0.0f}, {1, 2, 1});
  auto t = onnx::Value::tensor_i32({10}, {1, 1});
  auto tl = onnx::Value::tensor_i32({1}, {1});
  auto s1 = onnx::Value::tensor_f32(std::vector<float>(8, 0.0f), {2, 1, 4});
  auto s2 = onnx::Value::tensor_f32(std::vector<float>(8, 0.0f), {2, 1, 4});

  auto baseline = [&] {
    auto f =
        pre->run({{"waveforms", &*w}, {"waveforms_lens", &*wl}}, {"features", "features_lens"});
    auto o = enc->run({{"audio_signal", &(*f)[0]}, {"length", &(*f)[1]}},
                      {"outputs", "encoded_lengths"});
    benchmark::DoNotOptimize(o);
    for (std::int64_t i = 0; i < frames; ++i) {
      auto r = dec->run({{"encoder_outputs", &*e},
                         {"targets", &*t},
                         {"target_length", &*tl},
                         {"input_states_1", &*s1},
                         {"input_states_2", &*s2}},
                        {"outputs", "output_states_1", "output_states_2"});
      benchmark::DoNotOptimize(r);
    }
  };
  auto measured = [&] {
    auto r = model->run_batch(wave, lens);
    benchmark::DoNotOptimize(r);
  };
  using clock = std::chrono::steady_clock;
  auto time = [](auto& fn) {
    auto t0 = clock::now();
    fn();
    return static_cast<double>(std::chrono::nanoseconds(clock::now() - t0).count());
  };
  std::vector<double> bases, meases, diffs;
  bool baseline_first = true;
  for (auto _ : state) {
    double b = 0, m = 0;
    if (baseline_first) {
      b = time(baseline);
      m = time(measured);
    } else {
      m = time(measured);
      b = time(baseline);
    }
    baseline_first = !baseline_first;
    bases.push_back(b);
    meases.push_back(m);
    diffs.push_back(m - b);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
  };
  const double base = median(bases);
  const double meas = median(meases);
  state.counters["baseline_ns"] = base;
  state.counters["measured_ns"] = meas;
  quill::test::report_ratio(state, "ratio", "decoding against the bare networks", meas, base);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["baseline_ns_per_frame"] = base / frames;
  state.counters["measured_ns_per_frame"] = meas / frames;
  state.counters["loop_ns_per_frame"] = median(diffs) / frames;
}
BENCHMARK(BM_DecoderLoopPerFrame)->Unit(benchmark::kMillisecond);

}  // namespace
