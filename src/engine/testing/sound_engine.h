// Test-only: a speech engine for tests that drive the real audio path (a private sound server, a
// desktop) and need words only where there was sound: it answers its text when the samples'
// mean power reaches the threshold, and nothing for silence, as a real engine does for a quiet
// microphone. The threshold sits far above a silent stream's noise and far below a test tone.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace quill::engine::testing {

class SoundEngine : public SttEngine {
 public:
  explicit SoundEngine(std::string text = "hello world", double min_power = 1e-4)
      : text_(std::move(text)), min_power_(min_power) {}

  Engine id() const override { return Engine::Parakeet; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  TranscribeResult<std::vector<Segment>> transcribe(std::span<const float> samples,
                                                    const TranscribeOptions&) override {
    double sum = 0;
    for (float v : samples) sum += double(v) * v;
    if (samples.empty() || sum / samples.size() < min_power_) return std::vector<Segment>{};
    return std::vector<Segment>{{text_, std::nullopt, 0, 0}};
  }

 private:
  std::string text_;
  double min_power_;
};

}  // namespace quill::engine::testing
