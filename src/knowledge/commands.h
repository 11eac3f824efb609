// The knowledge base's commands for the interface and its share of start-up: the store that
// starts in memory and is swapped for the file by its opener, the one embedding model, and the
// warm-up after the main window is shown.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "store/startup.h"

namespace quill::shell {
class App;
struct CommandCall;
}  // namespace quill::shell

namespace quill::knowledge {

// Answers "kb_pick", "kb_import" and "kb_indexing"; false for any other command. (The list of
// documents, "kb_list", is the command table's, in src/commands.)
// Picking and importing are for the main window only, and only paths this run's dialog gave out
// are imported.
bool handle_command(shell::App& app, shell::CommandCall& call);

// Registers the in-memory store, starts its opener on `database` (returning once the opener
// holds the store), then registers the one Model over `models` and the set of chosen paths.
std::expected<store::Opener, std::string> setup_share(shell::App& app,
                                                      const std::filesystem::path& database,
                                                      const std::filesystem::path& models);

// Starts the warm-up once, on its own thread, when the store, the model and the meeting store
// are registered.
void after_show(shell::App& app);

}  // namespace quill::knowledge
