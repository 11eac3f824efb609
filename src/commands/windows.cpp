/*
 * Keeps windows out of screen captures, takes screenshots with the main window hidden, and hands
 * the focus back after a call banner action. A screenshot hides the window if it is visible, lets
 * the display settle on a timer, shoots on the blocking pool and shows the window again before it
 * answers. STEALTH is the shared state: set_stealth writes it, while stealth_unavailable just
 * reads it and applies it again to the main window.
 */
#include "commands/windows.h"

#include <cstdlib>

#include <fmt/format.h>

#include "commands/commands_log.h"
#include "platform/native/screen_capture.h"
#include "platform/native/window_server.h"
#include "util/crypto.h"
#include "util/log.h"

namespace quill::commands {

std::expected<void, std::string> set_stealth(shell::App& app, bool on) {
  // Stored before the loop and left set when a window refuses, so windows made later still follow
  // the new choice.
  STEALTH.store(on);
  std::optional<std::string> first;
  for (const auto& label : app.window_labels()) {
    auto window = app.get_window(label);
    if (!window) continue;
    if (auto r = window->set_content_protected(on); !r && !first)
      first = fmt::format("{}: {}", label, r.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

std::optional<std::string> stealth_unavailable(shell::App& app) {
  auto main = app.get_window("main");
  if (!main) return std::nullopt;
  if (auto r = main->set_content_protected(STEALTH.load()); !r) return r.error();
  return std::nullopt;
}

std::vector<std::shared_ptr<shell::Window>> visible_windows(
    shell::App& app, const std::vector<std::string>& labels) {
  std::vector<std::shared_ptr<shell::Window>> out;
  for (const auto& label : labels)
    if (auto window = app.get_window(label); window && window->is_visible())
      out.push_back(std::move(window));
  return out;
}

std::vector<std::string> hide_windows(const std::vector<std::shared_ptr<shell::Window>>& windows) {
  std::vector<std::string> failures;
  for (const auto& window : windows)
    if (auto r = window->hide(); !r)
      failures.push_back(fmt::format("{}: {}", window->label(), r.error()));
  return failures;
}

std::expected<std::string, std::string> capture_screen_base64() {
  std::uint32_t len = 0;
  std::uint8_t* jpeg = sc_capture_screen(&len);
  if (!jpeg || len == 0) {
    // A buffer can come back with a length of zero; free takes null too, so one call covers both
    // cases.
    std::free(jpeg);
    return std::unexpected("Screen capture failed");
  }
  std::string text = util::base64_encode(std::span<const std::uint8_t>(jpeg, len));
  std::free(jpeg);
  return text;
}

void capture_screen(shell::App& app, shell::Reply reply, util::Runtime& runtime,
                    util::Clock& clock) {
  // X11 grants every client the screen, so there is no permission to ask for here.
  if (!app.get_window("main")) return (void)reply.error("Window not found");
  auto hidden = visible_windows(app, {"main"});
  for (const auto& failure : hide_windows(hidden))
    log()->warn("capture: could not hide {}", failure);
  // Captured by value, since this runs after capture_screen has returned. The windows come back
  // before the answer, on failure too.
  auto shoot = [hidden, reply] {
    auto shot = capture_screen_base64();
    for (const auto& window : hidden) {
      (void)window->show();
      (void)window->set_focus();
    }
    if (shot)
      reply.ok(std::move(*shot));
    else
      reply.error(std::move(shot.error()));
  };
  // The screenshot runs on the blocking pool: it may wait on the display for seconds.
  if (hidden.empty()) {
    // The pool can refuse the task, and then nothing else would answer the call.
    if (!runtime.spawn_blocking(shoot)) reply.error("Screen capture failed");
    return;
  }
  runtime.call_after(
      CAPTURE_SETTLE, [&runtime, shoot] { runtime.spawn_blocking(shoot); }, clock);
}

shell::ListenerId listen_call_banner(shell::App& app) {
  return app.listen("call-banner-action", [&app](const shell::Json&) {
    (void)app.run_on_main_thread([] { ws_deactivate_app(); });
  });
}

}  // namespace quill::commands
