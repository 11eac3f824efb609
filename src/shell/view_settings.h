// The settings every web view starts with, the program's and the benchmarks' blank one alike, so
// the two draw the same way.
#pragma once

#include <webkit2/webkit2.h>

namespace quill::shell {

// A new view's settings (the caller owns them). Its drawing mode is fixed here and never
// changed: every view draws as gpu_drawing() decided once for the process. The views share one
// web process, which ends when a view's drawing changes once its page exists, reloading every
// window's page. A cut overlay keeps this mode too.
WebKitSettings* new_view_settings();

}  // namespace quill::shell
