// Showing the main window from the tray, dictation's panels and a second launch.
#pragma once

#include "shell/shell.h"

namespace quill::platform::main_window {

// Shows the main window and gives it the focus.
void show_main(shell::App& app);
// Hides the main window when it is visible, else shows and focuses it.
void toggle_main(shell::App& app);

}  // namespace quill::platform::main_window
