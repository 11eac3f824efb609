// The commands that act on windows rather than data: the call banner and the quick to-do box
// shown over other applications, the tray icon shown or hidden, and click-through of the main
// window kept in step with the tray's way back.
#pragma once

#include <expected>
#include <string>

#include "shell/shell.h"
#include "util/clock.h"

namespace quill::commands {

// The call banner's top-left corner: flush with the top-right corner of the work area, no
// margin. Physical pixels in and out.
shell::Point call_banner_place(const shell::Monitor& display, shell::Size banner);

// The top-left corner that centres a window of `size` in the display's work area (physical
// pixels).
shell::Point centred_place(const shell::Monitor& display, shell::Size size);

// Sends the banner its text ("call-banner" {app, keys, answers}), moves it to the primary
// display's top-right corner and shows it without taking the focus from the call. Errors: the
// text of a failed overlay::ensure or overlay::send; a banner that can't be placed stays where
// it was.
std::expected<void, std::string> show_call_banner(shell::App& app, const std::string& meeting_app,
                                                  const std::string& keys, bool answers,
                                                  util::Clock& clock = util::system_clock());

// Opens the quick to-do box centred on its screen and focused, after noting in
// QUICK_TODO_FROM_OTHER_APP whether another application was in front; then sends it
// "quick-todo-open". Errors: overlay::ensure's or overlay::send's text, the window's error when
// showing or focusing fails.
std::expected<void, std::string> show_quick_todo(shell::App& app,
                                                 util::Clock& clock = util::system_clock());

// Turns click-through of the main window on or off and keeps the tray's "Click-through on" item
// in step: in the menu, as its first entry, only while click-through is on. Errors: "Window not
// found", "Failed to get NSWindow: {}", the menu's error when the item can't be put back.
std::expected<void, std::string> with_main_ns_window(shell::App& app, bool enabled);

// The arms.
void arm_show_call_banner(shell::App& app, shell::CommandCall& call);
void arm_show_quick_todo(shell::App& app, shell::CommandCall& call);
void arm_set_tray_visible(shell::App& app, shell::CommandCall& call);
// Whether the desktop runs a tray host (without one there is no tray icon); false without a tray.
void arm_tray_host(shell::App& app, shell::CommandCall& call);
void arm_set_click_through(shell::App& app, shell::CommandCall& call);

}  // namespace quill::commands
