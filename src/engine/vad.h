// Voice-activity detection on 16 kHz mono audio, frame by frame.
//
// SileroVad runs the Silero voice-activity model on 30 ms frames; SmoothedVad wraps any detector
// and smooths its raw decisions (an onset of a few speech frames, a hangover through short pauses
// and a pre-roll of the audio just before the onset). vad::silero builds the pair that the rest
// of the system uses. A detector holds state: one thread at a time.
//
// Calling order for a stream: is_speech for every consecutive frame; after a call that returned
// true, drain_prefill and put what it returns in front of the current frame; reset between
// independent recordings.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/onnx/session.h"

namespace quill::engine {

class Vad {
 public:
  virtual ~Vad() = default;
  virtual std::size_t frame_size() const = 0;
  virtual TranscribeResult<bool> is_speech(std::span<const float> frame) = 0;
  // The pre-roll; detectors without one hand out nothing.
  virtual std::vector<float> drain_prefill() { return {}; }
  // Forgets all history.
  virtual void reset() = 0;
};

class SileroVad : public Vad {
 public:
  static constexpr std::size_t FRAME = 480;
  static constexpr std::int64_t SAMPLE_RATE = 16000;

  // Loads the model file with its own single-threaded session.
  static TranscribeResult<std::unique_ptr<SileroVad>> load(const std::filesystem::path& model,
                                                           float threshold);
  // The session's threading and execution options, for the model file as it is.
  static onnx::SessionSetup runtime_setup();
  // runtime_setup() with what load() builds into this model: the sample rate as a constant,
  // one frame of one stream as fixed sizes, no memory arena.
  static onnx::SessionSetup session_setup();

  std::size_t frame_size() const override { return FRAME; }
  TranscribeResult<bool> is_speech(std::span<const float> frame) override;
  void reset() override;

  // One model step: the speech probability of the frame. Advances the recurrent state.
  TranscribeResult<float> speech_probability(std::span<const float> frame);
  float threshold() const { return threshold_; }

 private:
  SileroVad(onnx::Session session, float threshold);

  onnx::Session session_;
  bool takes_rate_ = false;  // the model still has the sample rate as an input
  std::vector<std::string_view> wanted_;
  std::vector<float> h_;
  std::vector<float> c_;
  float threshold_;
};

class SmoothedVad : public Vad {
 public:
  SmoothedVad(std::unique_ptr<Vad> inner, std::size_t onset_frames, std::size_t hangover_frames,
              std::size_t prefill_frames);

  std::size_t frame_size() const override { return inner_->frame_size(); }
  TranscribeResult<bool> is_speech(std::span<const float> frame) override;
  std::vector<float> drain_prefill() override;
  void reset() override;

 private:
  std::deque<std::vector<float>> buffer_;
  std::unique_ptr<Vad> inner_;
  std::size_t onset_frames_;
  std::size_t hangover_frames_;
  std::size_t prefill_frames_;
  std::size_t hangover_left_ = 0;
  std::size_t speech_run_ = 0;
  bool in_speech_ = false;
  bool prefill_ready_ = false;
};

namespace vad {

// The detector of the system: a SmoothedVad around the model in `folder`/"silero_vad_v4.onnx",
// tuned by the knobs table.
TranscribeResult<std::unique_ptr<SmoothedVad>> silero(const std::filesystem::path& folder);

// Whether a clip of any length holds speech. Resets the detector first; a trailing partial frame
// is ignored, and a detector error counts as speech.
bool has_speech(Vad& detector, std::span<const float> samples);

}  // namespace vad
}  // namespace quill::engine
