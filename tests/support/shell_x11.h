// X11 helpers for tests that run the real GTK shell under Xvfb: a shell window's X id, the main
// window made active, and a desktop panel that takes the top of the work area.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/gtk_shell.h"
#include "support/eventually.h"
#include "support/x11_probe.h"

namespace quill::test {

// The X window of a shell window, read on the main thread; 0 when it has none (yet).
inline std::uint32_t xid(shell::App& app, const std::shared_ptr<shell::Window>& w) {
  std::promise<std::uint32_t> got;
  auto f = got.get_future();
  if (!app.run_on_main_thread([&] {
        auto* widget = static_cast<GtkWidget*>(shell::native_window(*w));
        GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr;
        got.set_value(gdk ? static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk)) : 0);
      }))
    return 0;
  return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? f.get() : 0;
}

// Shows the main window and waits until the window manager has made it the active one.
inline std::uint32_t activate_main(shell::App& app, X11Probe& probe) {
  auto main = app.get_window("main");
  EXPECT_TRUE(main->set_focus());
  std::uint32_t id = 0;
  EXPECT_TRUE(eventually([&] {
    id = xid(app, main);
    return id != 0 && probe.active_window() == id;
  })) << "main never became active";
  return id;
}

// A dock window reserving the top `height` pixels of a 1280-pixel-wide screen, as a desktop
// panel does, so that the work area starts below the screen's top edge; made on the main thread
// and kept until the app ends.
inline void add_top_panel(shell::App& app, int height) {
  std::promise<void> done;
  ASSERT_TRUE(app.run_on_main_thread([&] {
    GtkWidget* dock = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(dock), "panel");
    gtk_window_set_type_hint(GTK_WINDOW(dock), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_default_size(GTK_WINDOW(dock), 1280, height);
    gtk_window_move(GTK_WINDOW(dock), 0, 0);
    gtk_widget_realize(dock);
    // left, right, top, bottom, then the start and end of each edge's stretch.
    const gulong strut[12] = {0, 0, static_cast<gulong>(height), 0, 0, 0, 0, 0, 0, 1279, 0, 0};
    GdkWindow* gdk = gtk_widget_get_window(dock);
    gdk_property_change(gdk, gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(strut), 12);
    gtk_widget_show(dock);
    done.set_value();
  }));
  done.get_future().wait();
}

}  // namespace quill::test
