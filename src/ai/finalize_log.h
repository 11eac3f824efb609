// The "notes_finalize" logger, shared by the files of the module (one definition, so they can be
// compiled together in one unity batch).
#pragma once

#include "util/log.h"

namespace quill::ai::notes_finalize {

inline std::shared_ptr<spdlog::logger> log() { return util::logger("notes_finalize"); }

}  // namespace quill::ai::notes_finalize
