/*
 * Plays both sides a tray icon talks to over D-Bus: the watcher it registers with and the panel
 * that reads and clicks its menu. The watcher answers from its own thread and main loop, puts
 * registrations into a list under a mutex and wakes tests that wait for the first one. An item
 * from that list is handed to the client, which asks it for its menu path and then makes blocking
 * calls on it. Each side opens its own connection, and failures come back as text.
 */
#include "support/status_notifier.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include <gio/gio.h>

namespace quill::test {

namespace {

// GDBus checks incoming calls against this description, so call() may unpack its argument without
// checking the type. The properties are read-only, hence no setter in the vtable.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// How long a call to the program's tray item may take: a busy program answers late, and what a
// test waits for is the state the call leads to, not the answer's speed.
constexpr int ITEM_CALL_MS = 60000;

// Frees the error, so callers must not touch it afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Opens a new connection each time rather than the one g_bus_get_sync shares across the process,
// so its owner may close it without cutting off others. The caller owns the reference; on null,
// `why` holds the reason.
GDBusConnection* own_session_connection(std::string* why) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    *why = "no session bus";
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) *why = take_error(error);
  return bus;
}

}  // namespace

// State shared between the tests and the serving thread; the mutex covers items, error and ready.
// It must outlive that thread, since run() and the D-Bus callbacks hold a plain pointer to it.
struct StatusNotifierWatcher::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<NotifierItem> items;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  std::string error;
  bool ready = false;

  static void call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      NotifierItem item;
      // A program may register by object path or by bus name. The path "/tray/1" from sender
      // ":1.42" is stored as {":1.42", "/tray/1"}, while the name "org.app.Tray" gets the path
      // "/StatusNotifierItem".
      if (service && service[0] == '/') {
        item = {sender ? sender : "", service};
      } else {
        item = {service ? service : "", "/StatusNotifierItem"};
      }
      {
        std::lock_guard lock(self->mutex);
        self->items.push_back(item);
      }
      self->cv.notify_all();
      // Name and path are joined without a separator, as in ":1.42/tray/1"; get() lists the items
      // in the same form.
      const std::string full = item.service + item.path;
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", full.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items)
      g_variant_builder_add(&b, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&b);
  }

  void run() {
    // GDBus delivers calls on an exported object to the thread-default context of the thread that
    // registered it, so this must come before the registration, or the loop below would not
    // receive them.
    g_main_context_push_thread_default(context);
    // Hands the outcome to start(), an empty text meaning success. Every return before the loop
    // has to go through here, or start() would wait for ever.
    auto finish = [&](std::string why) {
      {
        std::lock_guard lock(mutex);
        error = std::move(why);
        ready = true;
      }
      cv.notify_all();
    };
    std::string why;
    bus = own_session_connection(&why);
    if (!bus) return finish(why);
    GError* err = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &err);
    if (!info) return finish(take_error(err));
    static const GDBusInterfaceVTable vtable = {call, get, nullptr, {}};
    guint reg = g_dbus_connection_register_object(
        bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, &err);
    g_dbus_node_info_unref(info);
    if (!reg) return finish(take_error(err));
    // The name is requested after the object is exported, so a program that sees the name appear
    // finds the object already there.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) return finish(take_error(err));
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code != 1) return finish("the watcher's name is taken");
    // start() may return from here on, before the loop runs; calls that arrive in between stay
    // queued in the context.
    finish("");
    g_main_loop_run(loop);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
  }
};

StatusNotifierWatcher::StatusNotifierWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<StatusNotifierWatcher>, std::string> StatusNotifierWatcher::start() {
  auto impl = std::make_unique<Impl>();
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  std::string error;
  {
    std::unique_lock lock(raw->mutex);
    raw->cv.wait(lock, [&] { return raw->ready; });
    error = raw->error;
  }
  // The object is built before the error is looked at, so that a failed start also goes through
  // the destructor, which joins the thread; destroying a joinable std::thread would end the
  // program.
  std::unique_ptr<StatusNotifierWatcher> w(new StatusNotifierWatcher(std::move(impl)));
  if (!error.empty()) return std::unexpected(error);
  return w;
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (!impl_) return;
  // The quit is queued in the context and runs inside the loop. Called directly, it could come
  // before g_main_loop_run, which would then start and not stop. If the thread already ended on an
  // error, the quit stays unrun and the join returns at once.
  g_main_context_invoke(
      impl_->context,
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<NotifierItem> StatusNotifierWatcher::items() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items;
}

// Returns at once when an item registered before the call. Nothing is taken off the list, so a
// second call gives the same item.
std::optional<NotifierItem> StatusNotifierWatcher::wait_item(
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->items.empty(); }))
    return std::nullopt;
  return impl_->items.front();
}

// ---- the panel's side ------------------------------------------------------------------------

const MenuEntry* MenuEntry::find(const std::string& wanted) const {
  // A child is tested before its own children, and the entry find() is called on is not compared.
  // The result points into this tree and is valid only while the tree stands unchanged.
  for (const auto& c : children) {
    if (c.label == wanted) return &c;
    if (auto* f = c.find(wanted)) return f;
  }
  return nullptr;
}

namespace {

// Turns one DBusMenu node (id, properties, children) into a MenuEntry, calling itself for each
// child. A property that is absent or of another type leaves the field's default: a "toggle-state"
// sent as a string keeps -1.
MenuEntry read_entry(GVariant* v) {
  MenuEntry e;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &id, &props, &children);
  e.id = id;
  GVariantIter it;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&it, props);
  // The key is borrowed from the dictionary, but each value is a new reference, released at the
  // end of the round.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      e.label = g_variant_get_string(value, nullptr);
    else if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      e.type = g_variant_get_string(value, nullptr);
    else if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      e.enabled = g_variant_get_boolean(value);
    else if (k == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      e.visible = g_variant_get_boolean(value);
    else if (k == "toggle-type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      e.toggle_type = g_variant_get_string(value, nullptr);
    else if (k == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
      e.toggle_state = g_variant_get_int32(value);
    g_variant_unref(value);
  }
  g_variant_unref(props);
  GVariantIter kids;
  g_variant_iter_init(&kids, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&kids, "v", &child)) {
    e.children.push_back(read_entry(child));
    g_variant_unref(child);
  }
  g_variant_unref(children);
  return e;
}

}  // namespace

std::expected<std::unique_ptr<TrayClient>, std::string> TrayClient::connect(NotifierItem item) {
  std::string why;
  GDBusConnection* bus = own_session_connection(&why);
  if (!bus) return std::unexpected(why);
  std::unique_ptr<TrayClient> c(new TrayClient());
  // item_ and bus_ must be set before property(), which uses both. From here on a failure closes
  // the connection through the destructor.
  c->item_ = std::move(item);
  c->bus_ = bus;
  auto menu = c->property("Menu");
  if (!menu) return std::unexpected(menu.error());
  c->menu_path_ = *menu;
  return c;
}

TrayClient::~TrayClient() {
  if (!bus_) return;
  auto* bus = static_cast<GDBusConnection*>(bus_);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

std::expected<std::string, std::string> TrayClient::property(const std::string& name) const {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      static_cast<GDBusConnection*>(bus_), item_.service.c_str(), item_.path.c_str(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, ITEM_CALL_MS, nullptr, &err);
  if (!reply) return std::unexpected(take_error(err));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out;
  // Strings and object paths are given bare, so connect() can use the "Menu" path as it is. Other
  // types are printed without type annotations: a boolean gives "true" or "false".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  else {
    gchar* text = g_variant_print(value, FALSE);
    out = text;
    g_free(text);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::expected<MenuEntry, std::string> TrayClient::layout() const {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      static_cast<GDBusConnection*>(bus_), item_.service.c_str(), menu_path_.c_str(),
      "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, ITEM_CALL_MS, nullptr, &err);
  if (!reply) return std::unexpected(take_error(err));
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  MenuEntry out = read_entry(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

std::expected<void, std::string> TrayClient::click(int id) const {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      static_cast<GDBusConnection*>(bus_), item_.service.c_str(), menu_path_.c_str(),
      "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, ITEM_CALL_MS, nullptr, &err);
  if (!reply) {
    // An entry that ends the program (Quit) may end it before its answer leaves: the bus then
    // reports that the recipient went away without replying, after it took the click.
    gchar* remote = err ? g_dbus_error_get_remote_error(err) : nullptr;
    // Both checks are needed, as NoReply alone does not show that the program has gone. An error
    // raised on this side, such as the call's own timeout, has no remote name and is returned as a
    // failure.
    const bool gone = remote && std::string_view(remote) == "org.freedesktop.DBus.Error.NoReply" &&
                      std::string_view(err->message).find("disconnected") != std::string_view::npos;
    g_free(remote);
    if (gone) {
      g_error_free(err);
      return {};
    }
    return std::unexpected(take_error(err));
  }
  g_variant_unref(reply);
  return {};
}

// Goes to the item's own object, not to the menu object that click() uses.
std::expected<void, std::string> TrayClient::secondary_activate() const {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      static_cast<GDBusConnection*>(bus_), item_.service.c_str(), item_.path.c_str(),
      "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr,
      G_DBUS_CALL_FLAGS_NONE, ITEM_CALL_MS, nullptr, &err);
  if (!reply) return std::unexpected(take_error(err));
  g_variant_unref(reply);
  return {};
}

}  // namespace quill::test
