// The "knowledge" logger and the way its lines show durations, shared by the files of the module
// (one definition, so they can be compiled together in one unity batch).
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "util/log.h"

namespace quill::knowledge {

inline std::shared_ptr<spdlog::logger> log() { return util::logger("knowledge"); }

// A duration for a log line: "12.3ms".
inline std::string ms_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace quill::knowledge
