// Test-only: tiny generated Parakeet-shaped model folders (tests/support/gen_parakeet_models.py),
// made once per build folder and shared by the test processes (support/model_cache.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "support/model_cache.h"

#ifndef QUILL_PYTHON3
#define QUILL_PYTHON3 "/usr/bin/python3"
#endif
// An empty path (a build variable read before it was found) would fail only when a test runs.
static_assert(sizeof(QUILL_PYTHON3) > 1, "QUILL_PYTHON3 is empty");

namespace quill::engine::testing {

// The folder holding "parakeet", "never-blank", "long-encoded", "short-scores" and "bad-state".
// Throws when the generator fails (python3-onnx missing, for one).
inline const std::filesystem::path& parakeet_models() {
  static const std::filesystem::path dir =
      test::generated_models(QUILL_PYTHON3, "gen_parakeet_models.py");
  return dir;
}

// The clip (in the caller's time) whose 80 ms encoder frames, counted in the padded audio that
// starts with 250 ms of silence, carry `codes` from frame 4 on: every sample of frame 4 + i is
// codes[i] / 100. Frames 0 to 3 are silent, so the clip's first 1,120 samples are zero.
inline std::vector<float> coded_clip(const std::vector<int>& codes) {
  constexpr std::size_t FRAME = 1280, LEAD = 4000, FIRST = 4;
  std::vector<float> padded((FIRST + codes.size()) * FRAME, 0.0f);
  for (std::size_t i = 0; i < codes.size(); ++i)
    for (std::size_t s = 0; s < FRAME; ++s)
      padded[(FIRST + i) * FRAME + s] = static_cast<float>(codes[i]) / 100.0f;
  return std::vector<float>(padded.begin() + LEAD, padded.end());
}

}  // namespace quill::engine::testing
