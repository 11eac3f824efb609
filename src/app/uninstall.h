// `quill --uninstall [--delete-data]`: the one way to take a copy of Quill off this computer for
// this user, handled before the desktop starts. A running Quill is asked to quit first (as
// `quill --quit` does) and waited for, and the data folder's lock is held meanwhile, so none
// starts while the copy goes. Then go:
//  - the desktop entry, its icon and the larkwell: link default, the launch-at-login entry, the
//    AI applications' "quill" MCP entries and GNOME's keyboard shortcuts, each only when it names
//    this copy or a copy that is gone (another copy's stay, and so does a user's own);
//  - the install folder itself when it is a folder of the user's own (install.json says
//    "folder"); the Debian package's is the package manager's, and a build folder stays;
//  - with --delete-data also the data folder, the log folder, the web views' cache folder and
//    the saved sign-in; without them these stay (the program is gone then, so it can't be asked
//    again), and the user is told what stays, where, and the commands that remove it.
// Everything removed is named on standard output, in the uninstall's own sentences: the log's
// lines of the parts it uses go nowhere.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::app {

inline constexpr std::string_view UNINSTALL_ARG = "--uninstall";
inline constexpr std::string_view DELETE_DATA_ARG = "--delete-data";

// mimeapps.list's text without `desktop_id` among the applications for `mime`, in every section;
// a line left with none goes, and so does a group header left with no line under it (a group that
// had none before stays); every other line stays as it was.
std::string without_handler(std::string_view text, std::string_view mime,
                            std::string_view desktop_id);

// The Quill program a GNOME custom shortcut's command runs: only a command that is exactly
// `<absolute path>/quill --shortcut <name>` (as Quill writes them, the path shell-quoted) is one of
// Quill's. Anything else under a "quill-" path (`xterm -e top`, a bare `quill`) is the user's.
std::optional<std::filesystem::path> shortcut_program(std::string_view command);

// The uninstall of the copy `exe` for `args` (the program's path, "--uninstall", and perhaps
// "--delete-data"). Returns the exit code: 0 when it is done, 1 when something could not be
// removed or a running Quill did not quit, 2 for other arguments.
int uninstall(const std::vector<std::string>& args, const std::filesystem::path& exe,
              std::string_view identifier, std::FILE* out, std::FILE* err);

}  // namespace quill::app
