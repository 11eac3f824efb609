// The arms of the knowledge document commands: picking and adding files, whether the knowledge
// base is busy, archiving, restoring and deleting a document.
#pragma once

#include "shell/shell.h"

namespace quill::commands {

void arm_kb_pick(shell::App& app, shell::CommandCall& call);
void arm_kb_import(shell::App& app, shell::CommandCall& call);
void arm_kb_indexing(shell::App& app, shell::CommandCall& call);
void arm_kb_archive(shell::App& app, shell::CommandCall& call);
void arm_kb_restore(shell::App& app, shell::CommandCall& call);
// Forgets the document in the meeting store (project links, answer documents), releases that
// lock, then deletes its rows from the knowledge base in one transaction.
void arm_kb_delete(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
