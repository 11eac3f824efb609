// The arms of the meeting and speaker commands: the meeting list, one meeting, the user's own
// notes on it, speaker names and the people of a call. Each takes the meeting store's lock only
// for its store calls.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

void arm_list_notes(shell::App& app, shell::CommandCall& call);
void arm_get_note(shell::App& app, shell::CommandCall& call);
void arm_save_note_thoughts(shell::App& app, shell::CommandCall& call);
// Names kept trimmed and non-blank; "note_updated" with the meeting id after a change.
void arm_rename_speakers(shell::App& app, shell::CommandCall& call);
void arm_add_note_people(shell::App& app, shell::CommandCall& call);
void arm_known_people(shell::App& app, shell::CommandCall& call);
// The meeting's participants, then every other speaker name (exact comparison).
void arm_get_participants(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
