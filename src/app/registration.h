// An installed copy registers itself with the desktop: at every start a copy in an install folder
// (util/install_folder.h) makes sure that the launch-at-login entry, when it is on, starts this
// copy rather than another (the clone's build, or this folder before it was moved), and a copy in
// a user's own install folder that its desktop entry (with the larkwell: link handler and the
// icon) names it. The entry is written by the folder's own share/quill/install-desktop-entry, the
// script `make run` registers a build with. The Debian package's copy brings its entry for all
// users, and a copy that runs where it was built changes nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "shell/shell.h"

namespace quill::app {

// The user's desktop entry of `identifier`: $XDG_DATA_HOME/applications/<identifier>.desktop.
std::filesystem::path desktop_entry_path(std::string_view identifier);

// Whether a desktop entry's text starts `exe` (its TryExec line names it).
bool entry_starts(std::string_view entry_text, const std::filesystem::path& exe);

// The registration of the copy `exe` (the running program's own path); logs what it changes.
void register_installed_copy(shell::App& app, const std::filesystem::path& exe);

}  // namespace quill::app
