#include "mcp/mcp_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "util/files.h"

namespace quill::mcp_config {

std::expected<AiApp, std::string> parse_app(std::string_view text) {
  if (text == "claude") return AiApp::Claude;
  if (text == "cursor") return AiApp::Cursor;
  return std::unexpected(fmt::format("Unknown app: {}", text));
}

std::string_view app_text(AiApp app) { return app == AiApp::Claude ? "claude" : "cursor"; }

std::string_view display_name(AiApp app) {
  return app == AiApp::Claude ? "Claude Desktop" : "Cursor";
}

std::vector<fs::path> app_candidates(const fs::path& home, std::string_view desktop_file) {
  return {fs::path("/usr/share/applications") / desktop_file,
          home / ".local" / "share" / "applications" / desktop_file};
}

AppLocations locations_for(const fs::path& home) {
  AppLocations where;
  where.claude_dir = home / ".config" / "Claude";
  where.cursor_dir = home / ".cursor";
  where.claude_candidates = app_candidates(home, "claude-desktop.desktop");
  where.cursor_candidates = app_candidates(home, "cursor.desktop");
  return where;
}

std::expected<AppLocations, std::string> locations() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(std::string(NO_HOME));
  return locations_for(home);
}

fs::path config_dir(AiApp app, const AppLocations& where) {
  return app == AiApp::Claude ? where.claude_dir : where.cursor_dir;
}

fs::path config_path(AiApp app, const AppLocations& where) {
  return config_dir(app, where) /
         (app == AiApp::Claude ? "claude_desktop_config.json" : "mcp.json");
}

bool app_installed(AiApp app, const AppLocations& where) {
  const auto& candidates = app == AiApp::Claude ? where.claude_candidates : where.cursor_candidates;
  std::error_code ec;
  for (const auto& c : candidates) {
    if (fs::exists(c, ec)) return true;
  }
  return fs::exists(config_dir(app, where), ec);
}

std::expected<std::string, std::string> own_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("Couldn't find Quill's own path: {}", ec.message()));
  return exe.string();
}

Json server_entry(std::string_view own_path) {
  Json entry = Json::object();
  entry["command"] = own_path;
  entry["args"] = Json::array({"--mcp"});
  return entry;
}

std::string entry_snippet(std::string_view own_path) {
  Json servers = Json::object();
  servers["quill"] = server_entry(own_path);
  Json snippet = Json::object();
  snippet["mcpServers"] = std::move(servers);
  return util::to_pretty(snippet);
}

std::expected<Json, std::string> read_config(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Json::object();
  auto bytes = util::read_file(path);
  if (!bytes)
    return std::unexpected(fmt::format("Couldn't read {}: {}", path.string(), bytes.error()));
  std::string_view text = *bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = util::parse(text);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(fmt::format(
        "{} isn't valid JSON, so Quill left it alone. Fix or remove it, then try again.",
        path.string()));
  }
  return std::move(*parsed);
}

std::expected<Json*, std::string> servers_mut(Json& config, const fs::path& path) {
  if (!config.contains("mcpServers")) config["mcpServers"] = Json::object();
  Json& servers = config["mcpServers"];
  if (!servers.is_object()) {
    return std::unexpected(fmt::format(
        "{} has an mcpServers that isn't an object, so Quill left it alone.", path.string()));
  }
  return &servers;
}

std::string backup_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

std::expected<std::optional<fs::path>, std::string> write_config(const fs::path& path,
                                                                 const Json& config,
                                                                 std::string_view stamp) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("Couldn't write {}: {}", path.string(), why));
  };
  std::error_code ec;
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return refuse(ec.message());
  }
  std::optional<fs::path> backup;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    fs::path copy = path;
    copy += fmt::format(".quill-backup-{}", stamp);
    // The copy takes the file's own permission bits, so a backup is never more readable.
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return refuse(ec.message());
    backup = std::move(copy);
  }
  std::string text = util::to_pretty(config);
  text.push_back('\n');
  // The shared writer keeps an existing file's permissions and makes a new one 0600.
  if (auto written = util::write_atomic(path, text); !written) return refuse(written.error());
  return backup;
}

std::vector<std::string> open_command(std::string_view target) {
  return {"xdg-open", std::string(target)};
}

Json Added::to_json() const {
  Json out = Json::object();
  out["path"] = path.string();
  out["entry"] = entry;
  out["backup"] = backup ? Json(backup->string()) : Json(nullptr);
  return out;
}

std::expected<Added, std::string> add_quill(AiApp app, const AppLocations& where,
                                            std::string_view own_path, std::string_view stamp) {
  if (!app_installed(app, where)) {
    return std::unexpected(
        fmt::format("{} isn't installed on this {}.", display_name(app), "computer"));
  }
  const fs::path path = config_path(app, where);
  auto config = read_config(path);
  if (!config) return std::unexpected(config.error());
  auto servers = servers_mut(*config, path);
  if (!servers) return std::unexpected(servers.error());
  (**servers)["quill"] = server_entry(own_path);
  auto backup = write_config(path, *config, stamp);
  if (!backup) return std::unexpected(backup.error());
  return Added{path, entry_snippet(own_path), *backup};
}

std::expected<bool, std::string> remove_quill(AiApp app, const AppLocations& where,
                                              std::string_view stamp) {
  const fs::path path = config_path(app, where);
  auto config = read_config(path);
  if (!config) return std::unexpected(config.error());
  auto it = config->find("mcpServers");
  if (it == config->end() || !it->is_object() || !it->contains("quill")) return false;
  auto servers = servers_mut(*config, path);
  if (!servers) return std::unexpected(servers.error());
  (*servers)->erase("quill");
  auto backup = write_config(path, *config, stamp);
  if (!backup) return std::unexpected(backup.error());
  return true;
}

}  // namespace quill::mcp_config
