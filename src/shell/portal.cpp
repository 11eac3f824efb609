/*
 * Carries calls to the desktop portals over D-Bus and brings their answers back to the thread that
 * asked. A Thread opens its bus connection, registers on it and then runs posted work in a GLib
 * loop; a request has to start inside that loop, because GLib delivers signals and replies to the
 * context that was the thread's default when they were asked for. Each request is tracked by a
 * Pending that its signal handler and its call's reply both hold, and whichever settles it first
 * runs `done`. Sessions are closed separately, by their handle.
 */
#include "shell/portal.h"

#include <atomic>

#include <fmt/format.h>
#include <gio/gio.h>

#include "util/log.h"

namespace quill::shell::portal {

namespace {

auto portal_log() { return util::logger("portal"); }

// The path the portal gives a request made with `token` by this connection.
std::string request_path(GDBusConnection* bus, std::string_view token) {
  // The unique name exists because own_session_bus connects as a message bus client. For the name
  // ":1.42" and the token "quill_bind_7" the path ends in "/request/1_42/quill_bind_7".
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (auto& c : sender)
    if (c == '.') c = '_';
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// G_SOURCE_REMOVE makes the function run once; GLib then calls free_boxed, which also frees a
// function whose source is destroyed before it ran.
gboolean run_boxed(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

namespace {

// A connection of this thread's own to the session bus: GLib's shared one may have made a portal
// call already (GTK's portals), and the registry takes an id only before any.
GDBusConnection* own_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address)
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  g_free(address);
  // Both failures end here: without an address the connect is skipped, and `error` still holds the
  // lookup's reason.
  if (!bus) {
    portal_log()->info("portal: no session bus ({})", error ? error->message : "unknown");
    g_clear_error(&error);
  }
  return bus;
}

}  // namespace

Thread::Thread(std::string name, std::string app_id) : app_id_(std::move(app_id)) {
  // Made before the thread starts, so post and stop can use them as soon as the constructor
  // returns. If no thread could be started, posted work stays queued and is freed unrun with the
  // context.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  auto started = util::spawn_thread(std::move(name), 0, [this] {
    // Has to come before the connection is made and used: otherwise signals and call replies would
    // go to the global default context, which is not the one this loop runs.
    g_main_context_push_thread_default(context_);
    bus_ = own_session_bus();
    // An empty id skips the registration. The call can block for up to ten seconds, and posted
    // work waits behind it.
    if (bus_ && !app_id_.empty()) register_app(bus_, app_id_);
    g_main_loop_run(loop_);
    if (at_end) util::catch_and_log("portal: ending failed", [&] { at_end(bus_); });
    // Work still queued on this context runs before the bus closes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // Calls sent without waiting, such as close_session from at_end, may still be in the
    // connection's write queue, so it is flushed before the close.
    if (bus_) {
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
  });
  if (started)
    thread_ = std::move(*started);
  else
    portal_log()->warn("portal: no thread: {}", started.error());
}

Thread::~Thread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void Thread::stop() {
  // Not joinable means the thread never started or was stopped before. The caller must be on
  // another thread, as the join below waits for the loop's thread.
  if (!thread_.joinable()) return;
  GMainLoop* loop = loop_;
  // Queued behind what is already posted, and taken even before the loop first runs.
  post([loop] { g_main_loop_quit(loop); });
  thread_.join();
}

void Thread::post(std::function<void()> fn) {
  // From another thread this queues the function; on the loop's own thread GLib runs it at once,
  // before post returns, ahead of what is already queued.
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_boxed,
                             new std::function<void()>(std::move(fn)), free_boxed);
}

bool register_app(GDBusConnection* bus, const std::string& app_id) {
  if (!bus) return false;
  GError* error = nullptr;
  // Stays empty: the method's signature wants an options dictionary even when there are none.
  // g_variant_new ends the builder, and the call consumes the floating tuple.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GVariant* reply =
      g_dbus_connection_call_sync(bus, NAME, PATH, "org.freedesktop.host.portal.Registry",
                                  "Register", g_variant_new("(sa{sv})", app_id.c_str(), &options),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    portal_log()->info("portal: registered as {}", app_id);
    return true;
  }
  // These three errors come from a portal that answered but lacks the registry; the two below mean
  // nobody owns the portal's name on the bus. Anything else, a timeout for instance, is logged as
  // a warning.
  const bool no_registry = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
  const bool no_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  if (no_portal) {
    // The interfaces' own checks say so.
  } else if (no_registry) {
    // Each portal thread asks; the answer is the portal's, so it is said once.
    static std::atomic<bool> said{false};
    // The exchange sets the flag and reads its old value in one step, so of two portal threads
    // arriving together just one logs.
    if (!said.exchange(true))
      portal_log()->info(
          "portal: the portal has no host registry (xdg-desktop-portal before 1.19), so it knows "
          "Quill by no application id; going on without");
  } else {
    portal_log()->warn("portal: could not register as {}: {}", app_id,
                       error ? error->message : "no answer");
  }
  g_clear_error(&error);
  return false;
}

std::optional<std::uint32_t> version(GDBusConnection* bus, const char* interface) {
  if (!bus) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, NAME, PATH, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", interface, "version"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                                10000, nullptr, &error);
  if (!reply) {
    portal_log()->info("portal: no {} ({})", interface, error ? error->message : "unknown");
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::uint32_t> out;
  // A value of another type is not read and gives none, the same as a missing interface.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::string token(std::string_view what) {
  // One counter serves all kinds and threads: "create", "session" and "bind" asked for in turn
  // from the start give quill_create_1, quill_session_2 and quill_bind_3. `what` becomes part of
  // an object path, so it may hold just ASCII letters, digits and underscores.
  static std::atomic<unsigned> counter{0};
  return fmt::format("quill_{}_{}", what, ++counter);
}

namespace {

// Touched on the loop's thread alone, hence no lock. The bus is borrowed and must outlive the
// request.
struct Pending {
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  Done done;
  std::string method;
  bool answered = false;
};

void answer(Pending* p, std::uint32_t code, GVariant* results) {
  // A Response can arrive and the call still fail afterwards, for example by timing out; the
  // second outcome is dropped here.
  if (p->answered) return;
  p->answered = true;
  g_dbus_connection_signal_unsubscribe(p->bus, p->subscription);
  // Moved out so that what `done` captured is freed on return, even while the other callback still
  // holds the Pending.
  auto done = std::move(p->done);
  done(code, results);
}

}  // namespace

void request(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
             const std::string& handle_token, Done done) {
  if (!bus) {
    // Sinking the floating reference and dropping it frees the arguments no call will consume.
    // `done` then runs before request returns, not later from the loop.
    g_variant_unref(g_variant_ref_sink(args));
    return done(2, nullptr);
  }
  // Worked out ahead of the call, so `args` must carry this same token as its handle_token; with
  // another one the Response would come on a path nobody listens to.
  const std::string path = request_path(bus, handle_token);
  // Shared by the signal and the call's reply; freed when both are done with it.
  auto* pending = new std::shared_ptr<Pending>(std::make_shared<Pending>());
  (**pending).bus = bus;
  (**pending).done = std::move(done);
  (**pending).method = method;
  // Subscribed before the call: the answer can come before the call's own reply.
  (**pending).subscription = g_dbus_connection_signal_subscribe(
      bus, NAME, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        // A copy, not a reference: answer unsubscribes, which releases the handler's own pointer,
        // and the Pending has to last until answer returns.
        auto p = *static_cast<std::shared_ptr<Pending>*>(data);
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &code, &results);
        answer(p.get(), code, results);
        if (results) g_variant_unref(results);
      },
      new std::shared_ptr<Pending>(*pending),
      [](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
  // The default timeout (-1) covers the reply that hands back the request's path, not the user's
  // decision, which comes by the signal and may take longer.
  g_dbus_connection_call(
      bus, NAME, PATH, interface, method, args, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* slot = static_cast<std::shared_ptr<Pending>*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        // Success means the request exists, not that it was granted: the signal's copy keeps the
        // Pending alive until the Response.
        if (reply) {
          g_variant_unref(reply);
        } else {
          portal_log()->warn("portal: {} failed: {}", (**slot).method,
                             error ? error->message : "no answer");
          g_clear_error(&error);
          answer(slot->get(), 2, nullptr);
        }
        delete slot;
      },
      pending);
}

void close_session(GDBusConnection* bus, const std::string& handle) {
  // An empty handle stands for no session, so callers can close without checking first.
  if (!bus || handle.empty()) return;
  g_dbus_connection_call(bus, NAME, handle.c_str(), "org.freedesktop.portal.Session", "Close",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace quill::shell::portal
