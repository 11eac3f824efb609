// Voice activity over one hour of speech and silence on one thread, against a plain energy
// detector over the same audio (the baseline). The published figure to beat for the model is
// "under 1 ms per 30 ms chunk on one CPU thread", that is 30 times real time.
#include <cmath>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "engine/vad.h"
#include "support/audio_fixtures.h"
#include "support/bench_ratio.h"
#include "support/temp_dir.h"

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
  fs::copy_file(QUILL_SILERO_VAD_MODEL, dir / "silero_vad_v4.onnx");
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

}  // namespace
