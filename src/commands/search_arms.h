// The arms of the knowledge base's two search commands: they bind their arguments and shared
// objects in the order the commands declare them and hand the work to the knowledge base.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

// "kb_search": "query", "k", "projectId" (optional); "kb", "model", "store".
void arm_kb_search(shell::App& app, shell::CommandCall& call);
// "search_everything": "query"; "kb", "notes", "history".
void arm_search_everything(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
