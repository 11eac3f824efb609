#include "platform/window_utils.h"

#include <array>

#include "platform/native/window_server.h"
#include "shell/gtk_shell.h"
#include "util/text.h"

namespace quill::platform::window_utils {

void show_without_focus(shell::App& app, std::shared_ptr<shell::Window> window) {
  if (!window) return;
  (void)app.run_on_main_thread([window = std::move(window)] {
    if (void* native = shell::native_window(*window)) ws_order_front_regardless(native);
    // The shell's own form of the same step also keeps its idea of the window's visibility.
    (void)window->show_without_focus();
  });
}

std::optional<std::string> frontmost_bundle_id() {
  std::array<char, 256> buf{};
  if (!ws_frontmost_bundle_id(buf.data(), buf.size())) return std::nullopt;
  return util::to_utf8(util::to_u32(std::string(buf.data())));
}

}  // namespace quill::platform::window_utils
