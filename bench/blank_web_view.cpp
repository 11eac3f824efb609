// The idle benchmarks' baseline: a minimal GTK window of the main window's size holding a
// WebKitGTK view of about:blank, the least any program built on a web view costs at rest. Its view
// starts with the program's views' settings (shell::new_view_settings: drawn on the processor
// where there is no graphics processor), so the two compare like with like; it says which way it
// draws on standard error.
// Closing the window hides it, as Quill's does; SIGTERM ends it. It prints "loaded" once the
// page has loaded and, started with --paint, "painted" once the first frame that shows it is
// drawn (two animation frames after the load, as Quill's page counts its first paint; asking the
// page runs a script, which the idle benchmarks' baseline must not). It takes one command a line
// on standard input: "hide" and "show" (each answered with "hidden" or "shown" once done), "quit".
// The end of standard input ends only the reading of commands.
#include <csignal>
#include <cstdio>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/drawing.h"
#include "shell/view_settings.h"

namespace {

GtkWidget* g_window = nullptr;
std::string g_pending;
bool g_report_paint = false;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void on_painted(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              result, &error))
    g_object_unref(value);
  if (error) {
    std::fprintf(stderr, "quill_blank_web_view: no first paint: %s\n", error->message);
    g_error_free(error);
    return;
  }
  say("painted");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  say("loaded");
  static bool asked = false;
  if (!g_report_paint || asked) return;
  asked = true;
  const char* two_frames =
      "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));";
  webkit_web_view_call_async_javascript_function(view, two_frames, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_painted, nullptr);
}

void run_command(const std::string& line) {
  if (line == "hide") {
    gtk_widget_hide(g_window);
    say("hidden");
  } else if (line == "show") {
    gtk_widget_show(g_window);
    say("shown");
  } else if (line == "quit") {
    gtk_main_quit();
  }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  char buffer[256];
  gsize got = 0;
  if ((condition & (G_IO_HUP | G_IO_ERR)) && !(condition & G_IO_IN)) return G_SOURCE_REMOVE;
  if (g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) !=
          G_IO_STATUS_NORMAL ||
      got == 0)
    return G_SOURCE_REMOVE;
  g_pending.append(buffer, got);
  for (auto end = g_pending.find('\n'); end != std::string::npos; end = g_pending.find('\n')) {
    run_command(g_pending.substr(0, end));
    g_pending.erase(0, end + 1);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    g_report_paint = g_report_paint || std::string(argv[i]) == "--paint";
  quill::shell::prepare_view_environment();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "quill_blank_web_view: no display\n");
    return 1;
  }
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "blank");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 960, 800);
  g_signal_connect(g_window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  WebKitSettings* settings = quill::shell::new_view_settings();
  const bool gpu = quill::shell::gpu_drawing();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);  // the web view holds it
  std::fprintf(stderr, "quill_blank_web_view: pages drawn on the %s\n",
               gpu ? "graphics processor" : "processor");
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(g_window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_widget_show_all(g_window);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_channel_set_buffered(in, FALSE);  // each command as soon as its line arrives
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
