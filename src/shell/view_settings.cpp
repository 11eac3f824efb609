/*
 * Turns the process-wide drawing choice into WebKit settings, and presets GTK's scrollbar
 * variable.
 */
#include "shell/view_settings.h"

#include <cstdlib>

#include "shell/drawing.h"

namespace quill::shell {

WebKitSettings* new_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  if (!gpu_drawing())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

// The last 0 keeps a value already set, even an empty one.
void prepare_view_environment() { ::setenv("GTK_OVERLAY_SCROLLING", "0", 0); }

}  // namespace quill::shell
