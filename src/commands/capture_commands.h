// The recording, microphone and audio commands: thin arms over the meeting capture's command
// functions. The ones that wait on a device or on the meeting controller do so on the blocking
// pool, never on the interface's thread or a runtime worker.
#pragma once

#include <cstdint>
#include <string_view>

#include "shell/shell.h"

namespace quill::commands {

// dc_mic_permission as the interface reads it: "allowed", "not_asked" or "denied".
std::string_view mic_permission_word(std::int32_t status);

void arm_start_notes_recording(shell::App& app, shell::CommandCall& call);
void arm_pause_notes_recording(shell::App& app, shell::CommandCall& call);
void arm_resume_notes_recording(shell::App& app, shell::CommandCall& call);
void arm_toggle_notes_mic_mute(shell::App& app, shell::CommandCall& call);
void arm_keep_notes_recording(shell::App& app, shell::CommandCall& call);
void arm_keep_short_note(shell::App& app, shell::CommandCall& call);

void arm_open_notes_mic(shell::App& app, shell::CommandCall& call);
void arm_close_notes_mic(shell::App& app, shell::CommandCall& call);
void arm_check_mic(shell::App& app, shell::CommandCall& call);
void arm_mic_permission(shell::App& app, shell::CommandCall& call);
void arm_list_mics(shell::App& app, shell::CommandCall& call);
void arm_set_mic_pick(shell::App& app, shell::CommandCall& call);
void arm_mic_in_use(shell::App& app, shell::CommandCall& call);
void arm_capture_live(shell::App& app, shell::CommandCall& call);
void arm_set_keep_audio(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
