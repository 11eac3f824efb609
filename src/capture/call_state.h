// What call detection publishes about the call in progress; the meeting capture reads it.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace quill::call_detect {

// Set while a call is detected.
bool call_active();
void set_call_active(bool active);

// The display name of the call application found last ("Zoom", "Microsoft Teams", ...).
std::optional<std::string> call_app();
void set_call_app(std::optional<std::string> name);

}  // namespace quill::call_detect
