#include "app/registration.h"

#include "app/app_log.h"
#include "shell/components.h"
#include "util/files.h"
#include "util/install_folder.h"
#include "util/process.h"

namespace quill::app {

namespace fs = std::filesystem;

fs::path desktop_entry_path(std::string_view identifier) {
  auto data = shell::app_data_folder(identifier);
  if (!data) return {};
  return data->parent_path() / "applications" / (std::string(identifier) + ".desktop");
}

bool entry_starts(std::string_view entry_text, const fs::path& exe) {
  const std::string line = "TryExec=" + shell::desktop_string(exe.string());
  for (std::size_t at = 0; at < entry_text.size();) {
    std::size_t end = entry_text.find('\n', at);
    if (end == std::string_view::npos) end = entry_text.size();
    if (entry_text.substr(at, end - at) == line) return true;
    at = end + 1;
  }
  return false;
}

void register_installed_copy(shell::App& app, const fs::path& exe) {
  if (exe.empty()) return;
  auto info = util::read_install_info(exe.parent_path());
  if (!info) return;  // where it was built: `make run` registers such a copy

  // Launch at login, when it is on, starts this copy.
  if (auto autostart = app.component<shell::Autostart>()) {
    auto on = autostart->is_enabled();
    auto current = autostart->is_current();
    if (on && *on && current && !*current) {
      if (auto done = autostart->enable(); done)
        log()->info("startup: launch at login now starts {}", exe.string());
      else
        log()->warn("startup: launch at login still starts another copy: {}", done.error());
    }
  }

  // The package brings its desktop entry for every user.
  if (info->kind != util::INSTALL_KIND_FOLDER) return;
  const fs::path entry = desktop_entry_path(app.context().identifier);
  if (entry.empty()) return;
  if (auto text = util::read_file(entry); text && entry_starts(*text, exe)) return;
  const fs::path script = exe.parent_path() / "share" / "quill" / "install-desktop-entry";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) {
    log()->warn("startup: {} is missing, so the desktop entry is not registered", script.string());
    return;
  }
  log()->info("startup: registering the desktop entry, the link handler and the icon for {}",
              exe.string());
  if (auto started = util::spawn_detached({"bash", script.string(), exe.string()}); !started)
    log()->warn("startup: could not register the desktop entry: {}", started.error());
}

}  // namespace quill::app
