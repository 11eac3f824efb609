// Control of the fake sc_ family: what the next screenshots return, and how many were taken.
#pragma once

#include <optional>
#include <string>

namespace quill::native::fake {

// The bytes every later sc_capture_screen returns; none makes it fail (NULL, length 0).
void set_screenshot(std::optional<std::string> jpeg);
int screenshot_count();

}  // namespace quill::native::fake
