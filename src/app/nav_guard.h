#pragma once

#include <string_view>

namespace quill::app {

// The scheme and host from which the shell serves the packed interface.
inline constexpr std::string_view APP_SCHEME = "quill";
inline constexpr std::string_view APP_HOST = "localhost";

// Whether a web view may load `url`: only "about:blank" and the packed pages
// (quill://localhost/...) are allowed. A refusal is logged with the URL's scheme alone.
bool nav_guard(std::string_view url);

}  // namespace quill::app
