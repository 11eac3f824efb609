// The login item as the core uses it: launch at login switched on or off.
#pragma once

#include <expected>
#include <string>

namespace quill::platform::login_item {

// Adds or removes the login item (hl_login_set with a 256-byte buffer); the reason of a failure
// as text, broken UTF-8 replaced.
std::expected<void, std::string> set(bool enable);

}  // namespace quill::platform::login_item
