// The desktop's shortcut portal, spoken to on a thread of its own with its own GLib main
// context, so the portal's answers (which can wait for the user at a consent dialog) never hold
// up GTK's loop or the caller.
#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>

#include "shell/desktop_shortcuts.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::shell {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SHORTCUTS_IFACE = "org.freedesktop.portal.GlobalShortcuts";

auto portal_log() { return util::logger("shortcuts"); }

// The path the portal gives a request made with `token` by this connection.
std::string request_path(GDBusConnection* conn, std::string_view token) {
  std::string sender = g_dbus_connection_get_unique_name(conn);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (auto& c : sender)
    if (c == '.') c = '_';
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

}  // namespace

struct PortalShortcuts::Impl {
  Delivery delivery;
  Ready on_ready;
  Triggers on_triggers;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  util::Thread thread;
  std::string session;  // the portal session's handle, "" while none
  std::vector<Binding> wanted;
  bool available = false;
  bool binding = false;     // a create-and-bind is under way
  bool bind_again = false;  // the set changed meanwhile
  unsigned counter = 0;
  std::vector<guint> subscriptions;

  // Runs `fn` on the portal thread.
  void post(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::string token(std::string_view what) { return fmt::format("quill_{}_{}", what, ++counter); }

  // Calls a portal method that answers through a Request's Response signal; `done` gets the
  // response code (0 granted, 1 cancelled by the user, 2 other) and the results.
  void request(const char* method, GVariant* args, const std::string& handle_token,
               std::function<void(guint32, GVariant*)> done) {
    const std::string path = request_path(conn, handle_token);
    struct Pending {
      Impl* self;
      guint id = 0;
      std::function<void(guint32, GVariant*)> done;
    };
    auto* pending = new Pending{this, 0, std::move(done)};
    pending->id = g_dbus_connection_signal_subscribe(
        conn, PORTAL_NAME, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          guint32 code = 2;
          GVariant* results = nullptr;
          g_variant_get(params, "(u@a{sv})", &code, &results);
          g_dbus_connection_signal_unsubscribe(c, p->id);
          auto done = std::move(p->done);
          delete p;
          done(code, results);
          if (results) g_variant_unref(results);
        },
        pending, nullptr);
    struct Call {
      Pending* pending;
      GDBusConnection* conn;
      std::string method;
    };
    g_dbus_connection_call(
        conn, PORTAL_NAME, PORTAL_PATH, SHORTCUTS_IFACE, method, args, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
          if (reply) {
            g_variant_unref(reply);
          } else {
            portal_log()->warn("shortcuts: the portal's {} failed: {}", call->method,
                               error ? error->message : "no answer");
            g_clear_error(&error);
            // No Response will come: answer as a failure.
            auto* p = call->pending;
            g_dbus_connection_signal_unsubscribe(call->conn, p->id);
            auto done = std::move(p->done);
            delete p;
            done(2, nullptr);
          }
          delete call;
        },
        new Call{pending, conn, method});
  }

  void start() {
    GError* error = nullptr;
    conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!conn) {
      portal_log()->info("shortcuts: no session bus for the portal ({})",
                         error ? error->message : "unknown");
      g_clear_error(&error);
      return on_ready(false);
    }
    // The interface is there only when a back end of this desktop implements it.
    GVariant* version = g_dbus_connection_call_sync(
        conn, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", SHORTCUTS_IFACE, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!version) {
      portal_log()->info("shortcuts: no shortcut portal on this desktop ({})",
                         error ? error->message : "unknown");
      g_clear_error(&error);
      return on_ready(false);
    }
    g_variant_unref(version);
    for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"}) {
      subscriptions.push_back(g_dbus_connection_signal_subscribe(
          conn, PORTAL_NAME, SHORTCUTS_IFACE, member, PORTAL_PATH, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
             GVariant* params,
             gpointer data) { static_cast<Impl*>(data)->on_signal(signal, params); },
          this, nullptr));
    }
    available = true;
    on_ready(true);
  }

  void on_signal(std::string_view signal, GVariant* params) {
    const gchar* handle = nullptr;
    if (signal == "ShortcutsChanged") {
      GVariant* shortcuts = nullptr;
      g_variant_get(params, "(&o@a(sa{sv}))", &handle, &shortcuts);
      if (session == handle) report_triggers(shortcuts);
      g_variant_unref(shortcuts);
      return;
    }
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &handle, &id, &timestamp, &options);
    g_variant_unref(options);
    if (session != handle) return;
    delivery(id, signal == "Activated" ? ShortcutState::pressed : ShortcutState::released);
  }

  void report_triggers(GVariant* shortcuts) {
    std::vector<std::pair<std::string, std::string>> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      const gchar* trigger = nullptr;
      std::string accelerator;
      for (const auto& b : wanted)
        if (b.name == id) accelerator = b.accelerator;
      if (!accelerator.empty() && g_variant_lookup(props, "trigger_description", "&s", &trigger))
        out.emplace_back(accelerator, trigger);
      g_variant_unref(props);
    }
    on_triggers(std::move(out));
  }

  void bind(std::vector<Binding> bindings) {
    wanted = std::move(bindings);
    if (!available) return;
    if (binding) {
      bind_again = true;
      return;
    }
    binding = true;
    bind_again = false;
    // A new set is a new session: the desktop asks the user about it once.
    if (!session.empty()) {
      g_dbus_connection_call(conn, PORTAL_NAME, session.c_str(), "org.freedesktop.portal.Session",
                             "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                             nullptr, nullptr);
      session.clear();
    }
    if (wanted.empty()) {
      binding = false;
      return;
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string handle_token = token("create");
    g_variant_builder_add(&opts, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                          g_variant_new_string(token("session").c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &opts), handle_token,
            [this](guint32 code, GVariant* results) {
              const gchar* handle = nullptr;
              if (code != 0 || !results ||
                  !g_variant_lookup(results, "session_handle", "&s", &handle)) {
                portal_log()->warn("shortcuts: the portal gave no session (response {})", code);
                return finish_bind();
              }
              session = handle;
              bind_shortcuts();
            });
  }

  void bind_shortcuts() {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& b : wanted) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      const std::string description = "Quill: " + shortcut_display(b.accelerator);
      g_variant_builder_add(&props, "{sv}", "description",
                            g_variant_new_string(description.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                            g_variant_new_string(portal_trigger(b.keys).c_str()));
      g_variant_builder_add(&list, "(sa{sv})", b.name.c_str(), &props);
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string handle_token = token("bind");
    g_variant_builder_add(&opts, "{sv}", "handle_token",
                          g_variant_new_string(handle_token.c_str()));
    request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &opts),
            handle_token, [this](guint32 code, GVariant* results) {
              if (code != 0) {
                portal_log()->info(
                    "shortcuts: the desktop did not bind Quill's shortcuts (response {}); they "
                    "work only in X11 windows",
                    code);
              } else {
                GVariant* shortcuts = results ? g_variant_lookup_value(results, "shortcuts",
                                                                       G_VARIANT_TYPE("a(sa{sv})"))
                                              : nullptr;
                portal_log()->info("shortcuts: the desktop bound {} of Quill's shortcuts",
                                   shortcuts ? g_variant_n_children(shortcuts) : 0);
                if (shortcuts) {
                  report_triggers(shortcuts);
                  g_variant_unref(shortcuts);
                }
              }
              finish_bind();
            });
  }

  void finish_bind() {
    binding = false;
    if (bind_again) bind(std::move(wanted));
  }
};

PortalShortcuts::PortalShortcuts(Delivery delivery, Ready on_ready, Triggers on_triggers)
    : impl_(std::make_unique<Impl>()) {
  impl_->delivery = std::move(delivery);
  impl_->on_ready = std::move(on_ready);
  impl_->on_triggers = std::move(on_triggers);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  Impl* impl = impl_.get();
  auto thread = util::spawn_thread("quill-portal-keys", 0, [impl] {
    g_main_context_push_thread_default(impl->context);
    impl->start();
    g_main_loop_run(impl->loop);
    for (guint id : impl->subscriptions) g_dbus_connection_signal_unsubscribe(impl->conn, id);
    if (impl->conn && !impl->session.empty())
      g_dbus_connection_call_sync(impl->conn, PORTAL_NAME, impl->session.c_str(),
                                  "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // Callbacks still queued on this context are dropped with it.
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
  if (thread) {
    impl_->thread = std::move(*thread);
  } else {
    portal_log()->warn("shortcuts: no thread for the portal: {}", thread.error());
  }
}

PortalShortcuts::~PortalShortcuts() {
  // Queued behind what is already posted, and taken even before the loop first runs.
  GMainLoop* loop = impl_->loop;
  impl_->post([loop] { g_main_loop_quit(loop); });
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->conn) g_object_unref(impl_->conn);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void PortalShortcuts::bind(const std::vector<Binding>& bindings) {
  Impl* impl = impl_.get();
  impl->post([impl, bindings] { impl->bind(bindings); });
}

}  // namespace quill::shell
