// The desktop of a Linux session: windows and element trees over AT-SPI, the session's
// accessibility switch, window frames over X11 and the microphone users from the sound server.
#pragma once

#include <memory>

#include "platform/call_detect.h"
#include "platform/call_window.h"

namespace quill::platform::desktop_linux {

std::shared_ptr<call_window::Desktop> make_desktop();
// Installs it as the process's desktop (the setup step does this once).
void install();

// The call detection of the running program: installs the desktop and starts the task (the
// setup step calls it once; the task lives as long as the process).
std::shared_ptr<call_detect::Watch> start_call_detection(shell::App& app,
                                                         std::optional<notes::NotesTx> tx);

// AT-SPI roles as the call-window reader names them ("AXButton", "AXWindow", ...).
std::string role_name(std::uint32_t atspi_role);

}  // namespace quill::platform::desktop_linux
