#include "engine/vad.h"

#include <system_error>

#include <fmt/format.h>

#include "engine/knobs.h"

namespace quill::engine {
namespace {

constexpr std::size_t STATE_SIZE = 2 * 1 * 64;

// The step names of the session build, as the loader reports them.
std::string_view build_step(std::string_view stage) {
  if (stage == "set graph optimization level") return "optimization level";
  if (stage == "set intra-op threads") return "intra threads";
  if (stage == "set inter-op threads") return "inter threads";
  return "session builder";
}

TranscribeError inference(std::string_view what, const onnx::Error& e) {
  return TranscribeError::inference(fmt::format("{}: {}", what, e.message));
}

}  // namespace

SileroVad::SileroVad(onnx::Session session, float threshold)
    : session_(std::move(session)),
      h_(STATE_SIZE, 0.0f),
      c_(STATE_SIZE, 0.0f),
      threshold_(threshold) {
  takes_rate_ = session_.find_input("sr") != nullptr;
  // Ask only for outputs the model has, so that a missing one is named rather than failing the
  // whole run.
  for (std::string_view name : {"output", "hn", "cn"})
    if (session_.find_output(name)) wanted_.push_back(name);
}

onnx::SessionSetup SileroVad::runtime_setup() {
  // One thread inside and between operators: a detector runs per stream next to the engine and
  // must never spread over other cores.
  onnx::SessionSetup setup;
  setup.graph_optimization_level = 3;
  setup.intra_op_threads = 1;
  setup.inter_op_threads = 1;
  setup.execution_mode.reset();
  setup.append_cpu_provider_without_arena = false;
  setup.honour_accelerator = false;
  setup.check_path_first = false;
  setup.log_inputs_outputs = false;
  return setup;
}

onnx::SessionSetup SileroVad::session_setup() {
  onnx::SessionSetup setup = runtime_setup();
  // The sample rate never changes, so it goes into the model as a constant, and every call is
  // one frame of one stream: with the rate and all shapes known, the optimiser folds the model's
  // branches on them away and the runtime plans one plain graph per frame.
  setup.fixed_int64_inputs = {{"sr", SAMPLE_RATE}};
  setup.fixed_dimensions = {{"batch", 1}, {"sequence", static_cast<std::int64_t>(FRAME)}};
  // Its tensors are a few kilobytes: the arena's bookkeeping costs more than it saves.
  setup.cpu_memory_arena = false;
  return setup;
}

TranscribeResult<std::unique_ptr<SileroVad>> SileroVad::load(const std::filesystem::path& model,
                                                             float threshold) {
  // A model that can't take the built-in rate is loaded as it is.
  onnx::SessionSetup setup = session_setup();
  auto session = onnx::Session::create(model, setup);
  if (!session && session.error().stage == "fix input") {
    setup.fixed_int64_inputs.clear();
    session = onnx::Session::create(model, setup);
  }
  if (!session) {
    const onnx::Error& e = session.error();
    if (e.stage != "create session") {
      return std::unexpected(
          TranscribeError::config(fmt::format("{}: {}", build_step(e.stage), e.message)));
    }
    std::error_code ec;
    if (!std::filesystem::exists(model, ec))
      return std::unexpected(TranscribeError::model_not_found(model.string()));
    return std::unexpected(
        TranscribeError::inference(fmt::format("failed to load VAD model: {}", e.message)));
  }
  return std::unique_ptr<SileroVad>(new SileroVad(std::move(*session), threshold));
}

TranscribeResult<float> SileroVad::speech_probability(std::span<const float> frame) {
  if (frame.size() != FRAME) {
    return std::unexpected(
        TranscribeError::audio(fmt::format("expected {} samples, got {}", FRAME, frame.size())));
  }
  // The frame alone: the model keeps its own context in h and c.
  auto input = onnx::Value::tensor_f32(std::vector<float>(frame.begin(), frame.end()),
                                       {1, static_cast<std::int64_t>(FRAME)});
  if (!input) return std::unexpected(inference("tensor input", input.error()));
  auto h = onnx::Value::tensor_f32(h_, {2, 1, 64});
  if (!h) return std::unexpected(inference("tensor h", h.error()));
  auto c = onnx::Value::tensor_f32(c_, {2, 1, 64});
  if (!c) return std::unexpected(inference("tensor c", c.error()));
  std::optional<onnx::Value> sr;
  if (takes_rate_) {
    auto v = onnx::Value::tensor_i64({SAMPLE_RATE}, {1});
    if (!v) return std::unexpected(inference("tensor sr", v.error()));
    sr.emplace(std::move(*v));
  }

  const auto& wanted = wanted_;
  const std::pair<std::string_view, const onnx::Value*> inputs[] = {
      {"input", &*input}, {"h", &*h}, {"c", &*c}, {"sr", sr ? &*sr : nullptr}};
  auto outputs = session_.run(std::span(inputs).first(sr ? 4 : 3), wanted);
  if (!outputs) return std::unexpected(TranscribeError::inference(outputs.error().message));
  auto find = [&](std::string_view name) -> const onnx::Value* {
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (wanted[i] == name) return &(*outputs)[i];
    return nullptr;
  };

  // The new state is taken before the probability is read, so a bad "output" still advances it.
  for (auto [name, state] : {std::pair{"hn", &h_}, std::pair{"cn", &c_}}) {
    const onnx::Value* v = find(name);
    if (!v)
      return std::unexpected(TranscribeError::inference(fmt::format("missing output: {}", name)));
    auto values = v->view<float>();
    if (!values) return std::unexpected(inference(fmt::format("extract {}", name), values.error()));
    if (values->size() != STATE_SIZE) {
      return std::unexpected(TranscribeError::inference(
          fmt::format("reshape {}: {} values do not fit [2, 1, 64]", name, values->size())));
    }
    state->assign(values->begin(), values->end());
  }
  const onnx::Value* out = find("output");
  if (!out) return std::unexpected(TranscribeError::inference("missing output: output"));
  auto prob = out->view<float>();
  if (!prob) return std::unexpected(inference("extract output", prob.error()));
  if (prob->empty()) {
    return std::unexpected(TranscribeError::inference("extract output: empty tensor"));
  }
  return (*prob)[0];
}

TranscribeResult<bool> SileroVad::is_speech(std::span<const float> frame) {
  auto p = speech_probability(frame);
  if (!p) return std::unexpected(p.error());
  return *p > threshold_;
}

void SileroVad::reset() {
  std::fill(h_.begin(), h_.end(), 0.0f);
  std::fill(c_.begin(), c_.end(), 0.0f);
}

SmoothedVad::SmoothedVad(std::unique_ptr<Vad> inner, std::size_t onset_frames,
                         std::size_t hangover_frames, std::size_t prefill_frames)
    : inner_(std::move(inner)),
      onset_frames_(onset_frames),
      hangover_frames_(hangover_frames),
      prefill_frames_(prefill_frames) {}

TranscribeResult<bool> SmoothedVad::is_speech(std::span<const float> frame) {
  // Buffered before the inner detector is asked, so the pre-roll has no holes even after errors.
  if (prefill_frames_ > 0) {
    buffer_.emplace_back(frame.begin(), frame.end());
    while (buffer_.size() > prefill_frames_ + 1) buffer_.pop_front();
  }
  auto raw = inner_->is_speech(frame);
  if (!raw) return std::unexpected(raw.error());

  if (in_speech_) {
    if (*raw) {
      hangover_left_ = hangover_frames_;
      return true;
    }
    if (hangover_left_ > 0) {
      --hangover_left_;
      return true;
    }
    in_speech_ = false;
    return false;
  }
  if (!*raw) {
    speech_run_ = 0;
    return false;
  }
  ++speech_run_;
  if (speech_run_ < onset_frames_) return false;
  in_speech_ = true;
  prefill_ready_ = true;
  hangover_left_ = hangover_frames_;
  speech_run_ = 0;
  return true;
}

std::vector<float> SmoothedVad::drain_prefill() {
  if (!prefill_ready_) return {};
  prefill_ready_ = false;
  // The newest frame is the one the caller is handling now.
  if (!buffer_.empty()) buffer_.pop_back();
  std::vector<float> out;
  for (const auto& f : buffer_) out.insert(out.end(), f.begin(), f.end());
  buffer_.clear();
  return out;
}

void SmoothedVad::reset() {
  buffer_.clear();
  hangover_left_ = 0;
  speech_run_ = 0;
  in_speech_ = false;
  prefill_ready_ = false;
  inner_->reset();
}

namespace vad {

TranscribeResult<std::unique_ptr<SmoothedVad>> silero(const std::filesystem::path& folder) {
  const auto& k = knobs::get();
  auto model = SileroVad::load(folder / "silero_vad_v4.onnx", k.vad_threshold);
  if (!model) return std::unexpected(model.error());
  return std::make_unique<SmoothedVad>(std::move(*model), k.vad_onset_frames, k.vad_hangover_frames,
                                       k.vad_prefill_frames);
}

bool has_speech(Vad& detector, std::span<const float> samples) {
  detector.reset();
  const std::size_t n = detector.frame_size();
  if (n == 0) return false;
  for (std::size_t at = 0; at + n <= samples.size(); at += n) {
    auto r = detector.is_speech(samples.subspan(at, n));
    if (!r || *r) return true;
  }
  return false;
}

}  // namespace vad
}  // namespace quill::engine
