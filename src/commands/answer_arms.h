// The arms of the answer commands: they bind their arguments and shared objects in the order the
// commands declare them and hand the work to the answers and questions of the AI code.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

// "answer_question": "noteId", "question", "mode", "options"; "kb", "model", "store".
void arm_answer_question(shell::App& app, shell::CommandCall& call);
// "answer_screen": "noteId", "screenshots", "timeMs", "run", "facts"?, "instructions"?; "api",
// "store".
void arm_answer_screen(shell::App& app, shell::CommandCall& call);
// "ask_meetings_question": "question", "facts"?; "kb", "model".
void arm_ask_meetings_question(shell::App& app, shell::CommandCall& call);
// "cancel_screen_answer": no arguments, never fails.
void arm_cancel_screen_answer(shell::App& app, shell::CommandCall& call);
// "classify_question": "noteId", "recent", "previousQuestion"?, "at".
void arm_classify_question(shell::App& app, shell::CommandCall& call);
// "warm_questions": "noteId".
void arm_warm_questions(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
