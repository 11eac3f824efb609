// The one-click ways into the AI applications: Claude Desktop's extension bundle (a ZIP archive
// with a manifest, a small Node.js launcher and the icon), Cursor's install link, and the status
// of both that the settings page shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.h"

namespace quill::mcpb {

using util::Json;

// "cursor://anysphere.cursor-deeplink/mcp/install?name=quill&config=<base64 of the entry>"
std::string cursor_link(std::string_view own_path);

// Whether "Claude Extensions" in Claude Desktop's configuration folder holds an entry whose name
// ends in "quill".
bool extension_installed(const std::filesystem::path& claude_config_dir);

// The "tools" array of the manifest: name and description of each catalogue tool.
Json tool_summaries(const Json& catalogue);

// The launcher runs exactly `own_path` (given to it by the manifest), never anything it finds.
Json manifest(std::string_view version, std::string_view own_path);

// libzip, opened when the first bundle is written, by the soname of the one the build found
// ("libzip.so.4" on Debian 12, "libzip.so.5" on Debian 13).
inline constexpr const char* ZIP_LIBRARY = QUILL_LIBZIP_SONAME;

// Writes the bundle: "manifest.json", "server/index.js", "icon.png", deflated, dated
// 1980-01-01 00:00:00, mode 0644; the same inputs give the same bytes.
std::expected<void, std::string> build(const std::filesystem::path& bundle,
                                       std::string_view version, std::string_view own_path);

// The embedded launcher script and icon, written into every bundle unchanged.
std::string_view launcher_script();
const std::string& icon_png();

// [Claude Desktop, Cursor] for the settings page, or "Couldn't find your home folder.".
std::expected<Json, std::string> status();

}  // namespace quill::mcpb
