/*
 * Both functions look up the window named "main" on every call and do nothing when there is none;
 * failures to show, hide or focus it are ignored.
 */
#include "platform/main_window.h"

namespace quill::platform::main_window {

void show_main(shell::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

void toggle_main(shell::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  if (main->is_visible()) {
    (void)main->hide();
  } else {
    (void)main->show();
    (void)main->set_focus();
  }
}

}  // namespace quill::platform::main_window
