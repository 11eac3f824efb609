// The arms of the project commands: archive, restore, delete, rename and brief a project, link
// knowledge documents to it, and place meetings in projects. Every failure is a sentence for
// the user (knowledge::projects::user_message).
#pragma once

#include "shell/shell.h"

namespace quill::commands {

inline constexpr std::string_view MEETING_GONE = "That meeting no longer exists.";
inline constexpr std::string_view DOCUMENT_GONE = "That document is no longer in Knowledge.";

void arm_archive_project(shell::App& app, shell::CommandCall& call);
void arm_restore_project(shell::App& app, shell::CommandCall& call);
void arm_delete_project(shell::App& app, shell::CommandCall& call);
void arm_rename_project(shell::App& app, shell::CommandCall& call);
void arm_set_project_brief(shell::App& app, shell::CommandCall& call);
// Checks the document under the knowledge base's lock, then links it under the meeting store's:
// the two locks are never held together.
void arm_add_project_document(shell::App& app, shell::CommandCall& call);
void arm_remove_project_document(shell::App& app, shell::CommandCall& call);
void arm_project_documents(shell::App& app, shell::CommandCall& call);
void arm_note_projects(shell::App& app, shell::CommandCall& call);
void arm_set_note_projects(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
