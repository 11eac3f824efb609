// Adding Quill's MCP server to, and removing it from, the configuration files in which AI desktop
// applications list their MCP servers. Stateless: every call reads the file system afresh. Every
// failure is one sentence for the user.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quill::mcp_config {

using util::Json;
namespace fs = std::filesystem;

enum class AiApp { Claude, Cursor };

// Only "claude" and "cursor", exactly; "Unknown app: {}" otherwise.
std::expected<AiApp, std::string> parse_app(std::string_view text);
std::string_view app_text(AiApp app);
std::string_view display_name(AiApp app);

// Where an application's program may be on Linux, from the environment of the caller.
struct AppLocations {
  fs::path home;
  fs::path claude_dir;  // ~/.config/Claude
  fs::path cursor_dir;  // ~/.cursor
  // The folders of PATH, in order.
  std::vector<fs::path> path;
  // The XDG applications folders, the user's first ($XDG_DATA_HOME, then each of $XDG_DATA_DIRS,
  // each with "applications"): where a desktop entry that starts the program is.
  std::vector<fs::path> applications;
  // Where AppImages are kept: ~/Applications, ~/AppImages, ~/.local/bin, ~/bin, ~/Downloads and
  // /opt.
  std::vector<fs::path> appimage_folders;
};

inline constexpr std::string_view NO_HOME = "Couldn't find your home folder.";

// The environment a search reads; a missing XDG variable (or an empty one) takes its default.
struct SearchEnvironment {
  std::string path;                      // PATH
  std::optional<std::string> data_home;  // XDG_DATA_HOME (default ~/.local/share)
  std::optional<std::string> data_dirs;  // XDG_DATA_DIRS (default /usr/local/share:/usr/share)
};

// From $HOME (never the user database), PATH, XDG_DATA_HOME and XDG_DATA_DIRS; NO_HOME when HOME
// is not set.
std::expected<AppLocations, std::string> locations();
AppLocations locations_for(const fs::path& home, const SearchEnvironment& env = {});

fs::path config_dir(AiApp app, const AppLocations& where);
fs::path config_path(AiApp app, const AppLocations& where);

// Whether the application's program is on this computer: an executable of its name on PATH
// ("claude-desktop", "cursor"); its desktop entry ("claude-desktop.desktop", "claude.desktop",
// "cursor.desktop"), the first of that name in the applications folders, not hidden, whose Exec
// names a program that is there (an executable path, or a name on PATH); or an executable
// AppImage whose name starts with the application's ("claude...", "cursor...", in any case) in
// one of the AppImage folders. Its configuration folder alone is not the program: it stays when
// the application is removed, and other tools make it.
bool app_installed(AiApp app, const AppLocations& where);

// The program a desktop entry's Exec value starts: its first word (quotes taken off), past an
// "env" and its VAR=value words; empty when there is none.
std::string exec_program(std::string_view exec);

// The running executable, as the system reports it.
std::expected<std::string, std::string> own_path();

// {"command": path, "args": ["--mcp"]}
Json server_entry(std::string_view own_path);
// {"mcpServers": {"quill": entry}} in pretty form, no line feed at the end.
std::string entry_snippet(std::string_view own_path);

// The top-level object of a configuration file; an empty object when the file doesn't exist.
std::expected<Json, std::string> read_config(const fs::path& path);
// The "mcpServers" object inside `config`, created empty (last) when missing.
std::expected<Json*, std::string> servers_mut(Json& config, const fs::path& path);

// Local time as "%Y%m%d-%H%M%S", taken before the file is read.
std::string backup_stamp();

// Copies an existing file to "<name>.quill-backup-<stamp>", then replaces the file with `config`
// in pretty form through a temporary file. The backup's path, or none when there was no file.
// A rewritten file keeps its permissions; a new one is private to the user.
std::expected<std::optional<fs::path>, std::string> write_config(const fs::path& path,
                                                                 const Json& config,
                                                                 std::string_view stamp);

// The command line that hands a file or link to the desktop.
std::vector<std::string> open_command(std::string_view target);

// The two edits the AI-apps settings make, built from the steps above.
struct Added {
  fs::path path;
  std::string entry;  // the entry snippet
  std::optional<fs::path> backup;
  Json to_json() const;
};
// Sets "quill" under "mcpServers" (an existing entry keeps its place). Refuses
// "{} isn't installed on this computer." for an application that isn't there.
std::expected<Added, std::string> add_quill(AiApp app, const AppLocations& where,
                                            std::string_view own_path, std::string_view stamp);
// True when an entry was removed and the file written; a file without one is left alone.
std::expected<bool, std::string> remove_quill(AiApp app, const AppLocations& where,
                                              std::string_view stamp);

}  // namespace quill::mcp_config
