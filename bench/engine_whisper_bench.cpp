// The Whisper runner's cost over whisper.cpp's own: a full beam-search transcription of a spoken
// clip (about 2.5 s, espeak-ng) with the generated model, through WhisperEngine::transcribe_with,
// against the same whisper.cpp calls with the same parameters made directly (the library linked
// into this program is the one the runner opens), timed in turns; both must give the same text.
// Also the model load, both ways.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <whisper.h>

#include "engine/whisper_runner.h"
#include "support/audio_fixtures.h"
#include "support/bench_ratio.h"
#include "support/model_cache.h"
#include "util/text.h"

namespace {

namespace wc = quill::engine::whisper_cpp;

const std::vector<float>& clip() {
  static const auto samples = [] {
    auto speech = quill::test::make_speech("Hello world, this is a short test.",
                                           {.lead_silence_s = 0.2, .tail_silence_s = 0.2});
    return quill::test::to_float(speech.samples);
  }();
  return samples;
}

// What the runner sets, on whisper.cpp's beam-search defaults.
whisper_full_params direct_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = 3;
  p.beam_search.patience = -1.0f;
  p.language = "en";
  p.translate = false;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.no_speech_thold = 0.2f;
  return p;
}

wc::WhisperParams runner_params() {
  wc::WhisperParams p;
  p.language = "en";
  p.no_speech_thold = 0.2f;
  p.suppress_blank = true;
  p.suppress_nst = true;
  return p;
}

// The direct way: a context and a state, as the runner makes them.
struct Direct {
  whisper_context* ctx = nullptr;
  whisper_state* state = nullptr;
  explicit Direct(const std::string& path) {
    whisper_context_params c = whisper_context_default_params();
    c.use_gpu = true;
    c.flash_attn = true;
    c.gpu_device = 0;
    c.dtw_token_timestamps = false;
    ctx = whisper_init_from_file_with_params_no_state(path.c_str(), c);
    if (ctx) state = whisper_init_state(ctx);
  }
  ~Direct() {
    if (state) whisper_free_state(state);
    if (ctx) whisper_free(ctx);
  }
  std::string transcribe(const std::vector<float>& samples) {
    std::string text;
    if (whisper_full_with_state(ctx, state, direct_params(), samples.data(),
                                static_cast<int>(samples.size())) != 0)
      return text;
    const int n = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < n; ++i) {
      text += whisper_full_get_segment_text_from_state(state, i);
      benchmark::DoNotOptimize(whisper_full_get_segment_t0_from_state(state, i));
      benchmark::DoNotOptimize(whisper_full_get_segment_t1_from_state(state, i));
      benchmark::DoNotOptimize(whisper_full_get_segment_no_speech_prob_from_state(state, i));
    }
    return text;
  }
};

void BM_WhisperFullTranscription(benchmark::State& state) {
  const auto model = quill::test::generated_whisper_model().string();
  auto engine = wc::WhisperEngine::load(model);  // loads the library and its CPU back end
  if (!engine) {
    state.SkipWithError(engine.error().text().c_str());
    return;
  }
  Direct direct(model);
  if (!direct.state) {
    state.SkipWithError("whisper.cpp could not load the model directly");
    return;
  }
  const auto& samples = clip();
  const auto params = runner_params();
  std::string direct_text;
  std::optional<std::string> runner_text;
  bool ran = true;
  // In turns (ABBA): the side timed second of a pair runs a few per cent faster. The figure with
  // a goal is the median of the pairs' ratios.
  quill::test::ratio_against_baseline(
      state, [&] { direct_text = direct.transcribe(samples); },
      [&] {
        auto r = engine->transcribe_with(samples, params);
        ran = ran && r.has_value();
        if (r) runner_text = std::move(r->text);
      },
      [] {}, quill::test::Turns::abba);
  if (state.error_occurred()) return;
  // Both ways must hear the same: the runner's text is the direct calls' segments, trimmed.
  if (!ran || !runner_text || runner_text->empty())
    return state.SkipWithError("the runner's transcription failed or was empty");
  if (*runner_text != quill::util::trim(direct_text)) {
    const std::string message =
        "the runner heard \"" + *runner_text + "\", the direct calls \"" + direct_text + "\"";
    return state.SkipWithError(message.c_str());
  }
  quill::test::report_goal(state, "ratio_vs_direct", "full transcription / direct calls'",
                           state.counters["median_ratio"], 1.10);
  state.counters["audio_s"] = static_cast<double>(samples.size()) / 16000.0;
}
BENCHMARK(BM_WhisperFullTranscription)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WhisperModelLoad(benchmark::State& state) {
  const auto model = quill::test::generated_whisper_model().string();
  if (!wc::library()) {
    state.SkipWithError("whisper.cpp does not load");
    return;
  }
  quill::test::ratio_against_baseline(
      state,
      [&] {
        Direct direct(model);
        benchmark::DoNotOptimize(direct.state);
      },
      [&] {
        auto e = wc::WhisperEngine::load(model);
        benchmark::DoNotOptimize(e);
      },
      [] {}, quill::test::Turns::abba);
  state.counters["load_ms"] = state.counters["measured_ns"] * 1e-6;
}
BENCHMARK(BM_WhisperModelLoad)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
