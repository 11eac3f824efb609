/*
 * Binds what each command needs and answers once, with the session's JSON or with an error. The
 * setter changes the desktop first and stores the answer only after that worked, so a refused
 * change leaves the setting as it was.
 */
#include "commands/session_commands.h"

#include "commands/binding.h"
#include "commands/commands_log.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "shell/session.h"

namespace quill::commands {

// Expands to two statements and returns from the calling arm on failure, so it can't be the body
// of an if without braces.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

void arm_get_desktop_session(shell::App& app, shell::CommandCall& call) {
  BIND(session, shared<shell::DesktopSession>(app, call, "session"));
  call.reply.ok((*session)->to_json());
}

void arm_set_gnome_shortcuts(shell::App& app, shell::CommandCall& call) {
  BIND(on, arg<bool>(call, "on"));
  BIND(session, shared<shell::DesktopSession>(app, call, "session"));
  auto keys = app.component<shell::SessionShortcuts>();
  if (!keys)
    return (void)call.reply.error(
        "This desktop has no GNOME custom shortcuts, so Quill can't add its shortcuts there.");
  if (auto done = keys->use_gnome_shortcuts(*on); !done)
    return (void)call.reply.error(done.error());
  if (auto store = app.component<shell::SettingsStore>()) {
    store->set(std::string(shell::GNOME_SHORTCUTS_SETTING), *on);
    // A failed save is only logged: the desktop has already changed by now, so the command still
    // answers ok.
    if (auto saved = store->save(); !saved)
      log()->warn("shortcuts: {} not saved: {}", shell::GNOME_SHORTCUTS_SETTING, saved.error());
  }
  log()->info("shortcuts: GNOME custom shortcuts turned {}", *on ? "on" : "off");
  call.reply.ok((*session)->to_json());
}

#undef BIND

}  // namespace quill::commands
