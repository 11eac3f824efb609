// Whether the X side has a window in front. Under Wayland, Xwayland's input focus leaves the X
// applications as soon as the keyboard moves to a Wayland window: mutter 43 (Debian 12) sets it to
// none, mutter 48 (Debian 13) to a window of its own, a 1x1 window off the screen that it keeps
// for holding the focus when no X client is to have it (and points _NET_ACTIVE_WINDOW at it).
#include <cstdint>
#include <cstdlib>

#include <xcb/xcb.h>

#include "dictation/desktop.h"

namespace quill::dictation {

namespace {

// The window the window manager names as its own (_NET_SUPPORTING_WM_CHECK), or none.
xcb_window_t window_manager_check(xcb_connection_t* conn, xcb_window_t root) {
  static constexpr char NAME[] = "_NET_SUPPORTING_WM_CHECK";
  xcb_window_t out = XCB_NONE;
  auto* atom =
      xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 1, sizeof NAME - 1, NAME), nullptr);
  if (!atom) return out;
  if (atom->atom != XCB_NONE) {
    auto* prop = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (prop && prop->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(prop) >= 4)
      out = *static_cast<xcb_window_t*>(xcb_get_property_value(prop));
    free(prop);
  }
  free(atom);
  return out;
}

}  // namespace

bool x11_front_is_none() {
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return true;
  }
  const xcb_setup_t* setup = xcb_get_setup(conn);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  bool none = true;
  if (auto* focus = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)) {
    const xcb_window_t f = focus->focus;
    free(focus);
    none = f == XCB_NONE || f == XCB_INPUT_FOCUS_POINTER_ROOT || f == root;
    if (!none) {
      // A window of the window manager's own connection: the server gives every client the same
      // mask and a base of its own, so the bits outside the mask name the client.
      const xcb_window_t wm = window_manager_check(conn, root);
      const std::uint32_t client = ~setup->resource_id_mask;
      none = wm != XCB_NONE && (f & client) == (wm & client);
    }
  }
  xcb_disconnect(conn);
  return none;
}

}  // namespace quill::dictation
