// The desktop of a Linux session: windows and element trees over AT-SPI, the session's
// accessibility switch, window frames over X11 and the microphone users from the sound server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/call_window.h"

namespace quill::platform::desktop_linux {

std::shared_ptr<call_window::Desktop> make_desktop();
// Installs it as the process's desktop (the setup step does this once).
void install();

// AT-SPI roles by the names the call-window and focused-name readers look for ("AXButton",
// "AXWindow", ...); a role neither looks for keeps AT-SPI's own name ("label", "panel", ...), or
// its number ("role 83").
std::string role_name(std::uint32_t atspi_role);

}  // namespace quill::platform::desktop_linux
