#include "shell/view_settings.h"

#include "shell/drawing.h"

namespace quill::shell {

WebKitSettings* new_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  if (!gpu_drawing())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

}  // namespace quill::shell
