// Adding to-dos, dismissing a to-do suggestion, creating and listing projects, a project's
// meetings and the knowledge documents: thin commands over the meeting store and the knowledge
// base, which own the rules and the refusals.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

void arm_dismiss_todo_suggestion(shell::App& app, shell::CommandCall& call);
// Emits "todos-changed" with the new id to every window, after the store's lock is released and
// only when the to-do was stored.
void arm_add_todo(shell::App& app, shell::CommandCall& call);
void arm_create_project(shell::App& app, shell::CommandCall& call);
void arm_list_projects(shell::App& app, shell::CommandCall& call);
void arm_project_notes(shell::App& app, shell::CommandCall& call);
void arm_kb_list(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
