// The dictionary and shortcut commands: adding a corrected word (and respelling its meeting),
// reading and replacing the dictionary, changing, pausing and listing the voice shortcuts, and
// setting the answer keys.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

void arm_add_dictionary_word(shell::App& app, shell::CommandCall& call);
void arm_get_dictionary(shell::App& app, shell::CommandCall& call);
void arm_set_dictionary(shell::App& app, shell::CommandCall& call);
void arm_set_voice_shortcuts(shell::App& app, shell::CommandCall& call);
void arm_set_answer_shortcuts(shell::App& app, shell::CommandCall& call);
void arm_pause_voice_shortcuts(shell::App& app, shell::CommandCall& call);
void arm_voice_shortcuts_refused(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
