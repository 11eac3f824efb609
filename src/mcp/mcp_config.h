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

struct AppLocations {
  fs::path claude_dir;  // ~/.config/Claude
  fs::path cursor_dir;  // ~/.cursor
  // Where an installed application leaves its desktop entry: the system's, then the user's.
  std::vector<fs::path> claude_candidates;
  std::vector<fs::path> cursor_candidates;
};

inline constexpr std::string_view NO_HOME = "Couldn't find your home folder.";

// From $HOME (never the user database); NO_HOME when it is not set.
std::expected<AppLocations, std::string> locations();
AppLocations locations_for(const fs::path& home);
std::vector<fs::path> app_candidates(const fs::path& home, std::string_view desktop_file);

fs::path config_dir(AiApp app, const AppLocations& where);
fs::path config_path(AiApp app, const AppLocations& where);

// A desktop entry in either place, or else the application's configuration folder.
bool app_installed(AiApp app, const AppLocations& where);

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
