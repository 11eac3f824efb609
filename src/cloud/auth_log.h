// The "auth" logger, shared by the files of the module (one definition, so they can be
// compiled together in one unity batch).
#pragma once

#include "util/log.h"

namespace quill::cloud {

inline std::shared_ptr<spdlog::logger> auth_log() { return util::logger("auth"); }

}  // namespace quill::cloud
