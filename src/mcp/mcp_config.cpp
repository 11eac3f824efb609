/*
 * Finds out whether Claude Desktop or Cursor is on this Linux computer, and adds or removes the
 * "quill" server in that application's JSON configuration. locations() turns the environment into
 * an AppLocations, which the searches and path functions take as an argument instead of reading
 * the environment themselves. Adding checks for the application, reads the configuration, changes
 * it in memory and writes it back after a backup; removing does the same without the first check.
 * Failures come back as messages for the user, and one before the final write leaves the
 * configuration as it was.
 */
#include "mcp/mcp_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/ascii.h"
#include "util/files.h"

namespace quill::mcp_config {

// The match is exact and case-sensitive: "claude" is accepted, "Claude" is an error. app_text()
// gives back the same words, so the two must change together.
std::expected<AiApp, std::string> parse_app(std::string_view text) {
  if (text == "claude") return AiApp::Claude;
  if (text == "cursor") return AiApp::Cursor;
  return std::unexpected(fmt::format("Unknown app: {}", text));
}

std::string_view app_text(AiApp app) { return app == AiApp::Claude ? "claude" : "cursor"; }

std::string_view display_name(AiApp app) {
  return app == AiApp::Claude ? "Claude Desktop" : "Cursor";
}

namespace {

// What of an application's program can be found on Linux.
struct Program {
  std::vector<std::string_view> commands;     // executable names on PATH
  std::vector<std::string_view> desktop_ids;  // desktop entry file names
  std::string_view appimage_prefix;           // lower case
};

// Both are function-local statics, so the returned reference stays valid until the program exits.
const Program& program_of(AiApp app) {
  // Claude Desktop has no Linux build of its maker's; the packages made of it install
  // "claude-desktop" (the "claude" on PATH is another program, the command-line one).
  static const Program claude{
      {"claude-desktop"}, {"claude-desktop.desktop", "claude.desktop"}, "claude"};
  static const Program cursor{{"cursor"}, {"cursor.desktop"}, "cursor"};
  return app == AiApp::Claude ? claude : cursor;
}

// Splits a colon-separated list in order: "/usr/bin::bin:/opt" gives /usr/bin and /opt, as the
// empty and the relative entry are dropped.
std::vector<fs::path> split_folders(std::string_view list) {
  std::vector<fs::path> out;
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view one = list.substr(0, colon);
    // Relative entries name wherever the caller happens to be: not a place a program is kept.
    if (one.starts_with('/')) out.emplace_back(one);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off the
    // last entry.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// The file type is tested too because a folder can also pass X_OK. With the error code, a missing
// path gives false instead of an exception.
bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool on_path(std::string_view name, const AppLocations& where) {
  // A name with a slash could leave the folder it is joined to, and an absolute one would replace
  // that folder altogether.
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  for (const auto& folder : where.path)
    if (executable_file(folder / std::string(name))) return true;
  return false;
}

// An absolute path is tested as it stands and a bare name is looked up on PATH; a relative path
// with a slash is refused by on_path().
bool program_there(const std::string& program, const AppLocations& where) {
  if (program.empty()) return false;
  if (program.starts_with('/')) return executable_file(program);
  return on_path(program, where);
}

// Taking off "\r" as well lets files with CRLF line ends be read like others.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The "[Desktop Entry]" group's Exec and whether it is hidden; none when the file doesn't read.
struct Entry {
  std::string exec;
  bool hidden = false;
};
// Reads line by line and keeps the last Exec and Hidden of the main group. Keys must match whole,
// so a commented "#Exec" is passed over.
std::optional<Entry> read_entry(const fs::path& file) {
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  Entry entry;
  bool in_group = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string line = trimmed(rest.substr(0, end));
    // The last line may lack a line feed; rest must then become empty, as substr(npos + 1) would
    // start over from the beginning.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with('[')) {
      // Another header, such as that of a desktop action, ends the group, so an action's own Exec
      // can't replace the main one.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Splits at the first "=" only, so "Exec=env A=1 cursor" keeps the value "env A=1 cursor".
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(line).substr(0, eq));
    const std::string value = trimmed(std::string_view(line).substr(eq + 1));
    if (key == "Exec") entry.exec = value;
    // NoDisplay only keeps it out of menus (a link handler's entry has it): the program is there.
    if (key == "Hidden") entry.hidden = value == "true";
  }
  return entry;
}

// The order of where.applications decides: the first folder that has the file gives the answer,
// even when that answer is no.
bool desktop_entry_starts_it(std::string_view id, const AppLocations& where) {
  for (const auto& folder : where.applications) {
    const fs::path file = folder / std::string(id);
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    // The first entry of an id is the one the desktop uses; a hidden one stands for its removal.
    auto entry = read_entry(file);
    if (!entry || entry->hidden) return false;
    // An entry left behind after its program was deleted doesn't count as installed.
    return program_there(exec_program(entry->exec), where);
  }
  return false;
}

// Looks at the files directly in each folder, not in subfolders. Names are lowered first, so
// "Cursor-1.0.AppImage" matches the prefix "cursor".
bool appimage_there(std::string_view prefix, const AppLocations& where) {
  for (const auto& folder : where.appimage_folders) {
    std::error_code ec;
    // A folder that is missing or can't be opened sets ec, and the loop then runs no round;
    // increment(ec) likewise ends it without an exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = util::ascii_lower(it->path().filename().string());
      if (name.starts_with(prefix) && name.ends_with(".appimage") && executable_file(it->path()))
        return true;
    }
  }
  return false;
}

}  // namespace

// Gives the program an Exec value starts, looking past a leading env with its options and
// assignments. For env -u FOO BAR=1 "/opt/My App/cursor" %U, the index goes from env (0) to -u
// (1), skips FOO to BAR=1 (3) and stops at 4, giving /opt/My App/cursor.
std::string exec_program(std::string_view exec) {
  // The words of the value, with double quotes taken off (the desktop entry's own quoting).
  std::vector<std::string> words;
  std::string word;
  // any remembers that a quote was seen, so "" still counts as a word although nothing was
  // collected.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Inside quotes a backslash makes the next character literal, so \" doesn't end the quoted
    // part.
    if (quoted && c == '\\' && i + 1 < exec.size()) {
      word.push_back(exec[++i]);
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any || !word.empty()) words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word.
      word.clear();
      any = false;
    } else {
      word.push_back(c);
    }
  }
  if (any || !word.empty()) words.push_back(std::move(word));
  std::size_t i = 0;
  if (i < words.size() && (words[i] == "env" || words[i] == "/usr/bin/env")) {
    ++i;
    while (i < words.size() &&
           (words[i].find('=') != std::string::npos || words[i].starts_with('-'))) {
      // This can carry i past the end when -u is the last word; the bounds checks in the loop and
      // at the return allow for that.
      if (words[i] == "-u" || words[i] == "--unset") ++i;  // and the name it takes
      ++i;
    }
  }
  // Empty when no program is left, as for a lone "env"; program_there() takes that as not found.
  return i < words.size() ? words[i] : std::string();
}

// Works from its arguments alone and touches no file, so the folders listed here need not exist.
AppLocations locations_for(const fs::path& home, const SearchEnvironment& env) {
  AppLocations where;
  where.home = home;
  where.claude_dir = home / ".config" / "Claude";
  where.cursor_dir = home / ".cursor";
  where.path = split_folders(env.path);
  // An unset, empty or relative value all lead to ~/.local/share. This folder goes in first, so
  // the user's own entries win over the system's.
  const std::string data_home = env.data_home.value_or("");
  where.applications.push_back(
      (data_home.starts_with('/') ? fs::path(data_home) : home / ".local" / "share") /
      "applications");
  const std::string data_dirs = env.data_dirs.value_or("");
  auto dirs = split_folders(data_dirs);
  // The standard folders also stand in when the variable is set but holds no absolute path.
  if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
  for (const auto& d : dirs) where.applications.push_back(d / "applications");
  where.appimage_folders = {home / "Applications", home / "AppImages", home / ".local" / "bin",
                            home / "bin",          home / "Downloads", "/opt"};
  return where;
}

std::expected<AppLocations, std::string> locations() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(std::string(NO_HOME));
  const auto text = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // An unset PATH becomes an empty one, which gives no folders to search; only a missing HOME is
  // an error.
  return locations_for(home,
                       {text("PATH").value_or(""), text("XDG_DATA_HOME"), text("XDG_DATA_DIRS")});
}

fs::path config_dir(AiApp app, const AppLocations& where) {
  return app == AiApp::Claude ? where.claude_dir : where.cursor_dir;
}

fs::path config_path(AiApp app, const AppLocations& where) {
  return config_dir(app, where) /
         (app == AiApp::Claude ? "claude_desktop_config.json" : "mcp.json");
}

// One of the three signs is enough. The configuration folder isn't looked at, so settings left by
// a removed application don't count.
bool app_installed(AiApp app, const AppLocations& where) {
  const Program& program = program_of(app);
  for (auto command : program.commands)
    if (on_path(command, where)) return true;
  for (auto id : program.desktop_ids)
    if (desktop_entry_starts_it(id, where)) return true;
  return appimage_there(program.appimage_prefix, where);
}

std::expected<std::string, std::string> own_path() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running executable, so the result doesn't depend on
  // the working directory or on how the program was started.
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

// Holds the quill entry alone under "mcpServers", not the other servers an existing file may have.
std::string entry_snippet(std::string_view own_path) {
  Json servers = Json::object();
  servers["quill"] = server_entry(own_path);
  Json snippet = Json::object();
  snippet["mcpServers"] = std::move(servers);
  return util::to_pretty(snippet);
}

std::expected<Json, std::string> read_config(const fs::path& path) {
  struct stat st {};
  // Only a missing file counts as an empty configuration. Other failures go on to the read and its
  // error, so an unreadable file is never taken for an empty one and written over.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Json::object();
  auto bytes = util::read_file(path);
  if (!bytes)
    return std::unexpected(fmt::format("Couldn't read {}: {}", path.string(), bytes.error()));
  std::string_view text = *bytes;
  // JSON parsers may reject a UTF-8 byte order mark, so it is skipped here; bytes must outlive
  // this view.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = util::parse(text);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(fmt::format(
        "{} isn't valid JSON, so Quill left it alone. Fix or remove it, then try again.",
        path.string()));
  }
  return std::move(*parsed);
}

// The pointer leads into config, so it is valid only while config lives and keeps that member. A
// missing mcpServers is added empty; one of another type, such as a list, is an error and stays
// unchanged.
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
  // The result has 15 characters, as in "20250131-094502", so the buffer has room to spare.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

// The order matters: folder, backup, then the new text. A failed backup stops the write, so an
// existing file isn't replaced without a copy. The result is the backup's path, or none when there
// was no file before.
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
    // += extends the file name, giving "mcp.json.quill-backup-20250131-094502" beside the
    // original; / would have made a path below it.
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

// Program and target are separate elements, so a target with spaces stays one argument.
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
  // Checked before anything is read or created, so an absent application gets no configuration
  // folder.
  if (!app_installed(app, where)) {
    return std::unexpected(
        fmt::format("{} isn't installed on this {}.", display_name(app), "computer"));
  }
  const fs::path path = config_path(app, where);
  auto config = read_config(path);
  if (!config) return std::unexpected(config.error());
  // From here on the change is in memory only: an existing quill entry is replaced, and other
  // servers and settings are written back with it.
  auto servers = servers_mut(*config, path);
  if (!servers) return std::unexpected(servers.error());
  (**servers)["quill"] = server_entry(own_path);
  auto backup = write_config(path, *config, stamp);
  if (!backup) return std::unexpected(backup.error());
  return Added{path, entry_snippet(own_path), *backup};
}

// True means an entry was taken out, false that there was none. The application need not be
// installed, so an entry can still be removed after it is gone.
std::expected<bool, std::string> remove_quill(AiApp app, const AppLocations& where,
                                              std::string_view stamp) {
  const fs::path path = config_path(app, where);
  auto config = read_config(path);
  if (!config) return std::unexpected(config.error());
  auto it = config->find("mcpServers");
  // A missing file reads as an empty object and ends here too, without a write or a backup. An
  // mcpServers of another type can't hold the entry, so it gives false, not the error that adding
  // reports.
  if (it == config->end() || !it->is_object() || !it->contains("quill")) return false;
  auto servers = servers_mut(*config, path);
  if (!servers) return std::unexpected(servers.error());
  (*servers)->erase("quill");
  auto backup = write_config(path, *config, stamp);
  if (!backup) return std::unexpected(backup.error());
  return true;
}

}  // namespace quill::mcp_config
