// Small window helpers shared by dictation and the commands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace quill::platform::window_utils {

// Puts the window in front of all others and shows it without taking the focus from the
// application the user is in. Returns at once; the work runs on the main thread and its
// failures are dropped.
void show_without_focus(shell::App& app, std::shared_ptr<shell::Window> window);

// The identifier of the active application (at most 255 bytes, broken UTF-8 replaced), or none.
std::optional<std::string> frontmost_bundle_id();

}  // namespace quill::platform::window_utils
