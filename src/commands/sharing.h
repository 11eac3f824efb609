// The arms of the sharing commands. Both run as tasks on the shared runtime (the dispatcher moves
// them there); they bind the sign-in state, the API client, the meeting store and their arguments
// in that order, run the cloud's share bodies and answer once. A cloud failure is answered as the
// refusal object ({"code": ...}), not as text.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

// "share_status": "noteId"; "auth", "api", "store". The page's {"url", "views"} or null; the
// queued withdrawals are sent first in the background.
void arm_share_status(shell::App& app, shell::CommandCall& call);
// "share_publish": "noteId", "draft" ({"title", "date", "notes", "name"}, all texts); "auth",
// "api", "store". Creates the meeting's page or replaces its content.
void arm_share_publish(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
