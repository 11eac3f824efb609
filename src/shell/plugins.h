// The shell's own commands a page may call ("plugin:<family>|<operation>"), beyond events:
// the calling window, the settings store and the app's identity. The access check has run
// before any of these.
#pragma once

#include "shell/shell.h"

namespace quill::shell {

// True when the call was one of these (and is answered).
bool handle_plugin_call(App& app, CommandCall& call);

}  // namespace quill::shell
