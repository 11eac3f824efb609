// The components that need GTK: native message boxes and the tray (AppIndicator).
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/components.h"
#include "shell/image.h"
#include "util/files.h"
#include "util/log.h"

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
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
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

bool tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool present = false;
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return present;
}

namespace {

// Builds GTK menu widgets from a menu snapshot; an item's activation goes to the app's menus.
void fill_menu(GtkWidget* menu, const MenuSnapshot& snapshot, MenuSet* set);

GtkWidget* menu_widget(const MenuSnapshot& item, MenuSet* set) {
  GtkWidget* widget = nullptr;
  switch (item.kind) {
    case MenuKind::separator:
      return gtk_separator_menu_item_new();
    case MenuKind::check:
      widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      // Set before the handler is connected: drawing the check is no choice of the user's.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      break;
    case MenuKind::submenu:
    case MenuKind::menu: {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      fill_menu(sub, item, set);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      break;
    }
    default:
      widget = gtk_menu_item_new_with_label(item.text.c_str());
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  if (item.kind != MenuKind::submenu && item.kind != MenuKind::menu) {
    g_object_set_data_full(G_OBJECT(widget), "quill-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quill-id"));
                       if (id) static_cast<MenuSet*>(data)->activate(id);
                     }),
                     set);
  }
  return widget;
}

void fill_menu(GtkWidget* menu, const MenuSnapshot& snapshot, MenuSet* set) {
  for (const auto& child : snapshot.children)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_widget(child, set));
}

class IndicatorTray : public Tray {
 public:
  ~IndicatorTray() override {
    for (auto& [id, entry] : indicators_)
      if (entry.indicator) g_object_unref(entry.indicator);
  }

 protected:
  void apply(const std::string& id, const std::optional<TrayState>& state,
             const std::optional<Image>& icon) override {
    if (!tray_host_present()) {
      if (!logged_missing_.exchange(true))
        util::logger("tray")->info("tray: no tray host; the tray icon is hidden");
      return;
    }
    if (!app_) return;
    std::optional<MenuSnapshot> menu;
    if (state && state->menu) menu = app_->menus().snapshot(state->menu);
    app_->run_on_main_thread(
        [this, id, state, icon, menu = std::move(menu)] { draw(id, state, icon, menu); });
  }

 private:
  struct Indicator {
    AppIndicator* indicator = nullptr;
    std::string icon_file;
    int icon_serial = 0;
  };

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
      fresh.indicator = app_indicator_new(name.c_str(), "audio-input-microphone",
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      it = indicators_.emplace(id, fresh).first;
    }
    AppIndicator* indicator = it->second.indicator;
    if (icon && !state->temp_dir.empty()) {
      // The tray host reads icons from files; each new picture gets a new name so hosts that
      // cache by name show it.
      std::error_code ec;
      std::filesystem::create_directories(state->temp_dir, ec);
      auto png = encode_png(*icon);
      const std::string stem = fmt::format("{}-{}", id, ++it->second.icon_serial);
      const auto file = state->temp_dir / (stem + ".png");
      if (!ec && png && util::write_atomic(file, *png)) {
        app_indicator_set_icon_theme_path(indicator, state->temp_dir.c_str());
        app_indicator_set_icon_full(indicator, stem.c_str(), state->title.c_str());
        if (!it->second.icon_file.empty() && it->second.icon_file != file.string())
          std::filesystem::remove(it->second.icon_file, ec);
        it->second.icon_file = file.string();
      }
    }
    app_indicator_set_title(indicator,
                            (state->title.empty() ? state->tooltip : state->title).c_str());
    GtkWidget* gtk_menu = gtk_menu_new();
    if (menu) fill_menu(gtk_menu, *menu, &app_->menus());
    gtk_widget_show_all(gtk_menu);
    app_indicator_set_menu(indicator, GTK_MENU(gtk_menu));
    app_indicator_set_status(
        indicator, state->visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

  std::map<std::string, Indicator> indicators_;  // main thread only
  std::atomic<bool> logged_missing_{false};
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
