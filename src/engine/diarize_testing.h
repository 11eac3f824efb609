// Test-only: tiny generated model folders (tests/support/gen_*_models.py), made once per test
// program in a temporary folder removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "support/audio_fixtures.h"
#include "support/test_paths.h"

#ifndef QUILL_PYTHON3
#define QUILL_PYTHON3 "/usr/bin/python3"
#endif

namespace quill::engine::testing {

// Runs tests/support/<script> <folder> once and returns the folder.
inline std::filesystem::path generated_models(const std::string& script) {
  static std::mutex mutex;
  static std::map<std::string, std::filesystem::path> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(script); it != made.end()) return it->second;
  static const std::filesystem::path root = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("quill-engine-models-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("quill-engine-models-" + std::to_string(::getpid())),
                                  ec);
    });
    return dir;
  }();
  const auto out = root / script;
  const auto path = std::filesystem::path(quill::test::source_dir()) / "tests" / "support" / script;
  if (test::run_program({QUILL_PYTHON3, path.string(), out.string()}) != 0)
    throw std::runtime_error("could not generate the test models with " + path.string());
  made.emplace(script, out);
  return out;
}

}  // namespace quill::engine::testing
