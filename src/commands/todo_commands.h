// The arms of the to-do commands: listing, history, suggestions, and changes one at a time or in
// bulk. Each makes one store call under the meeting store's lock; the store applies a bulk list
// in one transaction, so a refused pair leaves the whole list unstored.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

void arm_list_todos(shell::App& app, shell::CommandCall& call);
// The number of to-dos "noteId" and "dueBy" keep, as list_todos's pages hold them: what the
// badge shows, without reading the to-dos themselves.
void arm_count_todos(shell::App& app, shell::CommandCall& call);
void arm_list_todo_events(shell::App& app, shell::CommandCall& call);
void arm_list_todo_suggestions(shell::App& app, shell::CommandCall& call);
void arm_set_todo_status(shell::App& app, shell::CommandCall& call);
void arm_set_todos_status(shell::App& app, shell::CommandCall& call);
void arm_set_todo_due(shell::App& app, shell::CommandCall& call);
void arm_set_todos_due(shell::App& app, shell::CommandCall& call);
void arm_set_todo_owner(shell::App& app, shell::CommandCall& call);
void arm_edit_todo(shell::App& app, shell::CommandCall& call);
void arm_move_todo(shell::App& app, shell::CommandCall& call);
void arm_accept_todo_suggestion(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
