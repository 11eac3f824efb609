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

// The views' process environment, set before GTK and before any thread (the web process starts
// with it): scrollbars stay drawn, unless the user's GTK_OVERLAY_SCROLLING says otherwise. An
// overlay scrollbar shows whenever a page's length changes, as the meetings list's does once its
// rows come, and fades out a few seconds later, redrawing its strip of the window every frame of
// the fade; a drawn one is drawn once.
void prepare_view_environment();

}  // namespace quill::shell
