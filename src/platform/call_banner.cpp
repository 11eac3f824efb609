#include "platform/call_banner.h"

namespace quill::platform::call_banner {

void hide(shell::App& app) {
  if (auto w = app.get_window("callbanner")) (void)w->hide();
}

}  // namespace quill::platform::call_banner
