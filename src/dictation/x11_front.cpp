// Whether the X side has a window in front. Under Wayland, Xwayland's input focus goes to none
// as soon as the keyboard moves to a Wayland window, and mutter's _NET_ACTIVE_WINDOW with it.
#include <cstdlib>

#include <xcb/xcb.h>

#include "dictation/desktop.h"

namespace quill::dictation {

bool x11_front_is_none() {
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return true;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  bool none = true;
  if (auto* focus = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)) {
    none = focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
           focus->focus == root;
    free(focus);
  }
  xcb_disconnect(conn);
  return none;
}

}  // namespace quill::dictation
