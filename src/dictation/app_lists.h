// Applications that dictation treats specially, matched against the frontmost application's
// identifier (on Linux: _GTK_APPLICATION_ID, else the WM_CLASS class) and name. The macOS bundle
// identifiers stay in the lists beside the same applications' Linux identities.
#pragma once

#include <span>
#include <string_view>

namespace quill::dictation {

// Terminals and code editors: text is pasted in one-line form, with Ctrl+Shift+V, and copied
// with Ctrl+Shift+C. Exact, case-sensitive match.
bool is_terminal(std::string_view app_id);

// Applications whose fields are never read (password managers, terminals); also the default
// of the history's excluded applications. ASCII letters compared without case.
std::span<const std::string_view> never_read_apps();
bool is_never_read(std::string_view app_id_or_name);

}  // namespace quill::dictation
