// The desktop session as the interface sees it: what holds for shortcuts and typing in this
// session, and the user's yes or no to GNOME's custom shortcuts.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

// -> the session's JSON (shell::DesktopSession::to_json).
void arm_get_desktop_session(shell::App& app, shell::CommandCall& call);
// {"on": bool} -> the session's JSON afterwards. Adds Quill's shortcuts to GNOME's custom
// shortcuts or takes them out again, and keeps the answer in the settings.
void arm_set_gnome_shortcuts(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
