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

// Files dropped on the main window may be imported: the shell's drop adds their paths to the
// ones kb_import takes. A path a page makes up is still refused.
void allow_dropped_files(shell::App& app);

}  // namespace quill::commands
