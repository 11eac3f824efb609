#include "app/uninstall.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include "app/desktop.h"
#include "app/log_setup.h"
#include "app/registration.h"
#include "cloud/secrets.h"
#include "mcp/mcp_config.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "util/files.h"
#include "util/install_folder.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view LINK_HANDLER = "x-scheme-handler/larkwell";
// How long a running Quill is given to quit; one asking whether to stop a recording may take
// longer, and the uninstall then says so instead of waiting on.
constexpr auto QUIT_PATIENCE = 30s;
constexpr auto QUIT_POLL = 100ms;

struct Say {
  std::FILE* out;
  std::FILE* err;
  bool failed = false;
  void line(const std::string& text) const { fmt::print(out, "quill: {}\n", text); }
  void removed(const fs::path& path) const { line("removed " + path.string()); }
  void problem(const std::string& text) {
    fmt::print(err, "quill: {}\n", text);
    failed = true;
  }
};

fs::path config_home() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return config;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config";
}

// The data folder's lock, taken once no Quill runs on it: a running one is asked to quit and
// waited for. None when there is no data folder (nothing can be running on it).
std::expected<std::optional<util::FileLock>, std::string> without_running_quill(
    const fs::path& exe, std::string_view identifier, const Say& say) {
  auto data = shell::app_data_folder(identifier);
  std::error_code ec;
  if (!data || !fs::is_directory(*data, ec)) return std::nullopt;
  const fs::path lock_file = *data / std::string(shell::DATA_LOCK_FILE);
  auto lock = util::FileLock::take(lock_file);
  if (lock) return std::move(*lock);
  if (!lock.error().held_elsewhere)
    return std::unexpected("could not lock the data folder: " + lock.error().text);
  say.line("asking the running Quill to quit");
  char buf[4096];
  const std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "";
  (void)shell::SingleInstance::reach(shell::SingleInstance::socket_path(identifier),
                                     {exe.string(), std::string(QUIT_ARG)}, cwd);
  const auto deadline = std::chrono::steady_clock::now() + QUIT_PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(QUIT_POLL);
    if (auto taken = util::FileLock::take(lock_file)) return std::move(*taken);
  }
  return std::unexpected(std::string(
      "Quill is still running (it may be asking whether to stop a recording): quit it, then run "
      "quill --uninstall again"));
}

bool ours(EntryOwner owner) {
  return owner == EntryOwner::this_copy || owner == EntryOwner::gone_copy ||
         owner == EntryOwner::unknown;
}

void remove_file(const fs::path& file, std::string_view what, Say& say) {
  std::error_code ec;
  if (fs::remove(file, ec)) return say.removed(file);
  if (ec) say.problem(fmt::format("could not remove {} {}: {}", what, file.string(), ec.message()));
}

// The launcher entry, its icon and the link default; the launch-at-login entry.
void remove_registrations(const fs::path& exe, std::string_view identifier, Say& say) {
  const fs::path entry = desktop_entry_path(identifier);
  const auto owner = entry_owner(entry, exe);
  if (owner == EntryOwner::other_copy) {
    say.line(fmt::format("{} starts another copy of Quill, so it stays", entry.string()));
  } else {
    // Without an entry, an icon an earlier deletion left goes all the same.
    if (ours(owner) || owner == EntryOwner::none)
      for (const auto& removed : remove_desktop_entry(identifier)) say.removed(removed);
    const std::string desktop_id = std::string(identifier) + ".desktop";
    for (const fs::path& list :
         {config_home() / "mimeapps.list", entry.parent_path() / "mimeapps.list"}) {
      auto text = util::read_file(list);
      if (!text) continue;
      const std::string kept = without_handler(*text, LINK_HANDLER, desktop_id);
      if (kept == *text) continue;
      if (auto written = util::write_atomic(list, kept); !written)
        say.problem(fmt::format("could not take the larkwell: link handler out of {}: {}",
                                list.string(), written.error()));
      else
        say.line(fmt::format("removed the larkwell: link handler from {}", list.string()));
    }
  }

  const fs::path autostart = shell::Autostart(exe, std::string(identifier), "Quill").entry_path();
  const auto at_login = entry_owner(autostart, exe);
  if (at_login == EntryOwner::other_copy)
    say.line(fmt::format("{} starts another copy of Quill, so it stays", autostart.string()));
  else if (ours(at_login))
    remove_file(autostart, "the launch-at-login entry", say);

  // The GNOME keyboard shortcuts Quill added in a Wayland session, where they start this copy or
  // one gone. An entry under Quill's paths is Quill's only when its command is one Quill writes: a
  // command of the user's there (`xterm -e top`) names no path, so it would read as a copy gone.
  std::set<fs::path> quill_programs;
  for (const auto& [name, entry] : shell::GnomeCustomShortcuts::entries())
    if (auto program = shortcut_program(entry.second)) quill_programs.insert(*program);
  const std::size_t shortcuts =
      shell::GnomeCustomShortcuts::remove_if([&](const fs::path& program) {
        return quill_programs.contains(program) && ours(program_owner(program, exe));
      });
  if (shortcuts) say.line(fmt::format("removed Quill's {} GNOME keyboard shortcuts", shortcuts));
}

// The AI applications' "quill" entries that start this copy or a program that is gone.
void remove_ai_app_entries(const fs::path& exe, Say& say) {
  auto where = mcp_config::locations();
  if (!where) return;
  for (auto app : {mcp_config::AiApp::Claude, mcp_config::AiApp::Cursor}) {
    const fs::path path = mcp_config::config_path(app, *where);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto config = mcp_config::read_config(path);
    if (!config) continue;
    const auto servers = config->find("mcpServers");
    if (servers == config->end() || !servers->is_object()) continue;
    const auto entry = servers->find("quill");
    if (entry == servers->end() || !entry->is_object()) continue;
    const auto command = entry->find("command");
    if (command == entry->end() || !command->is_string()) continue;
    const fs::path program = command->get<std::string>();
    if (program != exe && fs::exists(program, ec)) continue;
    auto removed = mcp_config::remove_quill(app, *where, mcp_config::backup_stamp());
    if (!removed)
      say.problem(
          fmt::format("could not take Quill out of {}: {}", path.string(), removed.error()));
    else if (*removed)
      say.line(fmt::format("removed Quill's MCP server from {}", path.string()));
  }
}

void remove_folder(const fs::path& folder, std::string_view what, Say& say) {
  std::error_code ec;
  if (folder.empty() || !fs::exists(folder, ec)) return;
  fs::remove_all(folder, ec);
  if (ec)
    say.problem(fmt::format("could not remove {} {}: {}", what, folder.string(), ec.message()));
  else
    say.removed(folder);
}

// A path as one word for the shell.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What an uninstall without --delete-data leaves, and the commands that remove it: the copy is
// gone afterwards, so `quill --uninstall --delete-data` can't be run for them any more.
void tell_what_stays(std::string_view identifier, const std::vector<fs::path>& folders,
                     const Say& say) {
  const char* what[] = {"your meetings, recordings and settings", "the log", "the cache"};
  std::vector<std::string> lines;
  std::string remove = "rm -rf";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::error_code ec;
    if (folders[i].empty() || !fs::exists(folders[i], ec)) continue;
    lines.push_back(fmt::format("  {}: {}", what[i], folders[i].string()));
    remove += " " + shell_word(folders[i].string());
  }
  // Asking the keyring can fail (no keyring runs, or no session bus): then the sign-in may be
  // there or not, and the line says so.
  auto saved = cloud::Keychain(std::string(identifier)).get();
  const bool sign_in = !saved || saved->has_value();
  if (sign_in)
    lines.push_back(saved ? "  your sign-in, in the keyring"
                          : "  your sign-in, in the keyring if it holds one");
  if (lines.empty()) return;
  say.line("these stay, for a later copy of Quill:");
  for (const auto& l : lines) say.line(l);
  if (remove != "rm -rf") say.line("to remove them too: " + remove);
  // The keyring item's attributes are cloud::Keychain's: the service and its default account.
  if (sign_in)
    say.line(fmt::format(
        "to remove the sign-in: secret-tool clear service {} account cognito-refresh "
        "(secret-tool is in the libsecret-tools package)",
        identifier));
}

}  // namespace

std::optional<fs::path> shortcut_program(std::string_view command) {
  const std::string text(command);
  gchar** argv = nullptr;
  gint argc = 0;
  if (text.empty() || !g_shell_parse_argv(text.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  std::optional<fs::path> program;
  if (argc == 3 && std::string_view(argv[1]) == shell::SHORTCUT_ARG && *argv[2]) {
    const fs::path path = argv[0];
    if (path.is_absolute() && path.filename() == "quill") program = path;
  }
  g_strfreev(argv);
  return program;
}

std::string without_handler(std::string_view text, std::string_view mime,
                            std::string_view desktop_id) {
  // The file by groups (the lines before the first header make one without a header), each line
  // with its line end as it was.
  struct Group {
    std::string header;
    std::string lines;
    bool emptied = false;  // a handler line of it went
    bool kept = false;     // a line other than a blank one stays in it
  };
  std::vector<Group> groups(1);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    const std::string_view whole = text.substr(at, end - at + (ended ? 1 : 0));
    at = end + 1;
    if (util::trim(line).starts_with('[')) {
      groups.push_back(Group{std::string(whole), {}, false, false});
      continue;
    }
    Group& group = groups.back();
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && util::trim(line.substr(0, eq)) == mime) {
      std::string kept;
      for (const auto& id : shell::split_fields(line.substr(eq + 1), ';')) {
        const std::string trimmed = util::trim(id);
        if (trimmed.empty() || trimmed == desktop_id) continue;
        kept += trimmed + ";";
      }
      if (kept.empty()) {  // the line had no other application
        group.emptied = true;
        continue;
      }
      group.lines += std::string(line.substr(0, eq + 1)) + kept + (ended ? "\n" : "");
      group.kept = true;
      continue;
    }
    group.lines += whole;
    if (!util::trim(line).empty()) group.kept = true;
  }
  std::string out;
  for (const auto& group : groups) {
    // A group whose only lines were Quill's goes with its header (an empty "[Default
    // Applications]" would be all that is left of Quill's link default).
    if (group.emptied && !group.kept) continue;
    out += group.header + group.lines;
  }
  return out;
}

int uninstall(const std::vector<std::string>& args, const fs::path& exe,
              std::string_view identifier, std::FILE* out, std::FILE* err) {
  bool delete_data = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == DELETE_DATA_ARG && !delete_data) {
      delete_data = true;
      continue;
    }
    fmt::print(err, "usage: quill {} [{}]\n", UNINSTALL_ARG, DELETE_DATA_ARG);
    return 2;
  }
  Say say{out, err};
  // The uninstall says what it does in its own sentences; the lines the parts it uses log (the
  // shortcuts' removal, the keyring) would print beside them, raw, on the terminal.
  util::install_log_sinks({}, nullptr);
  if (exe.empty()) {
    say.problem("can't tell which copy of Quill this is");
    return 1;
  }
  auto lock = without_running_quill(exe, identifier, say);
  if (!lock) {
    say.problem(lock.error());
    return 1;
  }

  remove_registrations(exe, identifier, say);
  remove_ai_app_entries(exe, say);

  const fs::path folder = exe.parent_path();
  auto info = util::read_install_info(folder);
  const char* home = std::getenv("HOME");
  if (!info) {
    say.line(fmt::format("this copy runs where it was built, so {} stays", folder.string()));
  } else if (info->kind == util::INSTALL_KIND_PACKAGE) {
    say.line(
        "this copy is the Debian package's, for every user: `sudo apt remove quill` "
        "removes it");
  } else if (folder == folder.root_path() || (home && folder == fs::path(home))) {
    say.problem(fmt::format("{} is not a folder of Quill's own, so it stays", folder.string()));
  } else {
    remove_folder(folder, "the install folder", say);
  }

  auto env = LogEnv::from_process();
  env.bundle_id = std::string(identifier);
  const fs::path data = shell::app_data_folder(identifier).value_or(fs::path());
  const fs::path logs = log_folder(env).value_or(fs::path());
  const fs::path cache = shell::app_cache_folder(identifier).value_or(fs::path());
  if (delete_data) {
    remove_folder(data, "the data folder", say);
    remove_folder(logs, "the log folder", say);
    remove_folder(cache, "the cache folder", say);
    // Where no keyring runs there is no saved sign-in to remove either.
    if (auto removed = cloud::Keychain(std::string(identifier)).remove(); removed)
      say.line("removed the saved sign-in from the keyring");
    else
      say.line("the saved sign-in was not removed from the keyring: " + removed.error());
  } else {
    tell_what_stays(identifier, {data, logs, cache}, say);
  }
  if (say.failed) return 1;
  say.line(info && info->kind == util::INSTALL_KIND_FOLDER
               ? "Quill is uninstalled"
               : "this copy is no longer registered with the desktop");
  return 0;
}

}  // namespace quill::app
