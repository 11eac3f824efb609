#include "engine/vad.h"

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/diarize_testing.h"
#include "support/audio_fixtures.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "util/shared_library.h"

namespace quill::engine {
namespace {

namespace fs = std::filesystem;

// Plays back a script of raw decisions (or errors) and records the frames it saw.
class ScriptedVad : public Vad {
 public:
  explicit ScriptedVad(std::deque<int> script) : script_(std::move(script)) {}
  std::size_t frame_size() const override { return 480; }
  TranscribeResult<bool> is_speech(std::span<const float>) override {
    const int next = script_.empty() ? 0 : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (next < 0) return std::unexpected(TranscribeError::inference("boom"));
    return next == 1;
  }
  void reset() override { ++resets; }
  int resets = 0;

 private:
  std::deque<int> script_;
};

std::vector<float> frame_of(float value) { return std::vector<float>(480, value); }

std::vector<int> run(SmoothedVad& v, std::size_t n) {
  std::vector<int> out;
  for (std::size_t i = 1; i <= n; ++i) {
    auto r = v.is_speech(frame_of(static_cast<float>(i)));
    out.push_back(r ? (*r ? 1 : 0) : -1);
  }
  return out;
}

TEST(SmoothedVad, StateMachineByTable) {
  struct Case {
    std::deque<int> raw;
    std::vector<int> smoothed;
  };
  std::vector<Case> cases = {
      // Onset needs two speech frames in a row.
      {{1, 0, 1, 1}, {0, 0, 0, 1}},
      // Fifteen frames of hangover, then silence; a lone speech frame does not restart.
      {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
       {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}},
      // Speech during the hangover renews it.
      {{1, 1, 0, 0, 1, 0}, {0, 1, 1, 1, 1, 1}},
      // An error leaves the counters alone.
      {{1, -1, 1}, {0, -1, 1}},
  };
  for (auto& c : cases) {
    SmoothedVad v(std::make_unique<ScriptedVad>(c.raw), 2, 15, 15);
    EXPECT_EQ(run(v, c.raw.size()), c.smoothed);
  }
}

TEST(SmoothedVad, PrefillHandsOutTheFramesBeforeTheOnset) {
  std::deque<int> raw(18, 0);
  raw.push_back(1);
  raw.push_back(1);  // onset at frame 20
  SmoothedVad v(std::make_unique<ScriptedVad>(raw), 2, 15, 15);
  auto decisions = run(v, 20);
  EXPECT_EQ(decisions.back(), 1);
  auto pre = v.drain_prefill();
  ASSERT_EQ(pre.size(), 7200u);
  for (std::size_t f = 0; f < 15; ++f) EXPECT_EQ(pre[f * 480], static_cast<float>(f + 5));
  EXPECT_TRUE(v.drain_prefill().empty());

  SmoothedVad early(std::make_unique<ScriptedVad>(std::deque<int>{1, 1}), 2, 15, 15);
  run(early, 2);
  auto one = early.drain_prefill();
  ASSERT_EQ(one.size(), 480u);
  EXPECT_EQ(one[0], 1.0f);

  SmoothedVad none(std::make_unique<ScriptedVad>(std::deque<int>{1, 1}), 2, 15, 0);
  run(none, 2);
  EXPECT_TRUE(none.drain_prefill().empty());
}

TEST(SmoothedVad, ResetForgetsEverythingAndHasSpeechResets) {
  auto inner = std::make_unique<ScriptedVad>(std::deque<int>{1, 1, 0});
  auto* raw = inner.get();
  SmoothedVad v(std::move(inner), 2, 15, 15);
  run(v, 2);
  v.reset();
  EXPECT_EQ(raw->resets, 1);
  EXPECT_TRUE(v.drain_prefill().empty());
  EXPECT_EQ(run(v, 1), std::vector<int>{0});  // no hangover left from before the reset

  std::vector<float> short_clip(479, 0.5f);
  SmoothedVad s(std::make_unique<ScriptedVad>(std::deque<int>{1, 1}), 2, 15, 15);
  EXPECT_FALSE(vad::has_speech(s, short_clip));
  SmoothedVad failing(std::make_unique<ScriptedVad>(std::deque<int>{-1}), 2, 15, 15);
  EXPECT_TRUE(vad::has_speech(failing, std::vector<float>(960, 0.0f)));
  // One speech frame is not an onset.
  SmoothedVad single(std::make_unique<ScriptedVad>(std::deque<int>{0, 1, 0, 1}), 2, 15, 15);
  EXPECT_FALSE(vad::has_speech(single, std::vector<float>(4 * 480 + 100, 0.0f)));
}

// Generated models with the detector's inputs and outputs: "probe" answers the frame's first
// sample plus h[0, 0, 0] and adds 0.125 to h at every step.
fs::path probe_models() { return testing::generated_models("gen_vad_models.py"); }

std::vector<float> frame_starting(float first) {
  std::vector<float> f(480, 0.0f);
  f[0] = first;
  return f;
}

TEST(SileroVadLogic, ThresholdIsStrict) {
  auto model = SileroVad::load(probe_models() / "probe" / "silero_vad_v4.onnx", 0.3f);
  ASSERT_TRUE(model) << model.error().text();
  auto at = (*model)->is_speech(frame_starting(0.3f));
  ASSERT_TRUE(at);
  EXPECT_FALSE(*at);
  (*model)->reset();
  auto above = (*model)->is_speech(frame_starting(std::nextafter(0.3f, 1.0f)));
  ASSERT_TRUE(above);
  EXPECT_TRUE(*above);
}

TEST(SileroVadLogic, StateAdvancesAndResets) {
  auto model = SileroVad::load(probe_models() / "probe" / "silero_vad_v4.onnx", 0.3f);
  ASSERT_TRUE(model) << model.error().text();
  SileroVad& v = **model;
  for (float want : {0.0f, 0.125f, 0.25f}) {
    auto p = v.speech_probability(frame_starting(0.0f));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_FLOAT_EQ(*p, want);
  }
  // A refused frame leaves the state alone.
  EXPECT_FALSE(v.speech_probability(std::vector<float>(479, 0.0f)));
  EXPECT_FLOAT_EQ(*v.speech_probability(frame_starting(0.0f)), 0.375f);
  v.reset();
  EXPECT_FLOAT_EQ(*v.speech_probability(frame_starting(0.0f)), 0.0f);
}

TEST(SileroVadLogic, OutputChecks) {
  struct Case {
    const char* folder;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no-hn", "inference error: missing output: hn"},
      {"short-cn", "inference error: reshape cn: 64 values do not fit [2, 1, 64]"},
      {"no-output", "inference error: missing output: output"},
  };
  for (const auto& c : cases) {
    auto model = SileroVad::load(probe_models() / c.folder / "silero_vad_v4.onnx", 0.3f);
    ASSERT_TRUE(model) << model.error().text();
    auto p = (*model)->speech_probability(frame_starting(0.0f));
    ASSERT_FALSE(p) << c.folder;
    EXPECT_EQ(p.error().text(), c.text);
  }
  // Without "output" the new state is still taken: the next step sees h advanced.
  auto model = SileroVad::load(probe_models() / "no-output" / "silero_vad_v4.onnx", 0.3f);
  ASSERT_TRUE(model);
  (void)(*model)->speech_probability(frame_starting(0.0f));
  auto probe = SileroVad::load(probe_models() / "probe" / "silero_vad_v4.onnx", 0.3f);
  ASSERT_TRUE(probe);
  (void)(*probe)->speech_probability(frame_starting(0.0f));
  EXPECT_FLOAT_EQ(*(*probe)->speech_probability(frame_starting(0.0f)), 0.125f);
}

class SileroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(quill::test::silero_vad_model(), dir_ / "silero_vad_v4.onnx");
  }
  test::TempDir dir_;
};

TEST_F(SileroTest, LoadErrors) {
  test::TempDir empty;
  auto missing = vad::silero(empty.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TranscribeError::Kind::ModelNotFound);
  EXPECT_EQ(missing.error().text(),
            "model not found: " + (empty.path() / "silero_vad_v4.onnx").string());

  test::write_text(empty / "silero_vad_v4.onnx", "not a model");
  auto broken = vad::silero(empty.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), TranscribeError::Kind::Inference);
  EXPECT_TRUE(broken.error().text().starts_with("inference error: failed to load VAD model: "))
      << broken.error().text();
}

// Without the runtime's library the detector (and so recording and dictation) fails to load,
// and says why; nothing else of the program needs the library.
TEST_F(SileroTest, WithoutTheRuntimesLibraryTheDetectorSaysItIsMissing) {
  test::in_fresh_process([&] {
    util::hide_shared_library_for_tests(onnx::RUNTIME_LIBRARY);
    auto detector = vad::silero(dir_.path());
    if (detector) return std::string("a detector was built");
    return test::expect_text("load", detector.error().text(),
                             "config error: session builder: ONNX Runtime isn't available: "
                             "libonnxruntime.so.1: cannot open shared object file: hidden by the "
                             "test");
  });
}

// The detector runs the model with the sample rate and the frame's shapes built in; a session of
// the file as it is, fed the rate every frame, must give the same probabilities over speech and
// silence.
TEST_F(SileroTest, TheBuiltInRateGivesTheSameProbabilities) {
  test::SpeechOptions opt;
  opt.lead_silence_s = 0.5;
  opt.tail_silence_s = 0.5;
  const auto samples =
      test::to_float(test::make_speech("Send the numbers before Friday.", opt).samples);
  auto model = SileroVad::load(dir_ / "silero_vad_v4.onnx", 0.3f);
  ASSERT_TRUE(model) << model.error().text();
  auto plain = onnx::Session::create(dir_ / "silero_vad_v4.onnx", SileroVad::runtime_setup());
  ASSERT_TRUE(plain) << plain->inputs().size();
  ASSERT_NE(plain->find_input("sr"), nullptr);
  std::vector<float> h(128, 0.0f), c(128, 0.0f);
  float worst = 0.0f, loudest = 0.0f;
  for (std::size_t at = 0; at + 480 <= samples.size(); at += 480) {
    auto in = onnx::Value::tensor_f32(
        std::vector<float>(samples.begin() + at, samples.begin() + at + 480), {1, 480});
    auto sr = onnx::Value::tensor_i64({16000}, {1});
    auto hv = onnx::Value::tensor_f32(h, {2, 1, 64});
    auto cv = onnx::Value::tensor_f32(c, {2, 1, 64});
    auto out = plain->run({{"input", &*in}, {"sr", &*sr}, {"h", &*hv}, {"c", &*cv}},
                          {"output", "hn", "cn"});
    ASSERT_TRUE(out) << out.error().message;
    const float want = (*(*out)[0].view<float>())[0];
    auto hn = *(*out)[1].view<float>();
    auto cn = *(*out)[2].view<float>();
    h.assign(hn.begin(), hn.end());
    c.assign(cn.begin(), cn.end());
    auto got = (*model)->speech_probability(std::span(samples).subspan(at, 480));
    ASSERT_TRUE(got) << got.error().text();
    worst = std::max(worst, std::abs(*got - want));
    loudest = std::max(loudest, want);
  }
  EXPECT_LE(worst, 1e-5f);
  EXPECT_GT(loudest, 0.5f);  // the clip did reach speech
}

TEST_F(SileroTest, RefusesFramesOfTheWrongLength) {
  auto model = SileroVad::load(dir_ / "silero_vad_v4.onnx", 0.3f);
  ASSERT_TRUE(model) << model.error().text();
  for (std::size_t n : {479u, 481u}) {
    auto r = (*model)->is_speech(std::vector<float>(n, 0.0f));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TranscribeError::Kind::Audio);
    EXPECT_EQ(r.error().text(), fmt::format("audio error: expected 480 samples, got {}", n));
  }
}

TEST_F(SileroTest, FindsSpokenSpeechWithOnsetHangoverAndPreroll) {
  test::SpeechOptions opt;
  opt.lead_silence_s = 1.5;
  opt.tail_silence_s = 1.5;
  const auto clip = test::make_speech("The quarterly budget review starts on Monday morning.", opt);
  ASSERT_GT(clip.speech_end, clip.speech_begin + 16000);
  const auto samples = test::to_float(clip.samples);

  auto detector = vad::silero(dir_.path());
  ASSERT_TRUE(detector) << detector.error().text();
  SmoothedVad& vad = **detector;

  auto decide = [&] {
    std::vector<bool> out;
    std::vector<float> preroll;
    std::size_t onset = 0;
    for (std::size_t at = 0; at + 480 <= samples.size(); at += 480) {
      auto r = vad.is_speech(std::span(samples).subspan(at, 480));
      EXPECT_TRUE(r) << r.error().text();
      out.push_back(r && *r);
      if (r && *r) {
        auto pre = vad.drain_prefill();
        if (!pre.empty()) {
          EXPECT_TRUE(preroll.empty()) << "one onset expected";
          preroll = pre;
          onset = out.size() - 1;
        }
      }
    }
    return std::tuple(out, preroll, onset);
  };
  auto [decisions, preroll, onset] = decide();

  const std::size_t first = std::find(decisions.begin(), decisions.end(), true) - decisions.begin();
  const std::size_t last = decisions.rend() - std::find(decisions.rbegin(), decisions.rend(), true);
  ASSERT_LT(first, decisions.size());
  EXPECT_EQ(first, onset);
  // Onset: two speech frames after the voice starts, allowing the model a few frames to react.
  const std::size_t onset_end = (first + 1) * 480;
  EXPECT_GE(onset_end, clip.speech_begin + 2 * 480 - 480);
  EXPECT_LE(onset_end, clip.speech_begin + 16000 * 3 / 10);
  // Pre-roll: the 15 frames before the onset frame, reaching back over the start of the voice.
  ASSERT_EQ(preroll.size(), 7200u);
  EXPECT_EQ(std::vector<float>(preroll.begin(), preroll.begin() + 480),
            std::vector<float>(samples.begin() + (first - 15) * 480,
                               samples.begin() + (first - 14) * 480));
  EXPECT_LE((first - 15) * 480, clip.speech_begin);
  // Hangover: speech ends 15 frames (450 ms) after the model's last speech frame; that lies
  // within a few frames of where the voice fades out.
  const std::size_t end_sample = last * 480;
  EXPECT_GE(end_sample, clip.speech_end + 7200 - 16000 * 25 / 100);
  EXPECT_LE(end_sample, clip.speech_end + 7200 + 16000 * 25 / 100);
  // Steady speech in between, and silence at the end.
  for (std::size_t i = first; i < last; ++i) EXPECT_TRUE(decisions[i]) << "frame " << i;
  EXPECT_FALSE(decisions.back());

  // reset() zeroes the model state: the same clip gives the same decisions.
  vad.reset();
  auto again = std::get<0>(decide());
  EXPECT_EQ(again, decisions);

  EXPECT_TRUE(vad::has_speech(vad, samples));
  EXPECT_FALSE(vad::has_speech(vad, std::span(samples).first(clip.speech_begin - 480)));
  EXPECT_FALSE(vad::has_speech(vad, std::vector<float>(16000, 0.0f)));
}

}  // namespace
}  // namespace quill::engine
