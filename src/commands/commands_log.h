// The "commands" logger, shared by the files of the module (one definition, so they can be
// compiled together in one unity batch).
#pragma once

#include "util/log.h"

namespace quill::commands {

inline std::shared_ptr<spdlog::logger> log() { return util::logger("commands"); }

}  // namespace quill::commands
