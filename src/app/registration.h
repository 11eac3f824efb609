// An installed copy registers itself with the desktop: at every start a copy in an install folder
// (util/install_folder.h) makes sure that the launch-at-login entry, when it is on, starts this
// copy rather than another (the clone's build, this folder before it was moved, or a copy since
// deleted), and a copy in a user's own install folder that its desktop entry (with the larkwell:
// link handler and the icon) names it. The entry is written by the folder's own
// share/quill/install-desktop-entry, the script `make run` registers a build with. The Debian
// package's copy brings its entry for all users: a user's own entry of a copy that is gone (an
// install folder deleted) would stand in front of it, so that one goes, with its icon. A copy that
// runs where it was built changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quill::app {

// The user's desktop entry of `identifier`: $XDG_DATA_HOME/applications/<identifier>.desktop.
std::filesystem::path desktop_entry_path(std::string_view identifier);
// The hidden entry beside it for the application id Escape is bound under while a dictation runs
// (<identifier>.cancel.desktop, shell::ESCAPE_APP_SUFFIX).
std::filesystem::path escape_entry_path(std::string_view identifier);

// Whether a desktop entry's text starts `exe` (its TryExec line names it).
bool entry_starts(std::string_view entry_text, const std::filesystem::path& exe);

// The program a desktop entry's TryExec line names, read back from its string value; none when
// the entry has no such line.
std::optional<std::filesystem::path> entry_program(std::string_view entry_text);

// Whose a desktop entry (the launcher's or the autostart one) is: this copy's (it names `exe`),
// a copy gone (the program it names no longer exists), another copy that is still there, or
// nobody known (it names no program, or can't be read).
enum class EntryOwner { none, this_copy, gone_copy, other_copy, unknown };
EntryOwner entry_owner(const std::filesystem::path& entry, const std::filesystem::path& exe);
// Whose a program an entry starts is: this copy's (exe), a copy gone, or another's.
EntryOwner program_owner(const std::filesystem::path& program, const std::filesystem::path& exe);

// The icon the desktop entry names, in the user's icon theme:
// $XDG_DATA_HOME/icons/hicolor/512x512/apps/<identifier>.png.
std::filesystem::path user_icon_path(std::string_view identifier);

// Removes the user's desktop entry, the entry of Escape's id beside it and the icon, and refreshes
// the user's list of handlers (update-desktop-database, where it is installed). Gives the paths
// removed.
std::vector<std::filesystem::path> remove_desktop_entry(std::string_view identifier);

// The registration of the copy `exe` (the running program's own path); logs what it changes.
void register_installed_copy(shell::App& app, const std::filesystem::path& exe);

}  // namespace quill::app
