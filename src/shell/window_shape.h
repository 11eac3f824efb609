// A toplevel's bounding shape set on its X window directly. GTK 3 paints a window that it knows
// to be shaped differently: it copies WebKit's GPU frames to the rows mirrored about the window's
// middle, which leaves most of a cut overlay unpainted. Cut behind GTK's back, the window is
// painted whole as usual and the X server shows only the shape, in either drawing mode.
#pragma once

#include <vector>

#include <gtk/gtk.h>

#include "shell/drawn_area.h"

namespace quill::shell {

// Cuts the realized toplevel `window` to `rects` (its own pixels); false where it has no X window
// or its X server can't shape windows.
bool cut_x_window(GtkWidget* window, const std::vector<ShapeRect>& rects);

// Makes the realized toplevel `window` whole again.
bool uncut_x_window(GtkWidget* window);

}  // namespace quill::shell
