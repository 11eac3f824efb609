// Voice activity over one hour of speech and silence on one thread, against a plain energy
// detector over the same audio (the baseline). The published figure to beat for the model is
// "under 1 ms per 30 ms chunk on one CPU thread", that is 30 times real time.
//
// BM_VadBuiltInRate: the detector's model step (the sample rate and the frame's shapes built into
// the model at load, no memory arena) against the same model file run as it is with the same
// threading options, fed the rate with every frame, over one minute; it reports the speed-up and
// the largest difference between the two probabilities.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "engine/vad.h"
#include "support/audio_fixtures.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using quill::engine::SmoothedVad;

constexpr std::size_t FRAME = 480;
constexpr double HOUR_S = 3600.0;

// One minute of speech and pauses, played 60 times.
const std::vector<float>& minute() {
  static const std::vector<float> audio = [] {
    std::vector<float> out;
    const char* lines[] = {"We reviewed the roadmap and agreed to ship the first version in March.",
                           "Can you send the numbers to the finance team before Friday?",
                           "I think the second option is cheaper, but it takes longer to build."};
    std::size_t i = 0;
    while (out.size() < 60 * 16000) {
      quill::test::SpeechOptions opt;
      opt.tail_silence_s = 1.5;
      const auto clip = quill::test::make_speech(lines[i++ % 3], opt);
      const auto f = quill::test::to_float(clip.samples);
      out.insert(out.end(), f.begin(), f.end());
    }
    out.resize(60 * 16000);
    return out;
  }();
  return audio;
}

void BM_VadOneHour(benchmark::State& state) {
  quill::test::TempDir dir;
  fs::copy_file(quill::test::silero_vad_model(), dir / "silero_vad_v4.onnx");
  auto vad = quill::engine::vad::silero(dir.path());
  if (!vad) {
    state.SkipWithError(vad.error().text().c_str());
    return;
  }
  const auto& audio = minute();
  std::size_t speech_frames = 0;
  auto energy_hour = [&] {
    std::size_t loud = 0;
    for (int rep = 0; rep < 60; ++rep) {
      for (std::size_t at = 0; at + FRAME <= audio.size(); at += FRAME) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < FRAME; ++i) sum += audio[at + i] * audio[at + i];
        loud += sum / FRAME > 1e-4f;
      }
    }
    benchmark::DoNotOptimize(loud);
  };
  auto model_hour = [&] {
    SmoothedVad& v = **vad;
    v.reset();
    speech_frames = 0;
    for (int rep = 0; rep < 60; ++rep) {
      for (std::size_t at = 0; at + FRAME <= audio.size(); at += FRAME) {
        auto r = v.is_speech(std::span(audio).subspan(at, FRAME));
        if (r && *r) {
          ++speech_frames;
          benchmark::DoNotOptimize(v.drain_prefill());
        }
      }
    }
  };
  quill::test::ratio_against_baseline(state, energy_hour, model_hour);
  const double seconds = state.counters["measured_ns"] / 1e9;
  const double frames = HOUR_S * 16000 / FRAME;
  state.counters["x_realtime"] = HOUR_S / seconds;
  state.counters["ms_per_frame"] = seconds * 1000.0 / frames;
  state.counters["x_published_figure"] = (HOUR_S / seconds) / 30.0;
  state.counters["speech_share"] = speech_frames / frames;
}
BENCHMARK(BM_VadOneHour)->Iterations(1)->Unit(benchmark::kSecond);

void BM_VadBuiltInRate(benchmark::State& state) {
  quill::test::TempDir dir;
  fs::copy_file(quill::test::silero_vad_model(), dir / "silero_vad_v4.onnx");
  auto vad = quill::engine::SileroVad::load(dir / "silero_vad_v4.onnx", 0.5f);
  namespace onnx = quill::engine::onnx;
  // The detector's own threading and execution options, without what it builds into the model.
  auto plain =
      onnx::Session::create(dir / "silero_vad_v4.onnx", quill::engine::SileroVad::runtime_setup());
  if (!vad || !plain) {
    state.SkipWithError("could not load the model");
    return;
  }
  const auto& audio = minute();
  std::vector<float> as_it_was, built_in;
  auto plain_minute = [&] {
    as_it_was.clear();
    std::vector<float> h(128, 0.0f), c(128, 0.0f);
    for (std::size_t at = 0; at + FRAME <= audio.size(); at += FRAME) {
      auto in = onnx::Value::tensor_f32(
          std::vector<float>(audio.begin() + at, audio.begin() + at + FRAME), {1, FRAME});
      auto sr = onnx::Value::tensor_i64({16000}, {1});
      auto hv = onnx::Value::tensor_f32(h, {2, 1, 64});
      auto cv = onnx::Value::tensor_f32(c, {2, 1, 64});
      auto out = plain->run({{"input", &*in}, {"sr", &*sr}, {"h", &*hv}, {"c", &*cv}},
                            {"output", "hn", "cn"});
      if (!out) std::abort();
      as_it_was.push_back((*(*out)[0].view<float>())[0]);
      auto hn = *(*out)[1].view<float>();
      auto cn = *(*out)[2].view<float>();
      h.assign(hn.begin(), hn.end());
      c.assign(cn.begin(), cn.end());
    }
  };
  auto model_minute = [&] {
    built_in.clear();
    (*vad)->reset();
    for (std::size_t at = 0; at + FRAME <= audio.size(); at += FRAME) {
      auto p = (*vad)->speech_probability(std::span(audio).subspan(at, FRAME));
      if (!p) std::abort();
      built_in.push_back(*p);
    }
  };
  quill::test::ratio_against_baseline(state, plain_minute, model_minute);
  float worst = 0.0f;
  for (std::size_t i = 0; i < std::min(as_it_was.size(), built_in.size()); ++i)
    worst = std::max(worst, std::abs(as_it_was[i] - built_in[i]));
  const double frames = 60.0 * 16000 / FRAME;
  state.counters["speedup"] =
      state.counters["ratio"] > 0 ? 1.0 / static_cast<double>(state.counters["ratio"]) : 0;
  state.counters["ms_per_frame"] = state.counters["measured_ns"] / 1e6 / frames;
  state.counters["max_prob_diff"] = worst;
}
BENCHMARK(BM_VadBuiltInRate)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
