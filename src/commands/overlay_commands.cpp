#include "commands/overlay_commands.h"

#include <cmath>

#include <unistd.h>

#include "commands/binding.h"
#include "commands/desktop_commands.h"
#include "desktop/tray.h"
#include "platform/native/window_server.h"
#include "platform/overlay.h"
#include "platform/window_utils.h"
#include "shell/components.h"
#include "shell/gtk_shell.h"
#include "shell/menu.h"

namespace quill::commands {
namespace {

constexpr std::string_view BANNER = "callbanner";
constexpr std::string_view QUICK_TODO = "quicktodo";

bool contains(const shell::Monitor& m, shell::Point p) {
  return p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
         p.y < m.position.y + m.size.height;
}

// Window positions are given to the shell in logical pixels (the display server's own unit
// under a scaled desktop); monitors and window sizes come back in physical ones.
std::expected<void, std::string> move_to(shell::Window& window, const shell::Monitor& display,
                                         shell::Point physical) {
  const double scale =
      std::isfinite(display.scale_factor) && display.scale_factor > 0 ? display.scale_factor : 1.0;
  return window.set_position(static_cast<int>(std::lround(physical.x / scale)),
                             static_cast<int>(std::lround(physical.y / scale)));
}

// Whether the application in front is Quill itself: its window belongs to this process, or it
// names itself with the program's identifier.
bool is_own(shell::App& app, const std::string& id) {
  return id == app.context().identifier || ws_frontmost_pid() == ::getpid();
}

}  // namespace

shell::Point call_banner_place(const shell::Monitor& display, shell::Size banner) {
  return {display.work_position.x + display.work_size.width - banner.width,
          display.work_position.y};
}

shell::Point centred_place(const shell::Monitor& display, shell::Size size) {
  return {display.work_position.x + (display.work_size.width - size.width) / 2,
          display.work_position.y + (display.work_size.height - size.height) / 2};
}

std::expected<void, std::string> show_call_banner(shell::App& app, const std::string& meeting_app,
                                                  const std::string& keys, bool answers,
                                                  util::Clock& clock) {
  auto banner = platform::overlay::ensure(app, BANNER, clock);
  if (!banner) return std::unexpected(std::move(banner.error()));
  util::Json payload = util::Json::object();
  payload["app"] = meeting_app;
  payload["keys"] = keys;
  payload["answers"] = answers;
  if (auto sent = platform::overlay::send(app, BANNER, "call-banner", payload); !sent)
    return std::unexpected(std::move(sent.error()));

  // A banner that can't be placed is still shown where it was. It is placed by its table size:
  // its page never resizes it, and the frame of a window just built again can still be the
  // size the X server had for it a moment before.
  const auto monitors = app.monitors();
  shell::Size size = (*banner)->info().outer_size;
  if (!monitors.empty())
    if (auto r = platform::overlay::row(BANNER)) {
      const double scale = monitors.front().scale_factor > 0 ? monitors.front().scale_factor : 1.0;
      size = {static_cast<int>(std::lround(r->width * scale)),
              static_cast<int>(std::lround(r->height * scale))};
    }
  if (!monitors.empty() && size.width > 0 && size.height > 0)
    (void)move_to(**banner, monitors.front(), call_banner_place(monitors.front(), size));
  platform::window_utils::show_without_focus(app, *banner);
  return {};
}

std::expected<void, std::string> show_quick_todo(shell::App& app, util::Clock& clock) {
  auto box = platform::overlay::ensure(app, QUICK_TODO, clock);
  if (!box) return std::unexpected(std::move(box.error()));
  // Read before the box is shown, while the application the user was in is still in front.
  const auto front = platform::window_utils::frontmost_bundle_id();
  QUICK_TODO_FROM_OTHER_APP.store(front.has_value() && !is_own(app, *front));

  // Centred on the screen the box is on (the primary one when that can't be told); a failure
  // leaves it where it was.
  const auto info = (*box)->info();
  const auto monitors = app.monitors();
  if (!monitors.empty() && info.outer_size.width > 0) {
    const shell::Point centre{info.outer_position.x + info.outer_size.width / 2,
                              info.outer_position.y + info.outer_size.height / 2};
    const shell::Monitor* on = &monitors.front();
    for (const auto& m : monitors)
      if (contains(m, centre)) {
        on = &m;
        break;
      }
    (void)move_to(**box, *on, centred_place(*on, info.outer_size));
  }
  if (auto shown = (*box)->show(); !shown) return std::unexpected(std::move(shown.error()));
  if ((*box)->is_visible() && !(*box)->is_minimized())
    if (auto focused = (*box)->set_focus(); !focused)
      return std::unexpected(std::move(focused.error()));
  if (auto sent = platform::overlay::send(app, QUICK_TODO, "quick-todo-open", nullptr); !sent)
    return std::unexpected(std::move(sent.error()));
  return {};
}

std::expected<void, std::string> with_main_ns_window(shell::App& app, bool enabled) {
  auto main = app.get_window("main");
  if (!main) return std::unexpected(std::string("Window not found"));
  // The native window is only reachable on the main thread; a window of another shell takes the
  // same empty input shape through the shell.
  const bool handed = app.run_on_main_thread([main, enabled] {
    if (void* native = shell::native_window(*main))
      ws_set_click_through(native, enabled ? 1 : 0);
    else
      (void)main->set_click_through(enabled);
  });
  if (!handed)
    return std::unexpected(std::string("Failed to get NSWindow: the event loop is gone"));

  auto entry = app.state<desktop::tray::ClickThroughItem>();
  if (!entry || !entry->menu || !entry->item) return {};
  auto& menus = app.menus();
  // Taken out first so that it is never there twice; not being there is no failure.
  (void)menus.remove(entry->menu, entry->item);
  if (enabled)
    if (auto put = menus.insert(entry->menu, entry->item, 0); !put)
      return std::unexpected(std::move(put.error()));
  return {};
}

#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

namespace {
// Answers null once `r` holds no error: these arms report only that they did it.
template <class T>
void answer_done(shell::CommandCall& call, std::expected<T, std::string> r) {
  if (!r) return (void)call.reply.error(std::move(r.error()));
  call.reply.ok(nullptr);
}
}  // namespace

void arm_show_call_banner(shell::App& app, shell::CommandCall& call) {
  BIND(meeting_app, arg<std::string>(call, "meetingApp"));
  BIND(keys, arg<std::string>(call, "keys"));
  BIND(answers, arg<bool>(call, "answers"));
  answer_done(call, show_call_banner(app, *meeting_app, *keys, *answers));
}

void arm_show_quick_todo(shell::App& app, shell::CommandCall& call) {
  answer_done(call, show_quick_todo(app));
}

void arm_set_tray_visible(shell::App& app, shell::CommandCall& call) {
  BIND(visible, arg<bool>(call, "visible"));
  answer_done(call, desktop::tray::set_icon_visible(app, *visible));
}

void arm_tray_host(shell::App& app, shell::CommandCall& call) {
  auto tray = app.component<shell::Tray>();
  call.reply.ok(tray != nullptr && tray->host_present());
}

void arm_set_click_through(shell::App& app, shell::CommandCall& call) {
  BIND(enabled, arg<bool>(call, "enabled"));
  answer_done(call, with_main_ns_window(app, *enabled));
}

#undef BIND

}  // namespace quill::commands
