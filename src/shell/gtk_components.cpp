// The components that need GTK: native message boxes and the tray (AppIndicator).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/components.h"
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

class IndicatorTray : public Tray {
 public:
  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
  }

  std::expected<void, std::string> show(std::string title, TrayMenu menu,
                                        std::function<void(std::string_view)> on_item) override {
    if (!tray_host_present()) {
      if (!logged_missing_.exchange(true)) {
        util::logger("tray")->info("tray: no tray host; the tray icon is hidden");
      }
      visible_ = false;
      return {};
    }
    if (!app_) return std::unexpected("the tray is not set up");
    app_->run_on_main_thread(
        [this, title = std::move(title), menu = std::move(menu),
         on_item = std::move(on_item)]() mutable { build(title, menu, std::move(on_item)); });
    visible_ = true;
    return {};
  }

  void set_visible(bool visible) override {
    if (!indicator_ || !app_) return;
    visible_ = visible;
    app_->run_on_main_thread([this, visible] {
      app_indicator_set_status(
          indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    });
  }

  bool visible() const override { return visible_; }

 private:
  void build(const std::string& title, const TrayMenu& menu,
             std::function<void(std::string_view)> on_item) {
    on_item_ = std::move(on_item);
    if (!indicator_) {
      indicator_ = app_indicator_new("com.larkwell.quill", "audio-input-microphone",
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    app_indicator_set_title(indicator_, title.c_str());
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const auto& item : menu.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), "quill-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* tray = static_cast<IndicatorTray*>(self);
                         const char* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quill-id"));
                         if (tray->on_item_ && id) tray->on_item_(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
    }
    gtk_widget_show_all(gtk_menu);
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  AppIndicator* indicator_ = nullptr;
  std::function<void(std::string_view)> on_item_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> logged_missing_{false};
};

}  // namespace

std::shared_ptr<Tray> make_tray() { return std::make_shared<IndicatorTray>(); }

}  // namespace quill::shell
