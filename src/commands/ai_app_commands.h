// The arms of the AI-app commands: the status of the two AI applications, the one-click install
// (Claude Desktop's extension bundle, Cursor's install link), removing Quill's entry from an
// application's configuration file, and the entry snippet for any other application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quill::commands {

inline constexpr std::string_view OPEN_FAILED = "Couldn't open it. Try Advanced below.";

void arm_ai_apps_status(shell::App& app, shell::CommandCall& call);
// ai_app_add {"app"}: Quill's entry in the application's configuration file, the old file kept
// beside it; answers {"path", "entry", "backup"}.
void arm_ai_app_add(shell::App& app, shell::CommandCall& call);
void arm_ai_app_install(shell::App& app, shell::CommandCall& call);
void arm_ai_app_remove(shell::App& app, shell::CommandCall& call);
void arm_ai_apps_snippet(shell::App& app, shell::CommandCall& call);

// Runs `argv` as a child with this process's standard streams (no shell) and waits for it; true
// when it started and ended with status 0.
bool run_and_wait(const std::vector<std::string>& argv);

}  // namespace quill::commands
