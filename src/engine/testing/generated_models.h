// Test-only: tiny generated Parakeet-shaped model folders (tests/support/gen_parakeet_models.py),
// made once per test program in a temporary folder that goes away at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/test_paths.h"

#ifndef QUILL_PYTHON3
#define QUILL_PYTHON3 "/usr/bin/python3"
#endif
// An empty path (a build variable read before it was found) would fail only when a test runs.
static_assert(sizeof(QUILL_PYTHON3) > 1, "QUILL_PYTHON3 is empty");

namespace quill::engine::testing {

namespace detail {
inline std::filesystem::path& models_root() {
  static std::filesystem::path root;
  return root;
}
inline pid_t& models_owner() {
  static pid_t owner = 0;
  return owner;
}
// Only the process that made the folder removes it (a forked death-test child may exit too).
inline void remove_models_root() {
  std::error_code ec;
  if (!models_root().empty() && models_owner() == ::getpid())
    std::filesystem::remove_all(models_root(), ec);
}
}  // namespace detail

// The folder holding "parakeet", "never-blank", "long-encoded", "short-scores" and "bad-state".
// Throws when the generator fails (python3-onnx missing, for one).
inline const std::filesystem::path& parakeet_models() {
  static const std::filesystem::path dir = [] {
    std::string leaf = "quill-parakeet-models-";
    leaf.append(std::to_string(::getpid()));
    auto root = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::create_directories(root);
    detail::models_root() = root;
    detail::models_owner() = ::getpid();
    std::atexit(detail::remove_models_root);
    const auto script = std::filesystem::path(quill::test::source_dir()) / "tests" / "support" /
                        "gen_parakeet_models.py";
    std::string cmd;
    for (const std::string& part : {std::string(QUILL_PYTHON3), script.string(), root.string()}) {
      if (!cmd.empty()) cmd.push_back(' ');
      cmd.push_back('\'');
      cmd.append(part);
      cmd.push_back('\'');
    }
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("could not generate the test models: " + cmd);
    return root;
  }();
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
