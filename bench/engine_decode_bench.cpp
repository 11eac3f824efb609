// The greedy decoder's own cost per encoder frame, on the generated Parakeet-shaped model.
//
// Baseline: the three networks run directly with ready-made tensors (the preprocessor and the
// encoder once, the decoder-joint once per frame), which is what decoding cannot avoid.
// Measured: ParakeetModel::run_batch on the same clip. The difference per frame is what the loop
// itself adds: tensors, state copies and the pick.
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

  quill::test::ratio_against_baseline(
      state,
      [&] {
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
      },
      [&] {
        auto r = model->run_batch(wave, lens);
        benchmark::DoNotOptimize(r);
      });
  const double base = state.counters["baseline_ns"];
  const double meas = state.counters["measured_ns"];
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["baseline_ns_per_frame"] = base / frames;
  state.counters["measured_ns_per_frame"] = meas / frames;
  state.counters["loop_ns_per_frame"] = (meas - base) / frames;
}
BENCHMARK(BM_DecoderLoopPerFrame)->Unit(benchmark::kMillisecond);

}  // namespace
