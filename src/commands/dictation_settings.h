// The arms of the dictation settings commands: the microphone switches, the first-run try-it
// step, and the settings the dictation worker takes over its channel (polish, cues, styles).
// None of them fails once its arguments are bound; a send to a worker that has ended is dropped.
#pragma once

#include <atomic>

#include "shell/shell.h"

namespace quill::commands {

// While the first-run wizard shows its try-it step, dictation works without a signed-in user.
inline std::atomic<bool> TRY_IT_OPEN{false};

void arm_set_headset_mic(shell::App& app, shell::CommandCall& call);
void arm_set_dictation_builtin_mic(shell::App& app, shell::CommandCall& call);
void arm_set_try_it(shell::App& app, shell::CommandCall& call);
void arm_set_polish_settings(shell::App& app, shell::CommandCall& call);
void arm_set_dictation_cues(shell::App& app, shell::CommandCall& call);
void arm_set_dictation_style(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
