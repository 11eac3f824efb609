// Test-only: tiny generated model folders (tests/support/gen_*_models.py), made once per build
// folder and shared by the test processes (support/model_cache.h).
#pragma once

#include <filesystem>
#include <string>

#include "support/model_cache.h"

#ifndef QUILL_PYTHON3
#define QUILL_PYTHON3 "/usr/bin/python3"
#endif

namespace quill::engine::testing {

// The folder tests/support/<script> fills.
inline std::filesystem::path generated_models(const std::string& script) {
  return test::generated_models(QUILL_PYTHON3, script);
}

}  // namespace quill::engine::testing
