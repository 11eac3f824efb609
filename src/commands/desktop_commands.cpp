/*
 * Passes the overlay and login-item requests on to the platform layer and puts the native login
 * status into words. Switching launch at login makes the change first and reads the status back
 * afterwards, so the answer rests on both. Hiding the quick to-do box also uses up the shared flag
 * that says whether focus must be handed back.
 */
#include "commands/desktop_commands.h"

#include "commands/windows.h"
#include "platform/call_banner.h"
#include "platform/login_item.h"
#include "platform/native/login_autostart.h"
#include "platform/native/window_server.h"
#include "platform/overlay.h"
#include "shell/components.h"

namespace quill::commands {
namespace {

// New overlays read the stealth switch that set_stealth keeps here.
const bool stealth_wired = [] {
  platform::overlay::set_stealth_source([] { return STEALTH.load(); });
  return true;
}();

bool wanted(bool on, std::int32_t status) {
  // An item waiting for approval counts as registered, so a request to switch on is met by it even
  // when the change reported an error.
  const bool registered = status == HL_ENABLED || status == HL_REQUIRES_APPROVAL;
  return on == registered;
}

}  // namespace

void hide_call_banner(shell::App& app) {
  (void)stealth_wired;
  platform::call_banner::hide(app);
}

void hide_quick_todo(shell::App& app) {
  platform::overlay::close(app, "quicktodo");
  // exchange reads and clears the flag in one step, so two hides in a row queue a single
  // deactivation.
  if (QUICK_TODO_FROM_OTHER_APP.exchange(false))
    (void)app.run_on_main_thread([] { ws_deactivate_app(); });
}

std::string login_status_word(std::int32_t status) {
  if (status == HL_ENABLED) return "on";
  if (status == HL_REQUIRES_APPROVAL) return "needsApproval";
  return "off";
}

std::string launch_at_login() { return login_status_word(hl_login_status()); }

std::expected<std::string, std::string> set_launch_at_login(shell::App& app, bool on) {
  auto changed = platform::login_item::set(on);
  if (!on)
    if (auto autostart = app.component<shell::Autostart>()) (void)autostart->disable();
  const std::int32_t status = hl_login_status();
  if (changed || wanted(on, status)) return login_status_word(status);
  // Reached only when the change failed, so reading its error is valid here.
  return std::unexpected(changed.error().empty() ? std::string("unknown error") : changed.error());
}

void open_login_items() { hl_open_login_items(); }

bool screen_recording_status() { return true; }

}  // namespace quill::commands
