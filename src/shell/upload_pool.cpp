#include "shell/upload_pool.h"

#include <gdk/gdkx.h>

namespace quill::shell {

namespace {

constexpr guint AFTER_PAINTING_MS = 2000;

// One window's watch on its frame clock, freed with the window (after its last unrealize).
struct PaintingWatch {
  GtkWidget* window = nullptr;
  GdkFrameClock* clock = nullptr;
  gulong after_paint = 0;
  guint timer = 0;
};

gboolean on_timer(gpointer data) {
  auto* watch = static_cast<PaintingWatch*>(data);
  watch->timer = 0;
  give_back_upload_memory(watch->window);
  return G_SOURCE_REMOVE;
}

void on_after_paint(GdkFrameClock*, gpointer data) {
  auto* watch = static_cast<PaintingWatch*>(data);
  if (!watch->timer) watch->timer = g_timeout_add(AFTER_PAINTING_MS, on_timer, watch);
}

void stop_watching_clock(PaintingWatch* watch) {
  if (watch->clock && watch->after_paint)
    g_signal_handler_disconnect(watch->clock, watch->after_paint);
  if (watch->clock) g_object_unref(watch->clock);
  watch->clock = nullptr;
  watch->after_paint = 0;
}

// The frame clock comes with the window's GDK window, so it is followed from each realize.
void on_realize(GtkWidget* window, gpointer data) {
  auto* watch = static_cast<PaintingWatch*>(data);
  stop_watching_clock(watch);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  if (GdkFrameClock* clock = gdk_window_get_frame_clock(gdk_window)) {
    watch->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    watch->after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), watch);
  }
}

void on_unrealize(GtkWidget*, gpointer data) {
  stop_watching_clock(static_cast<PaintingWatch*>(data));
}

void free_watch(gpointer data) {
  auto* watch = static_cast<PaintingWatch*>(data);
  stop_watching_clock(watch);
  if (watch->timer) g_source_remove(watch->timer);
  delete watch;
}

}  // namespace

void give_back_upload_memory(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  // cairo takes a block back once it knows the server has read it: a round trip tells it.
  gdk_display_sync(gdk_window_get_display(gdk_window));
  // A picture like the window's is cairo's shared-memory image on an X display: asking for one
  // takes back the blocks the server has read, dropping it lets cairo give back an unused segment.
  cairo_surface_t* picture =
      gdk_window_create_similar_image_surface(gdk_window, CAIRO_FORMAT_ARGB32, 16, 16, 1);
  if (picture) cairo_surface_destroy(picture);
}

void give_back_upload_memory_after_painting(GtkWidget* window) {
  auto* watch = new PaintingWatch{window};
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), watch);
  g_signal_connect(window, "unrealize", G_CALLBACK(on_unrealize), watch);
  g_object_set_data_full(G_OBJECT(window), "quill-upload-memory-watch", watch, free_watch);
  if (gtk_widget_get_realized(window)) on_realize(window, watch);
}

}  // namespace quill::shell
