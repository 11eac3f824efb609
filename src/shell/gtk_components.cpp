// The components that need GTK: native message boxes and the tray (AppIndicator).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/components.h"
#include "shell/image.h"
#include "util/files.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::shell {

// ---------------------------------------------------------------------------------------------
// Dialogs

namespace {

class GtkDialogs : public Dialogs {
 public:
  void ask(MessageBox box, std::function<void(bool)> answer) override {
    if (!app_ || !app_->run_on_main_thread(
                     [box = std::move(box), answer]() mutable { show(box, std::move(answer)); })) {
      answer(false);
    }
  }

 private:
  static void show(const MessageBox& box, std::function<void(bool)> answer) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", box.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", box.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    if (box.cancel_label)
      gtk_dialog_add_button(GTK_DIALOG(dialog), box.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), box.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* held = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<std::function<void(bool)>*>(data);
          gtk_widget_destroy(GTK_WIDGET(d));
          (*fn)(response == GTK_RESPONSE_OK);
          *fn = [](bool) {};  // answered once
        }),
        held,
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  }

 public:
  void pick_files(OpenFiles options,
                  std::function<void(std::vector<std::filesystem::path>)> answer) override {
    if (!app_ || !app_->run_on_main_thread([options = std::move(options), answer]() mutable {
          show_open(options, std::move(answer));
        })) {
      answer({});
    }
  }

 private:
  using FilesAnswer = std::function<void(std::vector<std::filesystem::path>)>;

  static void show_open(const OpenFiles& options, FilesAnswer answer) {
    const std::string title = open_files_title(options);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // Patterns match case-sensitively; the upper-case form is added beside the given one.
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        std::string upper = ext;
        for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        if (upper != ext) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    auto* held = new FilesAnswer(std::move(answer));
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<FilesAnswer*>(data);
          std::vector<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
            for (GSList* it = files; it; it = it->next) {
              if (char* path = g_file_get_path(G_FILE(it->data))) {
                chosen.emplace_back(path);
                g_free(path);
              }
            }
            g_slist_free_full(files, g_object_unref);
          }
          (*fn)(std::move(chosen));
          *fn = [](std::vector<std::filesystem::path>) {};  // answered once
          g_object_unref(d);
        }),
        held, +[](gpointer data, GClosure*) { delete static_cast<FilesAnswer*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

std::string open_files_title(const OpenFiles& options) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (!std::all_of(options.title.begin(), options.title.end(), blank)) return options.title;
  return options.multiple ? "Open Files" : "Open File";
}

void FakeDialogs::ask(MessageBox box, std::function<void(bool)> answer) {
  {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(box));
  }
  answer(answer_);
}

std::vector<MessageBox> FakeDialogs::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void FakeDialogs::pick_files(OpenFiles options,
                             std::function<void(std::vector<std::filesystem::path>)> answer) {
  std::vector<std::filesystem::path> files;
  {
    std::lock_guard lock(mutex_);
    picks_.push_back(std::move(options));
    files = picked_;
  }
  answer(std::move(files));
}

void FakeDialogs::set_picked(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(mutex_);
  picked_ = std::move(files);
}

std::vector<OpenFiles> FakeDialogs::picks() const {
  std::lock_guard lock(mutex_);
  return picks_;
}

// ---------------------------------------------------------------------------------------------
// Tray

// The tray keeps its reference to the session bus for the program's life. GIO holds its shared
// session connection only weakly, so a check that dropped the last reference closed it, while the
// tray library may be getting the same connection on the main thread: once, under load, the
// library then made its watcher proxy on a connection that was no longer one and the icon never
// registered. Kept, the shared connection lives as long as the tray can use it. Like the
// notifications' use of it, a closed bus doesn't end the process.
GDBusConnection* kept_session_bus() {
  static std::mutex mutex;
  static GDBusConnection* bus = nullptr;
  std::lock_guard lock(mutex);
  if (bus) return bus;
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

namespace {

// Whether a tray host runs, kept known by a watch on org.kde.StatusNotifierWatcher's owner on the
// kept session bus. The watch's callbacks run on a thread and main context of its own, so its
// answers come in whatever the main thread is doing, and a question is answered from the last
// one without a call on the bus. Made once and kept for the program's life.
class TrayHostWatch {
 public:
  static TrayHostWatch& get() {
    static auto* const watch = new TrayHostWatch();
    return *watch;
  }

  std::optional<bool> known() {
    std::lock_guard lock(mutex_);
    return present_;
  }

  // The first answer is waited for up to `limit`; none by then counts as no tray host.
  bool present(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return present_.has_value(); });
    return present_.value_or(false);
  }

 private:
  TrayHostWatch() {
    auto thread = util::spawn_thread("tray-host", 0, [this] { run(); });
    if (!thread) {
      util::logger("tray")->warn("tray: the tray host watch didn't start: {}", thread.error());
      set(false);
      return;
    }
    thread->detach();
  }

  void set(bool present) {
    {
      std::lock_guard lock(mutex_);
      present_ = present;
    }
    changed_.notify_all();
  }

  void run() {
    GDBusConnection* bus = kept_session_bus();
    if (!bus) return set(false);  // no session bus: no tray host, ever
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_bus_watch_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<TrayHostWatch*>(self)->set(true);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<TrayHostWatch*>(self)->set(false);
        },
        this, nullptr);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);  // never quits
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> present_;
};

}  // namespace

void watch_tray_host() { (void)TrayHostWatch::get(); }

std::optional<bool> tray_host_known() { return TrayHostWatch::get().known(); }

bool tray_host_present() { return TrayHostWatch::get().present(std::chrono::seconds(2)); }

namespace {

// True while the tray redraws its widgets: setting a check item's state makes GTK activate it,
// and that is no choice of the user's. Main thread only.
bool g_redrawing = false;

// Builds GTK menu widgets from a menu snapshot; an item's activation goes to the app's menus.
// `order`, when given, gets every widget in the snapshot's depth-first order.
void fill_menu(GtkWidget* menu, const MenuSnapshot& snapshot, MenuSet* set,
               std::vector<GtkWidget*>* order = nullptr);

GtkWidget* menu_widget(const MenuSnapshot& item, MenuSet* set, std::vector<GtkWidget*>* order) {
  GtkWidget* widget = nullptr;
  switch (item.kind) {
    case MenuKind::separator:
      widget = gtk_separator_menu_item_new();
      if (order) order->push_back(widget);
      return widget;
    case MenuKind::check:
      widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      // Set before the handler is connected: drawing the check is no choice of the user's.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      break;
    case MenuKind::submenu:
    case MenuKind::menu: {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      if (order) order->push_back(widget);
      GtkWidget* sub = gtk_menu_new();
      fill_menu(sub, item, set, order);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      gtk_widget_set_sensitive(widget, item.enabled);
      return widget;
    }
    default:
      widget = gtk_menu_item_new_with_label(item.text.c_str());
  }
  if (order) order->push_back(widget);
  gtk_widget_set_sensitive(widget, item.enabled);
  g_object_set_data_full(G_OBJECT(widget), "quill-id", g_strdup(item.id.c_str()), g_free);
  g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                     if (g_redrawing) return;
                     const char* id =
                         static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quill-id"));
                     if (id) static_cast<MenuSet*>(data)->activate(id);
                   }),
                   set);
  return widget;
}

void fill_menu(GtkWidget* menu, const MenuSnapshot& snapshot, MenuSet* set,
               std::vector<GtkWidget*>* order) {
  for (const auto& child : snapshot.children)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_widget(child, set, order));
}

// Same items, kinds and nesting: only texts, enabled states and checks may differ.
bool same_shape(const MenuSnapshot& a, const MenuSnapshot& b) {
  if (a.id != b.id || a.kind != b.kind || a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!same_shape(a.children[i], b.children[i])) return false;
  return true;
}

// Brings the widgets of a menu of the same shape up to `now`, changing only what differs, so
// the tray host sees property changes instead of a new menu.
void update_widgets(const MenuSnapshot& was, const MenuSnapshot& now,
                    const std::vector<GtkWidget*>& order, std::size_t& at) {
  for (std::size_t i = 0; i < now.children.size(); ++i) {
    const auto& w = was.children[i];
    const auto& n = now.children[i];
    GtkWidget* widget = order[at++];
    if (n.kind != MenuKind::separator) {
      if (w.text != n.text) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), n.text.c_str());
      if (w.enabled != n.enabled) gtk_widget_set_sensitive(widget, n.enabled);
      if (n.kind == MenuKind::check &&
          gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != n.checked)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), n.checked);
    }
    if (n.kind == MenuKind::submenu || n.kind == MenuKind::menu) update_widgets(w, n, order, at);
  }
}

// The widget of the item `id` in `order`, found through the id each item carries.
GtkWidget* widget_of(const std::vector<GtkWidget*>& order, const std::string& id) {
  for (GtkWidget* w : order) {
    const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "quill-id"));
    if (own && id == own) return w;
  }
  return nullptr;
}

class IndicatorTray : public Tray {
 public:
  // The watch starts with the tray, so that its answer is known by the time anyone asks.
  IndicatorTray() { watch_tray_host(); }
  bool host_present() const override { return tray_host_present(); }
  ~IndicatorTray() override {
    for (auto& [id, entry] : indicators_)
      if (entry.indicator) g_object_unref(entry.indicator);
  }

 protected:
  // Changes are gathered and drawn together on the main thread: a burst of menu changes (a
  // submenu emptied and filled again) reaches the tray host once, as its final state.
  void apply(const std::string& id, const std::optional<TrayState>& state,
             const std::optional<Image>& icon) override {
    bool known;
    {
      std::lock_guard lock(mutex_);
      known = live_.contains(id);
    }
    if (state && !known && !tray_host_present()) {
      if (!logged_missing_.exchange(true))
        util::logger("tray")->info("tray: no tray host; the tray icon is hidden");
      return;
    }
    if (!app_) return;
    std::lock_guard lock(mutex_);
    if (state)
      live_.insert(id);
    else
      live_.erase(id);
    pending_[id] = Pending{state, icon};
    if (posted_) return;
    posted_ = app_->run_on_main_thread([this] { flush(); });
  }

 private:
  struct Pending {
    std::optional<TrayState> state;
    std::optional<Image> icon;
  };
  struct Indicator {
    AppIndicator* indicator = nullptr;
    std::string icon_file;
    int icon_serial = 0;
    std::optional<Image> icon;         // the picture the icon file shows
    std::optional<MenuSnapshot> menu;  // what the widgets show
    std::vector<GtkWidget*> widgets;   // the menu's widgets, depth first
    std::string secondary;
  };

  void flush() {
    std::map<std::string, Pending> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(pending_);
      posted_ = false;
    }
    for (const auto& [id, p] : pending) {
      std::optional<MenuSnapshot> menu;
      if (p.state && p.state->menu) menu = app_->menus().snapshot(p.state->menu);
      draw(id, p.state, p.icon, menu);
    }
  }

  void draw(const std::string& id, const std::optional<TrayState>& state,
            const std::optional<Image>& icon, const std::optional<MenuSnapshot>& menu) {
    auto it = indicators_.find(id);
    if (!state) {
      if (it != indicators_.end()) {
        app_indicator_set_status(it->second.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(it->second.indicator);
        indicators_.erase(it);
      }
      return;
    }
    if (it == indicators_.end()) {
      const std::string name = app_->context().identifier + "-" + id;
      Indicator fresh;
      // What app_indicator_new() does, which newer versions of the library (Debian 13's)
      // mark deprecated: the category goes by its nick.
      fresh.indicator = APP_INDICATOR(g_object_new(
          APP_INDICATOR_TYPE, "id", name.c_str(), "category", "ApplicationStatus", "icon-name",
          "audio-input-microphone", nullptr));
      it = indicators_.emplace(id, std::move(fresh)).first;
    }
    Indicator& ind = it->second;
    AppIndicator* indicator = ind.indicator;
    const bool new_picture =
        icon && (!ind.icon || ind.icon->width != icon->width || ind.icon->rgba != icon->rgba);
    if (new_picture && !state->temp_dir.empty()) {
      // The tray host reads icons from files; each new picture gets a new name so hosts that
      // cache by name show it.
      std::error_code ec;
      std::filesystem::create_directories(state->temp_dir, ec);
      auto png = encode_png(*icon);
      const std::string stem = fmt::format("{}-{}", id, ++ind.icon_serial);
      const auto file = state->temp_dir / (stem + ".png");
      if (!ec && png && util::write_atomic(file, *png)) {
        app_indicator_set_icon_theme_path(indicator, state->temp_dir.c_str());
        app_indicator_set_icon_full(indicator, stem.c_str(), state->title.c_str());
        if (!ind.icon_file.empty() && ind.icon_file != file.string())
          std::filesystem::remove(ind.icon_file, ec);
        ind.icon_file = file.string();
        ind.icon = icon;
      }
    }
    app_indicator_set_title(indicator,
                            (state->title.empty() ? state->tooltip : state->title).c_str());
    const MenuSnapshot shown = menu.value_or(MenuSnapshot{});
    bool rebuilt = false;
    if (ind.menu && same_shape(*ind.menu, shown)) {
      std::size_t at = 0;
      g_redrawing = true;
      update_widgets(*ind.menu, shown, ind.widgets, at);
      g_redrawing = false;
    } else {
      ind.widgets.clear();
      GtkWidget* gtk_menu = gtk_menu_new();
      fill_menu(gtk_menu, shown, &app_->menus(), &ind.widgets);
      gtk_widget_show_all(gtk_menu);
      app_indicator_set_menu(indicator, GTK_MENU(gtk_menu));
      rebuilt = true;
    }
    ind.menu = shown;
    // The secondary activation (a middle click on the icon) chooses this item of the menu.
    if (rebuilt || ind.secondary != state->secondary_activate) {
      ind.secondary = state->secondary_activate;
      app_indicator_set_secondary_activate_target(
          indicator, ind.secondary.empty() ? nullptr : widget_of(ind.widgets, ind.secondary));
    }
    app_indicator_set_status(
        indicator, state->visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

  std::map<std::string, Indicator> indicators_;  // main thread only
  std::atomic<bool> logged_missing_{false};
  std::mutex mutex_;
  std::set<std::string> live_;  // ids with an indicator made or about to be made
  std::map<std::string, Pending> pending_;
  bool posted_ = false;
};

}  // namespace

std::shared_ptr<Tray> make_tray() { return std::make_shared<IndicatorTray>(); }

// Shared with the window menu bars of the GTK shell.
GtkWidget* build_gtk_menu(const MenuSnapshot& snapshot, MenuSet& set, bool bar) {
  GtkWidget* menu = bar ? gtk_menu_bar_new() : gtk_menu_new();
  fill_menu(menu, snapshot, &set);
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace quill::shell
