/*
 * Talks to the accessibility bus over GDBus to find the focused object and to read or change its
 * text, selection and caret. Client::get hands out one shared connection and makes a new one when
 * it has closed. A tracker thread with its own main loop listens for focus events and stores the
 * last focused object, which focused() checks before it falls back to a search of the
 * application's tree. Queries pass through call() or, in a batch, call_all(); both treat objects
 * of this process specially on the main thread.
 */
#include "platform/native/linux/atspi_client.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <unistd.h>

#include "platform/native/linux/x11_session.h"

namespace quill::native::atspi {

// Gives on_state_changed, a plain function with the signature GDBus wants, a way to
// Client::on_focus_event.
struct ClientAccess {
  static void focus_event(Client& c, const char* sender, const char* path, int gained) {
    c.on_focus_event(sender, path, gained);
  }
};

namespace {

constexpr const char* ACCESSIBLE = "org.a11y.atspi.Accessible";
constexpr const char* TEXT = "org.a11y.atspi.Text";
constexpr const char* REGISTRY_BUS = "org.a11y.atspi.Registry";
// A search for the focused object gives up after this many objects.
constexpr int SEARCH_LIMIT = 400;

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// These three errors mean that the object or the application behind the bus name no longer exists.
// Anything else, a time-out included, is a plain failure.
Fail fail_of(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return Fail::gone;
  return Fail::failed;
}

// The accessibility bus: AT_SPI_BUS_ADDRESS, the root window's AT_SPI_BUS, or the session
// bus's org.a11y.Bus.
std::string bus_address() {
  // A variable that is set but empty counts as unset, and the next source is tried.
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
  std::string address;
  x11::with_session([&](x11::Session& s) {
    if (auto prop = s.property(s.root(), "AT_SPI_BUS", "STRING")) address = *prop;
  });
  if (!address.empty()) return address;
  gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return {};
  // A private connection: the shared session bus object ends the process when it closes.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(session);
  if (!bus) return {};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply) {
    const gchar* value = nullptr;
    g_variant_get(reply, "(&s)", &value);
    // value points into the reply, so it has to be copied before the reply is released.
    if (value) address = value;
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return address;
}

void on_state_changed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                      const gchar*, GVariant* params, gpointer user_data) {
  // Any application can send this signal, so the type is checked before a child is read out of it.
  // Other layouts are ignored.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(siiva{sv})"))) return;
  gint32 detail1 = 0;
  // Child 1 is the first number after the state's name: non-zero when the object gained the focus,
  // 0 when it lost it.
  g_variant_get_child(params, 1, "i", &detail1);
  ClientAccess::focus_event(*static_cast<Client*>(user_data), sender, path, detail1);
}

// What all callers share: the one client, the earliest time of the next connection attempt, and
// the process id of each bus name already asked for.
struct Global {
  std::mutex mutex;
  std::shared_ptr<Client> client;
  std::chrono::steady_clock::time_point retry_after{};
  std::map<std::string, pid_t> pids;  // unique bus names are never reused on a bus
};

Global& global() {
  // Never deleted, so it stays usable for threads that still run while static objects are
  // destroyed.
  static Global* g = new Global;
  return *g;
}

}  // namespace

bool has_state(std::uint64_t states, int state) {
  // The range check comes first because a shift by a negative count or by 64 and more is
  // undefined.
  return state >= 0 && state < 64 && (states >> state) & 1u;
}

// Returns the live client, or null when there is no bus. The mutex stays held through connect(),
// which waits for the tracker thread, so nothing that thread does before it reports ready may take
// this mutex.
std::shared_ptr<Client> Client::get() {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  if (g.client && !g_dbus_connection_is_closed(g.client->conn_)) return g.client;
  g.client.reset();
  auto now = std::chrono::steady_clock::now();
  // After a failed attempt callers get null at once for five seconds, instead of each waiting for
  // a bus that doesn't answer.
  if (now < g.retry_after) return nullptr;
  g.client = connect();
  if (!g.client) g.retry_after = now + std::chrono::seconds(5);
  // Unique names belong to one bus connection; after a reconnect the same name could stand for
  // another process.
  g.pids.clear();
  return g.client;
}

std::shared_ptr<Client> Client::connect() {
  const std::string address = bus_address();
  if (address.empty()) return nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!conn) return nullptr;
  // When the bus goes away only this connection closes and the process lives on. The next get()
  // sees the closed connection and replaces it.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  std::shared_ptr<Client> client(new Client);
  client->conn_ = conn;
  client->start_tracker();
  return client;
}

// Starts the thread that receives focus events and returns once it has subscribed, tried to
// register and made its loop. The subscription, the loop and the clean-up all use the thread's own
// context, so events are handled there and not on the main thread.
void Client::start_tracker() {
  auto subscribed = std::make_shared<std::promise<void>>();
  auto ready = subscribed->get_future();
  auto tracker = util::spawn_thread("atspi-focus", 0, [this, subscribed] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Signals are delivered in the context that was the thread default when subscribing.
    subscription_ = g_dbus_connection_signal_subscribe(
        conn_, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused",
        G_DBUS_SIGNAL_FLAGS_NONE, on_state_changed, this, nullptr);
    // Applications send focus events only while someone has registered for them.
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, REGISTRY_BUS, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
        g_variant_new("(s@ass)", "object:state-changed:focused", g_variant_new_strv(nullptr, 0),
                      ""),
        nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
    // Any failure leads to the older form, a time-out too, so start-up can wait for two time-outs.
    // If both fail the subscription still stands.
    if (!reply) {
      // Registries before the property list took the event name alone.
      reply = g_dbus_connection_call_sync(
          conn_, REGISTRY_BUS, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
          "RegisterEvent", g_variant_new("(s)", "object:state-changed:focused"), nullptr,
          G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
    }
    if (reply) g_variant_unref(reply);
    tracker_loop_ = g_main_loop_new(context, FALSE);
    // Comes after tracker_loop_ is set: the waiting thread may read that pointer as soon as
    // start_tracker returns, and the destructor needs it to end the loop.
    subscribed->set_value();
    g_main_loop_run(tracker_loop_);
    g_dbus_connection_signal_unsubscribe(conn_, subscription_);
    // Let the unsubscription's pending dispatches finish in this context.
    while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
    g_main_loop_unref(tracker_loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  // Without the tracker the client still answers; it only hears of no focus changes.
  if (!tracker) return;
  tracker_ = std::move(*tracker);
  ready.wait();
}

Client::~Client() {
  // The order matters. The tracker thread uses conn_ and this object until it ends, so the loop is
  // stopped and the thread joined before the connection is closed and released.
  if (tracker_loop_) g_main_loop_quit(tracker_loop_);
  if (tracker_.joinable()) tracker_.join();
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
}

// Runs on the tracker thread. A loss clears the record only if it names the recorded object: when
// focus moves from A to B and the gain of B arrives before the loss of A, B stays.
void Client::on_focus_event(const char* sender, const char* path, int gained) {
  if (!sender || !path) return;
  Ref ref{sender, path};
  std::lock_guard lock(mutex_);
  if (gained)
    focus_ = std::move(ref);
  else if (focus_ == ref)
    focus_.reset();
}

std::optional<Ref> Client::tracked_focus() {
  std::lock_guard lock(mutex_);
  return focus_;
}

// Looks in the shared cache first and asks the bus otherwise. The mutex is released during the bus
// call, so two threads may both ask for one name; they store the same answer.
Result<pid_t> Client::pid_of(const std::string& bus) {
  {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    if (auto it = g.pids.find(bus); it != g.pids.end()) return it->second;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) {
    Fail f = fail_of(error);
    g_error_free(error);
    return std::unexpected(f);
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  // Only unique names such as ":1.42" are cached. A well-known name can pass to another owner, so
  // it is asked for each time.
  if (!bus.empty() && bus[0] == ':') {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    g.pids[bus] = static_cast<pid_t>(pid);
  }
  return static_cast<pid_t>(pid);
}

namespace {

// Lives on the stack of call(), which must therefore not return before on_reply has set done.
struct Pending {
  GVariant* reply = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
  p->done = true;
}

}  // namespace

// Makes one method call and waits for the answer. On success the caller owns the returned
// reference and must release it.
Result<GVariant*> Client::call(const Ref& ref, const char* interface, const char* method,
                               GVariant* params, const GVariantType* reply_type) {
  // Takes over the floating reference, so params are released exactly once on every path, and the
  // GDBus call doesn't consume them.
  if (params) g_variant_ref_sink(params);
  Variant keep(params);
  // This process's own widgets are served by GTK's bridge on the main thread. A call made on
  // the main thread must therefore keep that thread's loop running until the answer arrives.
  // An object whose process can't be told counts as this process's own.
  auto target = pid_of(ref.bus);
  const bool own = !target || *target == getpid();
  GError* error = nullptr;
  GVariant* reply = nullptr;
  // While it waits here, the default loop also dispatches other events, so code above this call
  // can be re-entered. Callers must hold no lock that such a handler may need.
  if (own && g_main_context_is_owner(g_main_context_default())) {
    Pending pending;
    g_dbus_connection_call(conn_, ref.bus.c_str(), ref.path.c_str(), interface, method, params,
                           reply_type, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, on_reply,
                           &pending);
    while (!pending.done) g_main_context_iteration(nullptr, TRUE);
    reply = pending.reply;
    error = pending.error;
  } else {
    reply = g_dbus_connection_call_sync(conn_, ref.bus.c_str(), ref.path.c_str(), interface, method,
                                        params, reply_type, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                        nullptr, &error);
  }
  if (!reply) {
    Fail f = error ? fail_of(error) : Fail::failed;
    if (error) g_error_free(error);
    return std::unexpected(f);
  }
  return reply;
}

// Reads one property and strips the variant around it. The value holds its own reference, so it
// outlives the reply, and it belongs to the caller. Its type isn't checked here; each reader has
// to do that.
Result<GVariant*> Client::property(const Ref& ref, const char* interface, const char* name) {
  auto reply = call(ref, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"));
  if (!reply) return reply;
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  g_variant_unref(*reply);
  return value;
}

Result<std::uint32_t> Client::role(const Ref& ref) {
  auto reply = call(ref, ACCESSIBLE, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  if (!reply) return std::unexpected(reply.error());
  Variant v(*reply);
  guint32 role = 0;
  g_variant_get(v.get(), "(u)", &role);
  return role;
}

Result<std::uint64_t> Client::states(const Ref& ref) {
  auto reply = call(ref, ACCESSIBLE, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
  if (!reply) return std::unexpected(reply.error());
  Variant v(*reply);
  // words points into this variant, so it has to live until the mask is built.
  Variant list(g_variant_get_child_value(v.get(), 0));
  gsize n = 0;
  const guint32* words =
      static_cast<const guint32*>(g_variant_get_fixed_array(list.get(), &n, sizeof(guint32)));
  // Joins two 32-bit words, the low one first: state 40 is bit 8 of words[1]. Words that the
  // answer lacks leave their states unset.
  std::uint64_t mask = 0;
  if (n > 0) mask |= words[0];
  if (n > 1) mask |= static_cast<std::uint64_t>(words[1]) << 32;
  return mask;
}

Result<std::string> Client::name(const Ref& ref) {
  auto value = property(ref, ACCESSIBLE, "Name");
  if (!value) return std::unexpected(value.error());
  Variant v(*value);
  // The bus checks only that some variant came back; reading another type as a string would be an
  // error in GLib.
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return std::unexpected(Fail::failed);
  return std::string(g_variant_get_string(v.get(), nullptr));
}

Result<std::vector<Ref>> Client::children(const Ref& ref) {
  auto reply = call(ref, ACCESSIBLE, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
  if (!reply) return std::unexpected(reply.error());
  Variant v(*reply);
  std::vector<Ref> out;
  // The loop's strings are borrowed from the reply, so each pair is copied into a Ref before v is
  // released.
  GVariantIter* it = nullptr;
  g_variant_get(v.get(), "(a(so))", &it);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_loop(it, "(&s&o)", &bus, &path)) out.push_back(Ref{bus, path});
  g_variant_iter_free(it);
  return out;
}

Result<Ref> Client::parent(const Ref& ref) {
  auto value = property(ref, ACCESSIBLE, "Parent");
  if (!value) return std::unexpected(value.error());
  Variant v(*value);
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(so)"))) return std::unexpected(Fail::failed);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(v.get(), "(&s&o)", &bus, &path);
  return Ref{bus, path};
}

// Needs two round trips, the length first and then the characters from 0 to it. Text added at the
// end between the two is not in the result.
Result<std::string> Client::text(const Ref& ref) {
  auto count = property(ref, TEXT, "CharacterCount");
  if (!count) return std::unexpected(count.error());
  Variant c(*count);
  if (!g_variant_is_of_type(c.get(), G_VARIANT_TYPE_INT32)) return std::unexpected(Fail::failed);
  const gint32 n = g_variant_get_int32(c.get());
  auto reply = call(ref, TEXT, "GetText", g_variant_new("(ii)", 0, n), G_VARIANT_TYPE("(s)"));
  if (!reply) return std::unexpected(reply.error());
  Variant v(*reply);
  const gchar* s = nullptr;
  g_variant_get(v.get(), "(&s)", &s);
  return std::string(s ? s : "");
}

Result<std::string> Client::text_between(const Ref& ref, std::int32_t start, std::int32_t end) {
  auto reply = call(ref, TEXT, "GetText", g_variant_new("(ii)", start, end), G_VARIANT_TYPE("(s)"));
  if (!reply) return std::unexpected(reply.error());
  Variant v(*reply);
  const gchar* s = nullptr;
  g_variant_get(v.get(), "(&s)", &s);
  return std::string(s ? s : "");
}

Result<std::int32_t> Client::caret(const Ref& ref) {
  auto value = property(ref, TEXT, "CaretOffset");
  if (!value) return std::unexpected(value.error());
  Variant v(*value);
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return std::unexpected(Fail::failed);
  return g_variant_get_int32(v.get());
}

// An error means that the object couldn't be asked; an empty optional means that it answered and
// nothing is selected. Only the first selection is read.
Result<std::optional<std::pair<std::int32_t, std::int32_t>>> Client::selection(const Ref& ref) {
  auto count = call(ref, TEXT, "GetNSelections", nullptr, G_VARIANT_TYPE("(i)"));
  if (!count) return std::unexpected(count.error());
  gint32 n = 0;
  g_variant_get(*count, "(i)", &n);
  g_variant_unref(*count);
  if (n <= 0) return std::nullopt;
  auto range = call(ref, TEXT, "GetSelection", g_variant_new("(i)", 0), G_VARIANT_TYPE("(ii)"));
  if (!range) return std::unexpected(range.error());
  gint32 start = 0, end = 0;
  g_variant_get(*range, "(ii)", &start, &end);
  g_variant_unref(*range);
  // A selection made backwards may come as (9, 4); it is returned as (4, 9). One without any
  // characters counts as none.
  if (start > end) std::swap(start, end);
  if (start == end) return std::nullopt;
  return std::make_pair(start, end);
}

// Changes the existing selection when there is one and adds one otherwise, which is why the
// current state is read first. An error means that a call failed, false that the application
// answered but refused; set_caret and grab_focus report in the same way.
Result<bool> Client::select(const Ref& ref, std::int32_t start, std::int32_t end) {
  auto current = selection(ref);
  if (!current) return std::unexpected(current.error());
  auto reply = current->has_value()
                   ? call(ref, TEXT, "SetSelection", g_variant_new("(iii)", 0, start, end),
                          G_VARIANT_TYPE("(b)"))
                   : call(ref, TEXT, "AddSelection", g_variant_new("(ii)", start, end),
                          G_VARIANT_TYPE("(b)"));
  if (!reply) return std::unexpected(reply.error());
  gboolean ok = FALSE;
  g_variant_get(*reply, "(b)", &ok);
  g_variant_unref(*reply);
  return ok != FALSE;
}

Result<bool> Client::set_caret(const Ref& ref, std::int32_t offset) {
  auto reply =
      call(ref, TEXT, "SetCaretOffset", g_variant_new("(i)", offset), G_VARIANT_TYPE("(b)"));
  if (!reply) return std::unexpected(reply.error());
  gboolean ok = FALSE;
  g_variant_get(*reply, "(b)", &ok);
  g_variant_unref(*reply);
  return ok != FALSE;
}

Result<bool> Client::grab_focus(const Ref& ref) {
  auto reply = call(ref, "org.a11y.atspi.Component", "GrabFocus", nullptr, G_VARIANT_TYPE("(b)"));
  if (!reply) return std::unexpected(reply.error());
  gboolean ok = FALSE;
  g_variant_get(*reply, "(b)", &ok);
  g_variant_unref(*reply);
  return ok != FALSE;
}

// Walks the applications under the registry's root and compares process ids. Each name not yet
// cached costs a bus call. An application whose process can't be told is passed over.
std::optional<Ref> Client::application_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto apps = children(Ref{REGISTRY_BUS, "/org/a11y/atspi/accessible/root"});
  if (!apps) return std::nullopt;
  for (const Ref& app : *apps) {
    auto p = pid_of(app.bus);
    if (p && *p == pid) return app;
  }
  return std::nullopt;
}

// Goes through the tree breadth first, so objects near the window come before deeper ones. It
// costs up to two calls per object, which SEARCH_LIMIT keeps in bounds for large trees.
std::optional<Ref> Client::search_focus(const Ref& app) {
  auto windows = children(app);
  if (!windows) return std::nullopt;
  // The active window first; without one, every window.
  std::deque<Ref> queue;
  for (const Ref& w : *windows) {
    auto s = states(w);
    if (s && has_state(*s, ATSPI_STATE_ACTIVE)) queue.push_front(w);
  }
  if (queue.empty()) queue.assign(windows->begin(), windows->end());
  int visited = 0;
  while (!queue.empty() && visited < SEARCH_LIMIT) {
    Ref ref = std::move(queue.front());
    queue.pop_front();
    ++visited;
    auto s = states(ref);
    // An object may vanish during the search; it is skipped and the search goes on, though it
    // still counts towards the limit.
    if (!s) continue;
    if (has_state(*s, ATSPI_STATE_FOCUSED)) return ref;
    // Branches that aren't on screen are cut off, as are containers that manage their own
    // descendants, which can have very many children.
    if (!has_state(*s, ATSPI_STATE_SHOWING) || has_state(*s, ATSPI_STATE_MANAGES_DESCENDANTS))
      continue;
    if (auto kids = children(ref))
      for (Ref& k : *kids) queue.push_back(std::move(k));
  }
  return std::nullopt;
}

// Trusts only the tracked object, and only after asking it again, since the record can be out of
// date. There is no search here: without a usable record the answer is empty.
std::optional<pid_t> Client::focused_process() {
  auto tracked = tracked_focus();
  if (!tracked) return std::nullopt;
  auto s = states(*tracked);
  if (!s || !has_state(*s, ATSPI_STATE_FOCUSED) || has_state(*s, ATSPI_STATE_DEFUNCT))
    return std::nullopt;
  auto pid = pid_of(tracked->bus);
  if (!pid || *pid <= 0) return std::nullopt;
  return *pid;
}

// Uses the tracked object when it belongs to the frontmost application and still says it is
// focused. That takes few calls; the tree search below is the slow way for when no usable event
// was seen.
std::optional<Ref> Client::focused(pid_t frontmost) {
  if (frontmost <= 0) return std::nullopt;
  if (auto tracked = tracked_focus()) {
    auto pid = pid_of(tracked->bus);
    if (pid && x11::same_application(*pid, frontmost)) {
      auto s = states(*tracked);
      if (s && has_state(*s, ATSPI_STATE_FOCUSED) && !has_state(*s, ATSPI_STATE_DEFUNCT))
        return tracked;
    }
  }
  auto app = application_of(frontmost);
  if (!app) return std::nullopt;
  auto found = search_focus(*app);
  if (found) {
    std::lock_guard lock(mutex_);
    // Recorded as if an event had named it, so the next call can take the short way. A later focus
    // event replaces it.
    focus_ = found;
  }
  return found;
}

}  // namespace quill::native::atspi

namespace quill::native::atspi {

namespace {

// Counts the calls still open. It needs no lock, because the answers are handled on the waiting
// thread, inside its own loop.
struct BatchState {
  int pending = 0;
};

// Where one call's answer goes. Exactly one of reply and error is set once the call has finished.
struct BatchSlot {
  BatchState* batch = nullptr;
  GVariant* reply = nullptr;
  GError* error = nullptr;
};

void on_batch_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* slot = static_cast<BatchSlot*>(data);
  slot->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &slot->error);
  --slot->batch->pending;
}

std::string string_of(GVariant* v) {
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
  return {};
}

}  // namespace

// Sends all requests to one object before waiting, so the batch costs about one round trip. The
// results stand in the order of the requests, whatever the order of the answers, and the caller
// owns each reply.
std::vector<Result<GVariant*>> Client::call_all(const Ref& ref, std::vector<Request> requests) {
  std::vector<Result<GVariant*>> out;
  auto target = pid_of(ref.bus);
  const bool own = !target || *target == getpid();
  if (own && g_main_context_is_owner(g_main_context_default())) {
    // This process's own widgets on the main thread: one at a time through its loop.
    for (auto& r : requests)
      out.push_back(call(ref, r.interface, r.method, r.params, r.reply_type));
    return out;
  }
  // The answers come to a context of this call's own, so waiting for them runs no other event
  // handlers of the thread.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  BatchState batch;
  // Given its full size at once: the calls below keep pointers to the slots, and a growing vector
  // would move them.
  std::vector<BatchSlot> slots(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    slots[i].batch = &batch;
    ++batch.pending;
    g_dbus_connection_call(conn_, ref.bus.c_str(), ref.path.c_str(), requests[i].interface,
                           requests[i].method, requests[i].params, requests[i].reply_type,
                           G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, on_batch_reply,
                           &slots[i]);
  }
  // Each call has noted its context when it was started, so the thread's former default can come
  // back before the answers arrive.
  g_main_context_pop_thread_default(context);
  // Every call ends by its answer or its time-out, so this loop ends within one time-out.
  while (batch.pending > 0) g_main_context_iteration(context, TRUE);
  g_main_context_unref(context);
  for (BatchSlot& slot : slots) {
    if (slot.reply) {
      out.push_back(slot.reply);
    } else {
      Fail f = slot.error ? fail_of(slot.error) : Fail::failed;
      if (slot.error) g_error_free(slot.error);
      out.push_back(std::unexpected(f));
    }
  }
  return out;
}

// Reads what a tree walk needs about one object in a single batch. ok stays false when the object
// didn't even tell its role; other failed answers just leave their fields at the defaults.
Client::Node Client::read_node(const Ref& ref) {
  Node node;
  // The text, value and document requests go out with the rest: an object without the interface
  // answers them with an error at once, which costs less than a second round trip.
  auto answers = call_all(
      ref,
      {
          {ACCESSIBLE, "GetRole", nullptr, G_VARIANT_TYPE("(u)")},
          {"org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", ACCESSIBLE),
           G_VARIANT_TYPE("(a{sv})")},
          {ACCESSIBLE, "GetState", nullptr, G_VARIANT_TYPE("(au)")},
          {ACCESSIBLE, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))")},
          {TEXT, "GetText", g_variant_new("(ii)", 0, -1), G_VARIANT_TYPE("(s)")},
          {"org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue"), G_VARIANT_TYPE("(v)")},
          {"org.a11y.atspi.Document", "GetAttributeValue", g_variant_new("(s)", "DocURL"),
           G_VARIANT_TYPE("(s)")},
      });
  std::vector<Variant> held;
  // The index in held is the position of the request above, so the two must change together. A
  // failed answer becomes null, and the rest are released on every return.
  for (auto& a : answers) held.emplace_back(a ? *a : nullptr);
  if (!held[0]) return node;
  node.ok = true;
  g_variant_get(held[0].get(), "(u)", &node.role);
  if (held[1]) {
    GVariant* dict = g_variant_get_child_value(held[1].get(), 0);
    // The lookup asks for a string, so a missing entry and one of another type both leave the
    // field empty.
    if (GVariant* v = g_variant_lookup_value(dict, "Name", G_VARIANT_TYPE_STRING)) {
      node.name = string_of(v);
      g_variant_unref(v);
    }
    if (GVariant* v = g_variant_lookup_value(dict, "Description", G_VARIANT_TYPE_STRING)) {
      node.description = string_of(v);
      g_variant_unref(v);
    }
    g_variant_unref(dict);
  }
  if (held[2]) {
    Variant list(g_variant_get_child_value(held[2].get(), 0));
    gsize n = 0;
    const auto* words =
        static_cast<const guint32*>(g_variant_get_fixed_array(list.get(), &n, sizeof(guint32)));
    if (n > 0) node.states |= words[0];
    if (n > 1) node.states |= static_cast<std::uint64_t>(words[1]) << 32;
    node.has_states = true;
  }
  if (held[3]) {
    GVariantIter* it = nullptr;
    g_variant_get(held[3].get(), "(a(so))", &it);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_loop(it, "(&s&o)", &bus, &path)) node.children.push_back(Ref{bus, path});
    g_variant_iter_free(it);
  }
  // Text comes before the number: an object that answers GetText with an empty string keeps that
  // empty value, and its CurrentValue isn't looked at.
  if (held[4]) {
    const gchar* s = nullptr;
    g_variant_get(held[4].get(), "(&s)", &s);
    node.value = s ? s : "";
  } else if (held[5]) {
    GVariant* inner = nullptr;
    g_variant_get(held[5].get(), "(v)", &inner);
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_DOUBLE)) {
      char buf[G_ASCII_DTOSTR_BUF_SIZE];
      // Writes a point as decimal sign in every locale, so 0.5 is always "0.5".
      node.value = g_ascii_dtostr(buf, sizeof buf, g_variant_get_double(inner));
    }
    if (inner) g_variant_unref(inner);
  }
  if (held[6]) {
    const gchar* s = nullptr;
    g_variant_get(held[6].get(), "(&s)", &s);
    node.url = s ? s : "";
  }
  return node;
}

// Gives x, y, width and height in that order, from one call.
Result<std::array<std::int32_t, 4>> Client::extents(const Ref& ref) {
  auto reply = call(ref, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u),
                    G_VARIANT_TYPE("((iiii))"));
  if (!reply) return std::unexpected(reply.error());
  Variant v(*reply);
  std::array<std::int32_t, 4> e{};
  g_variant_get(v.get(), "((iiii))", &e[0], &e[1], &e[2], &e[3]);
  return e;
}

namespace {

// A private connection to the session bus (the shared one ends the process when it closes).
GDBusConnection* session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

void close_bus(GDBusConnection* bus) {
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

// An empty result means that the setting couldn't be read, for instance without a session bus, and
// is not the same as false.
std::optional<bool> accessibility_enabled() {
  GDBusConnection* bus = session_bus();
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
  // The reply is a value in memory with its own reference, so it can still be read after the
  // connection has closed.
  close_bus(bus);
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  std::optional<bool> out;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
    out = g_variant_get_boolean(inner) != FALSE;
  if (inner) g_variant_unref(inner);
  return out;
}

// True means that the bus accepted the change; the value isn't read back.
bool set_accessibility_enabled(bool on) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
  close_bus(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace quill::native::atspi
