/*
 * Hands the hiding to the overlay layer under one fixed window name.
 */
#include "platform/call_banner.h"

#include "platform/overlay.h"

namespace quill::platform::call_banner {

void hide(shell::App& app) { overlay::close(app, "callbanner"); }

}  // namespace quill::platform::call_banner
