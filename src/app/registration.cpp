/*
 * Finds out which program a user's desktop entry starts and brings the entry, its icon and the
 * launch-at-login setting into line with the running copy. The path functions place the files,
 * entry_program reads the program out of an entry's text, and entry_owner and program_owner turn
 * that into a verdict. At startup register_installed_copy acts on it: it either removes an entry
 * left by a deleted copy or runs the folder's script. No state is kept between calls, so each
 * start judges the files on disk afresh.
 */
#include "app/registration.h"

#include "app/app_log.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "util/files.h"
#include "util/install_folder.h"
#include "util/process.h"

namespace quill::app {

namespace fs = std::filesystem;

// The applications folder is a sibling of the app's own data folder, hence parent_path(). The
// result is empty when there is no data folder, so callers test for that before using it.
fs::path desktop_entry_path(std::string_view identifier) {
  auto data = shell::app_data_folder(identifier);
  if (!data) return {};
  return data->parent_path() / "applications" / (std::string(identifier) + ".desktop");
}

// The first line that begins with the key decides, even when its value is empty. For example,
// "TryExec=/opt/My\sApp" gives "/opt/My App".
std::optional<fs::path> entry_program(std::string_view entry_text) {
  constexpr std::string_view KEY = "TryExec=";
  for (std::size_t at = 0; at < entry_text.size();) {
    std::size_t end = entry_text.find('\n', at);
    if (end == std::string_view::npos) end = entry_text.size();
    const std::string_view line = entry_text.substr(at, end - at);
    // Past the last line this is size() + 1, which ends the loop as well.
    at = end + 1;
    if (!line.starts_with(KEY)) continue;
    // The string value read back: \s \n \t \r \\ as the format has them.
    std::string value;
    for (std::size_t i = KEY.size(); i < line.size(); ++i) {
      // A backslash that ends the line has nothing to escape and is kept as it is.
      if (line[i] != '\\' || i + 1 == line.size()) {
        value += line[i];
        continue;
      }
      switch (line[++i]) {
        case 's':
          value += ' ';
          break;
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        // The backslash is dropped and the character after it kept, which also turns a doubled
        // backslash into one.
        default:
          value += line[i];
      }
    }
    if (value.empty()) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

bool entry_starts(std::string_view entry_text, const fs::path& exe) {
  // An entry without a program gives an empty optional, which equals no path, not even an empty
  // one.
  return entry_program(entry_text) == exe;
}

EntryOwner entry_owner(const fs::path& entry, const fs::path& exe) {
  std::error_code ec;
  if (!fs::exists(entry, ec)) return EntryOwner::none;
  auto text = util::read_file(entry);
  if (!text) return EntryOwner::unknown;
  auto program = entry_program(*text);
  if (!program) return EntryOwner::unknown;
  return program_owner(*program, exe);
}

EntryOwner program_owner(const fs::path& program, const fs::path& exe) {
  if (program.empty()) return EntryOwner::unknown;
  // Paths are compared as written, without resolving links.
  if (program == exe) return EntryOwner::this_copy;
  std::error_code ec;
  // A lookup that fails, for instance for lack of permission, doesn't prove the program gone. It
  // counts as another copy, so register_installed_copy leaves that entry in place.
  if (!fs::exists(program, ec) && !ec) return EntryOwner::gone_copy;
  return EntryOwner::other_copy;
}

fs::path user_icon_path(std::string_view identifier) {
  auto data = shell::app_data_folder(identifier);
  if (!data) return {};
  return data->parent_path() / "icons" / "hicolor" / "512x512" / "apps" /
         (std::string(identifier) + ".png");
}

fs::path escape_entry_path(std::string_view identifier) {
  return desktop_entry_path(std::string(identifier) + std::string(shell::ESCAPE_APP_SUFFIX));
}

std::vector<fs::path> remove_desktop_entry(std::string_view identifier) {
  std::vector<fs::path> removed;
  for (const fs::path& file : {desktop_entry_path(identifier), escape_entry_path(identifier),
                               user_icon_path(identifier)}) {
    std::error_code ec;
    // remove() gives false for a file that wasn't there or couldn't be deleted, so the list holds
    // only what really went.
    if (!file.empty() && fs::remove(file, ec)) removed.push_back(file);
  }
  // The handlers' cache of the user's entries still names the one removed.
  const fs::path apps = desktop_entry_path(identifier).parent_path();
  std::error_code ec;
  // Without a data folder nothing was removed, so the empty apps path is never looked up.
  if (!removed.empty() && fs::exists(apps / "mimeinfo.cache", ec)) {
    if (auto pid = util::spawn({"update-desktop-database", apps.string()}, true))
      (void)util::wait_exit(*pid, "update-desktop-database");
  }
  return removed;
}

void register_installed_copy(shell::App& app, const fs::path& exe) {
  if (exe.empty()) return;
  auto info = util::read_install_info(exe.parent_path());
  if (!info) return;  // where it was built: `make run` registers such a copy

  // Launch at login, when it is on, starts this copy.
  if (auto autostart = app.component<shell::Autostart>()) {
    auto on = autostart->is_enabled();
    auto current = autostart->is_current();
    // If either query fails, the launch-at-login entry is left alone.
    if (on && *on && current && !*current) {
      if (auto done = autostart->enable(); done)
        log()->info("startup: launch at login now starts {}", exe.string());
      else
        log()->warn("startup: launch at login still starts another copy: {}", done.error());
    }
  }

  // The package brings its desktop entry for every user; a user's own entry of a copy gone would
  // hide it (and name a program that can't start) under the same name.
  if (info->kind != util::INSTALL_KIND_FOLDER) {
    const fs::path entry = desktop_entry_path(app.context().identifier);
    // Entries of unknown owner or of a copy that still exists stay.
    if (entry.empty() || entry_owner(entry, exe) != EntryOwner::gone_copy) return;
    for (const auto& removed : remove_desktop_entry(app.context().identifier))
      log()->info("startup: removed {}, of a copy of Quill that is gone", removed.string());
    return;
  }
  const fs::path entry = desktop_entry_path(app.context().identifier);
  if (entry.empty()) return;
  // Both entries name this copy (an older copy wrote only the first).
  auto names_this = [&](const fs::path& file) {
    auto text = util::read_file(file);
    return text && entry_starts(*text, exe);
  };
  // One missing or differing entry is enough to run the script again, which is given this copy's
  // path.
  if (names_this(entry) && names_this(escape_entry_path(app.context().identifier))) return;
  const fs::path script = exe.parent_path() / "share" / "quill" / "install-desktop-entry";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) {
    log()->warn("startup: {} is missing, so the desktop entry is not registered", script.string());
    return;
  }
  log()->info("startup: registering the desktop entry, the link handler and the icon for {}",
              exe.string());
  // The script isn't waited for, so only a failure to start it is logged here. If it fails later,
  // the check above finds the entries unchanged at the next start and tries again.
  if (auto started = util::spawn_detached({"bash", script.string(), exe.string()}); !started)
    log()->warn("startup: could not register the desktop entry: {}", started.error());
}

}  // namespace quill::app
