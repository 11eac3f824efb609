// The commands for the call banner and quick to-do overlays, launch at login, the screen
// recording check and the notepad placement's hand-over.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "shell/shell.h"

namespace quill::commands {

// Set by the quick to-do box's show command when another application was in front as it opened;
// hide_quick_todo hands the focus back to it once.
inline std::atomic<bool> QUICK_TODO_FROM_OTHER_APP{false};

void hide_call_banner(shell::App& app);

// Hides the quick to-do box (when built) and, when it opened over another application, gives
// that application the focus back (on the main thread).
void hide_quick_todo(shell::App& app);

// "on" for an enabled login item, "needsApproval" for one waiting for approval, "off" otherwise.
std::string login_status_word(std::int32_t status);
std::string launch_at_login();

// Switches the login item; with `on` false also the shell's autostart entry. Answers the status
// word when the change worked or the status already matches the request, else the change's error.
std::expected<std::string, std::string> set_launch_at_login(shell::App& app, bool on);

void open_login_items();

// Whether Quill may record the screen: an X11 session lets every client read the screen.
bool screen_recording_status();

}  // namespace quill::commands
