// The call banner overlay, hidden when a call ends or the interface asks.
#pragma once

#include "shell/shell.h"

namespace quill::platform::call_banner {

// Closes the "callbanner" window (overlay::close) if it was built; never fails, never builds it.
void hide(shell::App& app);

}  // namespace quill::platform::call_banner
