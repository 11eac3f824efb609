#include "shell/window_shape.h"

#include <mutex>

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include "util/log.h"

namespace quill::shell {

namespace {

// The toplevel's X window, where its server can shape windows. Without the SHAPE extension a
// request does nothing but a complaint on standard error, so the window stays whole, and the
// caller is told so rather than that it was cut (the log says it once).
GdkWindow* x_window(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return nullptr;
  int event_base = 0, error_base = 0;
  if (XShapeQueryExtension(GDK_WINDOW_XDISPLAY(gdk), &event_base, &error_base)) return gdk;
  static std::once_flag said;
  std::call_once(said, [] {
    util::logger("shell")->warn("shell: the X server has no SHAPE extension; windows stay whole");
  });
  return nullptr;
}

}  // namespace

bool cut_x_window(GtkWidget* window, const std::vector<ShapeRect>& rects) {
  GdkWindow* gdk = x_window(window);
  if (!gdk) return false;
  // The X window counts device pixels (GDK_SCALE).
  const int scale = gdk_window_get_scale_factor(gdk);
  std::vector<XRectangle> xrects;
  xrects.reserve(rects.size());
  for (const ShapeRect& r : rects)
    xrects.push_back({static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                      static_cast<unsigned short>(r.width * scale),
                      static_cast<unsigned short>(r.height * scale)});
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0,
                          xrects.data(), static_cast<int>(xrects.size()), ShapeSet, Unsorted);
  return true;
}

bool uncut_x_window(GtkWidget* window) {
  GdkWindow* gdk = x_window(window);
  if (!gdk) return false;
  XShapeCombineMask(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, None,
                    ShapeSet);
  return true;
}

}  // namespace quill::shell
