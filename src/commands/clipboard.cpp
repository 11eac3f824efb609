// The clipboard through GTK: the main thread owns the selection and serves it to whoever pastes,
// so the command thread hands the work over and waits for it.
#include <chrono>
#include <future>
#include <memory>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "commands/general.h"

namespace quill::commands {

namespace {

// Bounds only the wait: work already handed over isn't cancelled, so it can still change the
// clipboard after the caller got the timeout error.
constexpr auto MAIN_THREAD_WAIT = std::chrono::seconds(5);

struct RichData {
  std::string html;
  std::string text;
};

enum : guint { TARGET_HTML = 1, TARGET_TEXT = 2 };

// GTK calls this at paste time, once for each conversion asked for, so the data must live as long
// as the selection is owned. The 8 is the bits per unit: the HTML goes out as plain bytes.
void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto* rich = static_cast<RichData*>(data);
  if (info == TARGET_HTML) {
    gtk_selection_data_set(selection, gdk_atom_intern_static_string("text/html"), 8,
                           reinterpret_cast<const guchar*>(rich->html.data()),
                           static_cast<gint>(rich->html.size()));
  } else {
    gtk_selection_data_set_text(selection, rich->text.data(), static_cast<gint>(rich->text.size()));
  }
}

// Runs when the clipboard's content is replaced or cleared; from a successful set on, this is the
// one place that frees the data.
void drop(GtkClipboard*, gpointer data) { delete static_cast<RichData*>(data); }

std::expected<void, std::string> on_main(shell::App& app,
                                         std::function<std::expected<void, std::string>()> fn) {
  // Shared with the queued task: after a timeout this function is gone, and a late set_value still
  // needs a live promise.
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = done->get_future();
  if (!app.run_on_main_thread([done, fn = std::move(fn)] { done->set_value(fn()); }))
    return std::unexpected("the clipboard isn't available: the application is closing");
  if (answer.wait_for(MAIN_THREAD_WAIT) != std::future_status::ready)
    return std::unexpected("the clipboard didn't answer in time");
  return answer.get();
}

GtkClipboard* clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

}  // namespace

// The body goes in as it is, without escaping, so it must already be HTML. The charset tells the
// pasting program to read the bytes as UTF-8.
std::string html_document(std::string_view body) {
  return fmt::format(
      "<html><head><meta http-equiv=\"content-type\" content=\"text/html; "
      "charset=utf-8\"></head><body>{}</body></html>",
      body);
}

std::expected<void, std::string> copy_text(shell::App& app, std::string text) {
  return on_main(app, [text = std::move(text)]() -> std::expected<void, std::string> {
    GtkClipboard* board = clipboard();
    if (!board) return std::unexpected("the clipboard isn't available: no display");
    gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
    return {};
  });
}

std::expected<void, std::string> copy_rich(shell::App& app, std::string html, std::string text) {
  return on_main(
      app,
      [html = html_document(html), text = std::move(text)]() -> std::expected<void, std::string> {
        GtkClipboard* board = clipboard();
        if (!board) return std::unexpected("the clipboard isn't available: no display");
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, TARGET_HTML);
        // Adds GTK's several text formats under one info value; serve answers them all in its else
        // branch, where GTK converts to the format asked for.
        gtk_target_list_add_text_targets(list, TARGET_TEXT);
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
        // A heap copy, since the lambda and its strings are gone long before the last paste.
        auto* data = new RichData{html, text};
        const gboolean set = gtk_clipboard_set_with_data(board, targets, static_cast<guint>(count),
                                                         serve, drop, data);
        // GTK keeps its own copy of the targets, so the table is freed whether the set worked or
        // not.
        gtk_target_table_free(targets, count);
        if (!set) {
          // GTK doesn't call drop when the set fails, so the data is still owned here.
          delete data;
          return std::unexpected("the clipboard refused the text");
        }
        return {};
      });
}

}  // namespace quill::commands
