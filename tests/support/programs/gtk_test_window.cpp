// A small GTK 3 application for tests that type into, paste into and read the fields of another
// program: one window with an entry, a text view and a password entry. It reads one JSON
// command per line on standard input and answers each with one JSON line on standard output.
//
//   {"cmd":"get","widget":"entry"}     -> {"ok":true,"text":"...","caret":n,"selection":[a,b]|null}
//   {"cmd":"set","widget":"entry","text":"..."}      text replaced, caret at the end
//   {"cmd":"caret","widget":"entry","pos":n}          caret moved (characters), no selection
//   {"cmd":"select","widget":"entry","start":a,"end":b}
//   {"cmd":"focus","widget":"entry"}   the widget takes the keyboard focus inside the window
//   {"cmd":"present"}                  the window asks to become the active one
//   {"cmd":"keys"}                     -> {"ok":true,"keys":["ctrl+v", ...]} chords seen so far
//   {"cmd":"copy","text":"..."}        the text put on the clipboard by this window
//   {"cmd":"copy_image","width":w,"height":h}  -> {"ok":true,"sum":n} a patterned RGBA image
//   {"cmd":"clipboard"}  -> {"ok":true,"targets":[...],"kind":"text","text":"..."} or
//                           "kind":"image" with "width", "height" and "sum", or "kind":"none"
//   "copy" and "clipboard" with "selection":"primary" use the PRIMARY selection instead
//   {"cmd":"quit"}
//
// A command may carry an "id"; its reply then carries the same "id".
//
// Widgets: "entry", "text" (a text view), "password" and "button". The first line written is
// {"ready":true,"pid":n,"xid":n} once the window is mapped.
//
// Options: --title <text>, --app-name <text> (what accessibility reports as the application's
// name), --class <text> (WM_CLASS class), --app-id <text> (_GTK_APPLICATION_ID), and --terminal:
// the window then poses as a terminal emulator (application id "org.gnome.Terminal" unless
// --app-id says otherwise) that pastes only on Ctrl+Shift+V and ignores Ctrl+V. --wayland: a
// native Wayland window (its "xid" is 0) in place of an X11 one; --maximized: the window fills
// the screen.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

using Json = nlohmann::json;

struct App {
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* text = nullptr;
  GtkWidget* password = nullptr;
  GtkWidget* button = nullptr;
  bool terminal = false;
  std::string app_id;
  std::vector<std::string> keys;
  std::string pending;  // standard input not yet split into lines
};

App g_app;
// The "id" of the command being answered, echoed in its reply so that a reply that comes after
// the caller gave up waiting is never taken for the answer to a later command.
Json g_command_id;

void reply(const Json& value) {
  Json out = value;
  if (!g_command_id.is_null() && out.is_object()) out["id"] = g_command_id;
  std::string line = out.dump();
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

GtkWidget* widget_named(const std::string& name) {
  if (name == "entry") return g_app.entry;
  if (name == "text") return g_app.text;
  if (name == "password") return g_app.password;
  if (name == "button") return g_app.button;
  return nullptr;
}

// The sum of every byte of the pixels (rows without their padding), to compare images.
std::uint64_t pixel_sum(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  std::uint64_t sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * channels; ++x) sum += px[y * stride + x];
  return sum;
}

GtkClipboard* selection_of(const Json& cmd) {
  return gtk_clipboard_get(cmd.value("selection", "") == "primary" ? GDK_SELECTION_PRIMARY
                                                                   : GDK_SELECTION_CLIPBOARD);
}

Json clipboard_state(GtkClipboard* clipboard) {
  Json out = {{"ok", true}, {"targets", Json::array()}};
  GdkAtom* targets = nullptr;
  gint n = 0;
  if (gtk_clipboard_wait_for_targets(clipboard, &targets, &n)) {
    for (gint i = 0; i < n; ++i) {
      gchar* name = gdk_atom_name(targets[i]);
      out["targets"].push_back(name);
      g_free(name);
    }
    g_free(targets);
  }
  if (gchar* text = gtk_clipboard_wait_for_text(clipboard)) {
    out["kind"] = "text";
    out["text"] = text;
    g_free(text);
  } else if (GdkPixbuf* image = gtk_clipboard_wait_for_image(clipboard)) {
    out["kind"] = "image";
    out["width"] = gdk_pixbuf_get_width(image);
    out["height"] = gdk_pixbuf_get_height(image);
    out["sum"] = pixel_sum(image);
    g_object_unref(image);
  } else {
    out["kind"] = "none";
  }
  return out;
}

Json copy_image(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* px = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      guchar* p = px + y * stride + x * 4;
      p[0] = static_cast<guchar>(x * 40);
      p[1] = static_cast<guchar>(y * 60);
      p[2] = static_cast<guchar>((x + y) * 20);
      p[3] = static_cast<guchar>(255 - x * 10);
    }
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  Json out = {{"ok", true}, {"sum", pixel_sum(pixbuf)}};
  g_object_unref(pixbuf);
  return out;
}

Json describe(GtkWidget* w) {
  Json out = {{"ok", true}};
  if (GTK_IS_BUTTON(w)) {
    out["text"] = gtk_button_get_label(GTK_BUTTON(w));
    return out;
  }
  if (GTK_IS_ENTRY(w)) {
    GtkEditable* e = GTK_EDITABLE(w);
    out["text"] = gtk_entry_get_text(GTK_ENTRY(w));
    out["caret"] = gtk_editable_get_position(e);
    int start = 0, end = 0;
    if (gtk_editable_get_selection_bounds(e, &start, &end))
      out["selection"] = {start, end};
    else
      out["selection"] = nullptr;
    return out;
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buffer, &a, &b);
  char* all = gtk_text_buffer_get_text(buffer, &a, &b, TRUE);
  out["text"] = all;
  g_free(all);
  GtkTextIter caret;
  gtk_text_buffer_get_iter_at_mark(buffer, &caret, gtk_text_buffer_get_insert(buffer));
  out["caret"] = gtk_text_iter_get_offset(&caret);
  if (gtk_text_buffer_get_selection_bounds(buffer, &a, &b))
    out["selection"] = {gtk_text_iter_get_offset(&a), gtk_text_iter_get_offset(&b)};
  else
    out["selection"] = nullptr;
  return out;
}

void set_text(GtkWidget* w, const std::string& text) {
  if (GTK_IS_ENTRY(w)) {
    gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
    gtk_editable_set_position(GTK_EDITABLE(w), -1);
    return;
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
  gtk_text_buffer_set_text(buffer, text.c_str(), -1);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_place_cursor(buffer, &end);
}

void select_range(GtkWidget* w, int start, int end) {
  if (GTK_IS_ENTRY(w)) {
    gtk_editable_select_region(GTK_EDITABLE(w), start, end);
    return;
  }
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
  GtkTextIter a, b;
  gtk_text_buffer_get_iter_at_offset(buffer, &a, start);
  gtk_text_buffer_get_iter_at_offset(buffer, &b, end);
  // The insert mark goes to `end`, as a selection made forwards leaves it.
  gtk_text_buffer_select_range(buffer, &b, &a);
}

void handle(const std::string& line) {
  Json cmd = Json::parse(line, nullptr, false);
  if (!cmd.is_object() || !cmd.contains("cmd")) {
    reply({{"ok", false}, {"error", "not a command"}});
    return;
  }
  g_command_id = cmd.contains("id") ? cmd["id"] : Json();
  const std::string name = cmd.value("cmd", "");
  GtkWidget* w = widget_named(cmd.value("widget", "entry"));
  if (name == "quit") {
    reply({{"ok", true}});
    gtk_main_quit();
  } else if (name == "present") {
    gtk_window_present_with_time(GTK_WINDOW(g_app.window), GDK_CURRENT_TIME);
    reply({{"ok", true}});
  } else if (name == "keys") {
    reply({{"ok", true}, {"keys", g_app.keys}});
  } else if (name == "copy") {
    gtk_clipboard_set_text(selection_of(cmd), cmd.value("text", "").c_str(), -1);
    reply({{"ok", true}});
  } else if (name == "copy_image") {
    reply(copy_image(cmd.value("width", 1), cmd.value("height", 1)));
  } else if (name == "clipboard") {
    reply(clipboard_state(selection_of(cmd)));
  } else if (!w) {
    reply({{"ok", false}, {"error", "no such widget"}});
  } else if (name == "get") {
    reply(describe(w));
  } else if (GTK_IS_BUTTON(w) && name != "focus") {
    reply({{"ok", false}, {"error", "a button has no text to change"}});
  } else if (name == "set") {
    set_text(w, cmd.value("text", ""));
    reply({{"ok", true}});
  } else if (name == "caret") {
    int pos = cmd.value("pos", 0);
    if (GTK_IS_ENTRY(w)) {
      gtk_editable_set_position(GTK_EDITABLE(w), pos);
    } else {
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
      GtkTextIter at;
      gtk_text_buffer_get_iter_at_offset(buffer, &at, pos);
      gtk_text_buffer_place_cursor(buffer, &at);
    }
    reply({{"ok", true}});
  } else if (name == "select") {
    select_range(w, cmd.value("start", 0), cmd.value("end", 0));
    reply({{"ok", true}});
  } else if (name == "focus") {
    gtk_widget_grab_focus(w);
    reply({{"ok", true}});
  } else {
    reply({{"ok", false}, {"error", "unknown command"}});
  }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  char buf[4096];
  ssize_t n = ::read(g_io_channel_unix_get_fd(channel), buf, sizeof buf);
  if (n <= 0 || (condition & (G_IO_HUP | G_IO_ERR))) {
    if (n <= 0) {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
  }
  g_app.pending.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = g_app.pending.find('\n')) != std::string::npos) {
    std::string line = g_app.pending.substr(0, nl);
    g_app.pending.erase(0, nl + 1);
    if (!line.empty()) handle(line);
  }
  return G_SOURCE_CONTINUE;
}

// Records every Control chord; as a terminal, pastes only on Ctrl+Shift+V.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const bool ctrl = event->state & GDK_CONTROL_MASK;
  const bool shift = event->state & GDK_SHIFT_MASK;
  if (!ctrl) return FALSE;
  guint key = gdk_keyval_to_lower(event->keyval);
  if (key < 0x20 || key > 0x7e) return FALSE;  // a modifier on its own
  std::string chord = std::string("ctrl+") + (shift ? "shift+" : "") + static_cast<char>(key);
  g_app.keys.push_back(chord);
  if (!g_app.terminal) return FALSE;
  if (key == 'v') {
    if (shift) {
      GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(g_app.window));
      if (focus) g_signal_emit_by_name(focus, "paste-clipboard");
    }
    return TRUE;  // a terminal never pastes on plain Ctrl+V
  }
  return FALSE;
}

void on_map(GtkWidget* w, gpointer) {
  static bool announced = false;
  if (announced) return;
  announced = true;
  GdkWindow* gdk = gtk_widget_get_window(w);
  // A Wayland window has no X id and no X properties.
  const bool x11 = GDK_IS_X11_WINDOW(gdk);
  if (x11 && !g_app.app_id.empty())
    gdk_x11_window_set_utf8_property(gdk, "_GTK_APPLICATION_ID", g_app.app_id.c_str());
  reply({{"ready", true},
         {"pid", static_cast<long>(getpid())},
         {"xid", x11 ? static_cast<unsigned long>(gdk_x11_window_get_xid(gdk)) : 0UL}});
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Quill test window";
  std::string app_name;
  std::string wm_class;
  bool wayland = false;
  bool maximized = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--title")
      title = next();
    else if (a == "--app-name")
      app_name = next();
    else if (a == "--class")
      wm_class = next();
    else if (a == "--app-id")
      g_app.app_id = next();
    else if (a == "--terminal")
      g_app.terminal = true;
    else if (a == "--wayland")
      wayland = true;
    else if (a == "--maximized")
      maximized = true;
  }
  if (g_app.terminal && g_app.app_id.empty()) g_app.app_id = "org.gnome.Terminal";
  // Accessibility names the application after the program name.
  if (!app_name.empty()) g_set_prgname(app_name.c_str());
  // The window's own kind, whatever the test process set for itself.
  g_unsetenv("GDK_BACKEND");
  gdk_set_allowed_backends(wayland ? "wayland" : "x11");
  gtk_init(nullptr, nullptr);
  if (!wm_class.empty()) gdk_set_program_class(wm_class.c_str());

  g_app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_app.window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(g_app.window), 400, 300);
  if (maximized) gtk_window_maximize(GTK_WINDOW(g_app.window));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  g_app.entry = gtk_entry_new();
  g_app.text = gtk_text_view_new();
  gtk_widget_set_size_request(g_app.text, 380, 120);
  g_app.password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(g_app.password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(g_app.password), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_box_pack_start(GTK_BOX(box), g_app.entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_app.text, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_app.password, FALSE, FALSE, 0);
  g_app.button = gtk_button_new_with_label("Press");
  gtk_box_pack_start(GTK_BOX(box), g_app.button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g_app.window), box);
  g_signal_connect(g_app.window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(g_app.window, "map", G_CALLBACK(on_map), nullptr);
  g_signal_connect(g_app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_widget_show_all(g_app.window);
  gtk_widget_grab_focus(g_app.entry);
  gtk_main();
  return 0;
}
