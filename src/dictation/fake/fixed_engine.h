// Test-only: a speech engine that hears the same words in any audio.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace quill::dictation {

// Lets dictation run without a speech model. transcribe looks at neither samples nor options: each
// call succeeds with one segment holding a copy of text_, even for empty audio, so a test for
// silence or failure needs another engine.
class FixedEngine : public engine::SttEngine {
 public:
  explicit FixedEngine(std::string text = "hello world") : text_(std::move(text)) {}
  engine::Engine id() const override { return engine::Engine::Parakeet; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  engine::TranscribeResult<std::vector<engine::Segment>> transcribe(
      std::span<const float>, const engine::TranscribeOptions&) override {
    return std::vector<engine::Segment>{{text_, std::nullopt, 0, 0}};
  }

 private:
  std::string text_;
};

}  // namespace quill::dictation
