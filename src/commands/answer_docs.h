// The knowledge documents a meeting's answers may draw on, as the interface reads them back.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

// "answer_docs": "noteId"; "store". The chosen document ids (an empty list when none were
// chosen), "That meeting no longer exists." for an unknown meeting, and the project sentence of a
// store failure.
void arm_answer_docs(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
