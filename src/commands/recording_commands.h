// The recording controls that only post to the meeting controller, the two recording commands
// that wait on it, which microphone dictation would use, and the permission probes.
#pragma once

#include "shell/shell.h"
#include "util/json.h"

namespace quill::commands {

// {"systemAudioOk", "systemAudioVerified", "systemAudioPermission"}.
util::Json health_report(bool ok, bool verified, const std::string& permission);

void arm_bookmark_notes_recording(shell::App& app, shell::CommandCall& call);
void arm_notes_mic_reopened(shell::App& app, shell::CommandCall& call);
void arm_stop_notes_recording(shell::App& app, shell::CommandCall& call);
void arm_toggle_quick_note(shell::App& app, shell::CommandCall& call);
void arm_reopen_notes_mic(shell::App& app, shell::CommandCall& call);
void arm_dictation_mic_in_use(shell::App& app, shell::CommandCall& call);
void arm_ask_mic_permission(shell::App& app, shell::CommandCall& call);
void arm_accessibility_status(shell::App& app, shell::CommandCall& call);
void arm_health_check(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
