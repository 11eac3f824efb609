// The arms of the AI notes and answers commands whose bodies are here: stored answers, the
// meeting live answers were started for, the notification permission of the to-do digest, a
// meeting put back into its prepared state, and the day's to-do focus.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

void arm_list_answers(shell::App& app, shell::CommandCall& call);
void arm_live_answers_started(shell::App& app, shell::CommandCall& call);
void arm_allow_todo_digest(shell::App& app, shell::CommandCall& call);
// True when the meeting changed ("note_updated" then follows); false when it was left alone.
void arm_back_to_prepared(shell::App& app, shell::CommandCall& call);
void arm_refresh_todo_focus(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
