// A desktop back end for the real xdg-desktop-portal in tests: the shortcut portal and the
// remote-desktop keyboard, answered as the test says. The portal finds it through a .portal file
// in a private portals folder (XDG_DESKTOP_PORTAL_DIR) for the desktop name the portal is
// started with. The keys granted to a client go on to mutter's own remote-desktop interface when
// a compositor is there, so they reach the focused window as a keyboard's would.
//
// Standard input, one JSON command a line:
//   {"cmd":"press","id":"ctrl+shift+space"}    Activated for the bound shortcut, on the session
//                                              that bound it last
//   {"cmd":"release","id":"ctrl+shift+space"}  Deactivated
//   {"cmd":"hold","id":...,"presses":[0,500,530],"release":560}
//                                              a held key as a desktop that repeats presses tells
//                                              it: Activated at each time (ms from now), then
//                                              Deactivated at "release" (none when null)
//   {"cmd":"answer","binds":"kde"|"gnome"|"refuse"[,"app_id":...]}
//                                              how binds are answered from now on (for one
//                                              application id, or every one): "kde" 0 with the
//                                              shortcuts (the default), "gnome" as GNOME 48
//                                              answers an approval, 2 with the shortcuts, and
//                                              "refuse" as it answers a refusal, 2 with none
//   {"cmd":"grant"} / {"cmd":"refuse"}           answers the consent of the Start waiting (or the
//                                              next one)
// Standard output, one JSON line per thing that happened:
//   {"ready":true}, {"bound":["ctrl+shift+space",...],"triggers":{...},"app_id":...,
//   "session":...}, {"closed":session,"app_id":...}, {"asked":true},
//   {"key":keysym,"down":bool}, {"error":"..."}, and each call a client made to the portal
//   (seen on the bus as it went, the registry's among them where the portal has none):
//   {"call":"Register","interface":"org.freedesktop.host.portal.Registry","sender":":1.7",
//   "app_id":"com.larkwell.quill"}
//
// Options: --name <bus name>.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

using Json = nlohmann::json;

// Plays the desktop's side of two portal interfaces on the session bus: JSON commands from
// standard input decide the answers and set off the signals, and what happens goes out as JSON
// lines. Calls land in method_call, which records shortcut sessions in g_sessions and a waiting
// Start in g_start; press, release and hold look a session up there and signal on it. The main
// loop runs both the calls and the commands on one thread, so this state needs no lock, while
// output is shared with the bus watcher's thread and has one. main exports the objects before it
// asks for the bus name, and says ready last.
constexpr const char* XML = R"XML(
<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o"/><arg type="a(sa{sv})"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
)XML";

GDBusConnection* g_bus = nullptr;
// The parsed XML, kept for the whole run because export_session looks up the Session interface in
// it for each new session.
GDBusNodeInfo* g_info = nullptr;
// The shortcut sessions open, by handle, in the order they were made.
struct ShortcutSession {
  std::string app_id;
  // The ids of the last bind that was not refused. A new bind replaces the list: binding a and b,
  // then c, leaves just c.
  std::vector<std::string> bound;
  // Rises with each session made. The map sorts by handle, so this number is what tells session_of
  // which session is newer.
  int order = 0;
};
// Filled by CreateSession of the shortcut interface and emptied by Close. Remote-desktop sessions
// are not kept here, so a press can't be sent to one.
std::map<std::string, ShortcutSession> g_sessions;
int g_sessions_made = 0;
// How binds are answered: for every application id (""), or for one.
std::map<std::string, std::string> g_bind_answer{{"", "kde"}};
// A Start waiting for the test's answer, or the answer given ahead of it.
GDBusMethodInvocation* g_start = nullptr;
// Empty while the test has given no answer. One answer serves one Start: answer_start clears it
// once used, and a second answer given before that replaces the first.
std::optional<bool> g_answer;
// mutter's remote-desktop session, for the keys a client was granted.
std::string g_mutter_session;

std::mutex g_say_mutex;

// The flush matters because standard output to a pipe is buffered in blocks: without it a test
// waiting for one line would not see it until much later.
void say(const Json& j) {
  std::lock_guard lock(g_say_mutex);  // the bus monitor says from GDBus's own thread
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// An answer with a response code and no results. The value is floating, so the D-Bus call it is
// handed to takes it over and the caller frees nothing.
GVariant* empty_results(guint32 code) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  return g_variant_new("(u@a{sv})", code, g_variant_builder_end(&b));
}

// One table of functions serves the objects of both kinds of session, and the path tells them
// apart. Closing a remote-desktop session finds no entry in g_sessions, so it is answered without
// a "closed" line.
void session_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                  const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "Close") {
    auto it = g_sessions.find(path);
    if (it != g_sessions.end()) {
      say({{"closed", path}, {"app_id", it->second.app_id}});
      g_sessions.erase(it);
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* session_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GError**, gpointer) {
  return g_variant_new_uint32(1);
}

const GDBusInterfaceVTable SESSION_VTABLE = {session_call, session_property, nullptr, {}};

// Runs before CreateSession is answered, so that the portal finds an object at the session's path
// as soon as it has the reply and may call Close on it.
void export_session(const gchar* path) {
  g_dbus_connection_register_object(
      g_bus, path, g_dbus_node_info_lookup_interface(g_info, "org.freedesktop.impl.portal.Session"),
      &SESSION_VTABLE, nullptr, nullptr, nullptr);
}

// Leaves g_mutter_session empty when there is no such service, which is no error: tests without a
// compositor still get their key lines. An error is said when mutter made a session but would not
// start it.
void connect_mutter() {
  GError* error = nullptr;
  // NO_AUTO_START keeps the bus from launching a service for this name, so the call fails when
  // none is running. The expected type "(o)" makes any other reply an error, which is why the
  // unpacking below needs no check.
  GVariant* r = g_dbus_connection_call_sync(
      g_bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
      "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (!r) {
    g_clear_error(&error);
    return;
  }
  const gchar* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  // The path points into the reply, so it is copied before the reply is released.
  g_mutter_session = path;
  g_variant_unref(r);
  r = g_dbus_connection_call_sync(g_bus, "org.gnome.Mutter.RemoteDesktop", g_mutter_session.c_str(),
                                  "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r) {
    say({{"error", std::string("mutter's remote desktop: ") + error->message}});
    g_clear_error(&error);
    // A handle left here would count as a working session: method_call forwards keys, and the
    // ready line reports mutter, whenever this is not empty.
    g_mutter_session.clear();
    return;
  }
  g_variant_unref(r);
}

// Called from both sides, when a Start arrives and when the test answers, and does nothing until
// both are there. With "grant" sent first, g_start is still null and the answer waits; the Start
// that follows calls this again and gets code 0 at once.
void answer_start() {
  if (!g_start || !g_answer) return;
  if (*g_answer) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // The keyboard's bit, the same value that AvailableDeviceTypes reports.
    g_variant_builder_add(&b, "{sv}", "devices", g_variant_new_uint32(1));
    g_dbus_method_invocation_return_value(
        g_start, g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&b)));
  } else {
    g_dbus_method_invocation_return_value(g_start, empty_results(1));
  }
  // Returning a value gives up the invocation, so the pointer must not be used again. Clearing the
  // answer as well makes the next Start wait for a new one.
  g_start = nullptr;
  g_answer.reset();
}

// Serves both portal interfaces and chooses by the method's name; the interface matters just for
// CreateSession, which both have. The argument positions read here follow the XML above, so the
// two must change together. Each call gets one answer, though that of Start may come later, from
// answer_start.
void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                 gpointer) {
  const std::string iface = interface, name = method;
  if (name == "CreateSession") {
    const gchar* handle = nullptr;
    const gchar* session = nullptr;
    const gchar* app_id = nullptr;
    // The "&" formats lend strings that belong to params. They hold for this call, and whatever is
    // kept longer is copied into a std::string.
    g_variant_get_child(params, 0, "&o", &handle);
    g_variant_get_child(params, 1, "&o", &session);
    g_variant_get_child(params, 2, "&s", &app_id);
    export_session(session);
    if (iface == "org.freedesktop.impl.portal.GlobalShortcuts")
      g_sessions[session] = ShortcutSession{app_id, {}, ++g_sessions_made};
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "session_id", g_variant_new_string(session));
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&b)));
    return;
  }
  if (name == "BindShortcuts") {
    const gchar* session = nullptr;
    g_variant_get_child(params, 1, "&o", &session);
    auto open = g_sessions.find(session);
    // A handle that is not in g_sessions counts as the empty application id and so gets the
    // general answer. Its shortcuts are answered and reported but stored nowhere.
    const std::string app_id = open != g_sessions.end() ? open->second.app_id : "";
    auto answer = g_bind_answer.find(app_id);
    // An application's own entry wins, even over a general answer set after it. The "" entry
    // exists from the start and is overwritten, not removed, so this lookup finds it.
    const std::string how = answer != g_bind_answer.end() ? answer->second : g_bind_answer[""];
    GVariant* shortcuts = g_variant_get_child_value(params, 2);
    Json bound = Json::array();
    Json triggers = Json::object();
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // Each turn lends the id out of the list but hands over a reference to props, which is why
    // props is released at the end of the turn and the list after the loop.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      const gchar* preferred = "";
      // A lookup that finds no such key, or one of another type, leaves the variable alone, so the
      // empty text set above stands.
      g_variant_lookup(props, "preferred_trigger", "&s", &preferred);
      bound.push_back(id);
      triggers[id] = preferred;
      GVariantBuilder p;
      g_variant_builder_init(&p, G_VARIANT_TYPE_VARDICT);
      const gchar* description = "";
      g_variant_lookup(props, "description", "&s", &description);
      g_variant_builder_add(&p, "{sv}", "description", g_variant_new_string(description));
      // The desktop words the trigger its own way.
      const std::string words = std::string("Press ") + preferred;
      g_variant_builder_add(&p, "{sv}", "trigger_description", g_variant_new_string(words.c_str()));
      // Passing the builder for the a{sv} part ends it and takes its contents, so p needs no end
      // or clear of its own.
      g_variant_builder_add(&out, "(sa{sv})", id, &p);
      g_variant_unref(props);
    }
    g_variant_unref(shortcuts);
    GVariant* given = g_variant_builder_end(&out);
    if (how == "refuse") {
      // Nobody takes the list over on a refusal. It is still floating, so it is sunk first and
      // then released. The session keeps the ids of its earlier bind, as this path returns before
      // they are replaced.
      g_variant_unref(g_variant_ref_sink(given));
      g_dbus_method_invocation_return_value(invocation, empty_results(2));
      say({{"refused", bound}, {"app_id", app_id}, {"session", session}});
      return;
    }
    if (open != g_sessions.end()) {
      open->second.bound.clear();
      for (const auto& id : bound) open->second.bound.push_back(id);
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", given);
    // "gnome" sends code 2 and the shortcuts together, so a client that goes by the code alone
    // takes an approval for a refusal. Any word other than "gnome" and "refuse" is answered as
    // "kde" is.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@a{sv})", how == "gnome" ? 2u : 0u, g_variant_builder_end(&results)));
    say({{"bound", bound}, {"triggers", triggers}, {"app_id", app_id}, {"session", session}});
    return;
  }
  if (name == "ListShortcuts" || name == "SelectDevices") {
    g_dbus_method_invocation_return_value(invocation, empty_results(0));
    return;
  }
  if (name == "Start") {
    // One Start can wait at a time. A second one ends the first with code 2, so that its caller is
    // not left without a reply.
    if (g_start) g_dbus_method_invocation_return_value(g_start, empty_results(2));
    g_start = invocation;
    say({{"asked", true}});
    answer_start();
    return;
  }
  if (name == "NotifyKeyboardKeysym" || name == "NotifyKeyboardKeycode") {
    gint32 key = 0;
    guint32 state = 0;
    g_variant_get_child(params, 2, "i", &key);
    g_variant_get_child(params, 3, "u", &state);
    // Keysyms are passed on to mutter without waiting for its reply; keycodes are just reported.
    // The line said below therefore shows that the client sent the key, not that a window received
    // it.
    if (name == "NotifyKeyboardKeysym" && !g_mutter_session.empty())
      g_dbus_connection_call(g_bus, "org.gnome.Mutter.RemoteDesktop", g_mutter_session.c_str(),
                             "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                             g_variant_new("(ub)", static_cast<guint32>(key), state != 0), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    say({{"key", key}, {"down", state != 0}});
    return;
  }
  // GDBus itself turns away methods the XML does not declare, so this answers for one that is
  // added there without a branch here.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

// Every property of the two interfaces is declared as "u", and the value returned must have the
// declared type. A property of another type needs a branch of its own.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* property, GError**, gpointer) {
  if (std::string(property) == "AvailableDeviceTypes") return g_variant_new_uint32(1);
  return g_variant_new_uint32(1);
}

const GDBusInterfaceVTable VTABLE = {method_call, get_property, nullptr, {}};

// The session that bound `id` last; the last one made when none did.
std::string session_of(const std::string& id) {
  // Two passes: sessions holding the id come first, and among them the one made last wins. With
  // session 1 holding a and session 2 holding b, a gives 1, b gives 2, and an unknown c gives 2.
  // With no session the handle stays empty, which emit reports as an error.
  const ShortcutSession* best = nullptr;
  std::string handle;
  for (const auto& [h, s] : g_sessions) {
    const bool has = std::find(s.bound.begin(), s.bound.end(), id) != s.bound.end();
    if (has && (!best || s.order > best->order)) {
      best = &s;
      handle = h;
    }
  }
  if (best) return handle;
  for (const auto& [h, s] : g_sessions)
    if (!best || s.order > best->order) {
      best = &s;
      handle = h;
    }
  return handle;
}

void emit(const char* signal, const std::string& id) {
  const std::string session = session_of(id);
  if (session.empty()) return say({{"error", "no shortcut session for " + id}});
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // The signal comes from the portal object, not the session's own, and names the session in its
  // first argument. The time is in milliseconds, from GLib's microseconds divided by 1000, and the
  // cast gives the variadic call the 64 bits that "t" reads.
  g_dbus_connection_emit_signal(
      g_bus, nullptr, "/org/freedesktop/portal/desktop",
      "org.freedesktop.impl.portal.GlobalShortcuts", signal,
      g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(),
                    static_cast<guint64>(g_get_monotonic_time() / 1000), g_variant_builder_end(&b)),
      nullptr);
  // Emitting just queues the signal; the flush waits until it has been written out before the next
  // command is handled.
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
}

// One signal of a held key's timeline, due later.
struct Due {
  // The pointer is kept, not the text, so it must outlive the timer. The callers pass string
  // literals, which do.
  const char* signal;
  std::string id;
};

// Sets a one-shot timer and returns at once; presses at 0, 500 and 530 with a release at 560 make
// four of them. The session is looked up when a timer fires, so a bind or Close in between counts.
// A negative time becomes 0, as the unsigned cast would turn -5 into a wait of some 49 days.
void emit_later(const char* signal, const std::string& id, int ms) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max(ms, 0)),
      [](gpointer data) -> gboolean {
        auto* due = static_cast<Due*>(data);
        emit(due->signal, due->id);
        return G_SOURCE_REMOVE;
      },
      new Due{signal, id}, [](gpointer data) { delete static_cast<Due*>(data); });
}

// Runs on GDBus's worker thread, so it must not touch g_sessions or the other unlocked state. A
// message returned goes on to the usual handling; for one that is dropped by returning null, the
// filter has to release the reference.
GDBusMessage* on_watched(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // The bus's own answers (to BecomeMonitor) go on as usual.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  const char* member = g_dbus_message_get_member(message);
  const char* iface = g_dbus_message_get_interface(message);
  const char* sender = g_dbus_message_get_sender(message);
  Json call = {{"call", member ? member : ""},
               {"interface", iface ? iface : ""},
               {"sender", sender ? sender : ""}};
  GVariant* body = g_dbus_message_get_body(message);
  // Clients may send any body, or none, so the argument's presence and type are checked before it
  // is read as a string.
  if (member && std::string(member) == "Register" && body && g_variant_n_children(body) > 0) {
    GVariant* first = g_variant_get_child_value(body, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
      call["app_id"] = g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  say(call);
  // A watching connection answers nothing: the call was another's.
  g_object_unref(message);
  return nullptr;
}

// Every call a client makes to the portal, from a connection that only watches the bus: what a
// program asked of the portal, in its order, whether the portal knew the method or not.
void watch_portal_calls() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // A separate connection, because one that becomes a monitor can no longer make calls or own
  // names, and g_bus needs both. When no address was found the error is already set, and the check
  // below reports it.
  GDBusConnection* watcher =
      address
          ? g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error)
          : nullptr;
  g_free(address);
  if (!watcher) {
    say({{"error", std::string("no bus to watch: ") + (error ? error->message : "?")}});
    g_clear_error(&error);
    return;
  }
  const gchar* rules[] = {"type='method_call',destination='org.freedesktop.portal.Desktop'",
                          nullptr};
  // Added before the connection becomes a monitor, so that the first call seen already passes
  // through it.
  g_dbus_connection_add_filter(watcher, on_watched, nullptr, nullptr);
  GVariant* r = g_dbus_connection_call_sync(
      watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
      "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!r) {
    say({{"error", std::string("the bus can't be watched: ") + (error ? error->message : "?")}});
    g_clear_error(&error);
    return;
  }
  g_variant_unref(r);
}

// Input without its newline yet. A read that brings one and a half commands runs the first and
// leaves the half here for the next read to complete.
std::string g_pending;

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    std::exit(0);
  }
  // What is there now: a buffered channel read would wait to fill its whole buffer.
  char buf[512];
  const ssize_t n = ::read(g_io_channel_unix_get_fd(channel), buf, sizeof buf);
  // The end of standard input ends the program, so it does not outlive the test that started it.
  if (n <= 0) std::exit(0);
  g_pending.append(buf, static_cast<std::size_t>(n));
  for (auto nl = g_pending.find('\n'); nl != std::string::npos; nl = g_pending.find('\n')) {
    const std::string line = g_pending.substr(0, nl);
    g_pending.erase(0, nl + 1);
    // With exceptions turned off, text that is not JSON gives a value that is no object, and the
    // line is skipped without a reply.
    const Json cmd = Json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    const std::string what = cmd.value("cmd", "");
    if (what == "press") emit("Activated", cmd.value("id", ""));
    if (what == "release") emit("Deactivated", cmd.value("id", ""));
    if (what == "hold") {
      const std::string id = cmd.value("id", "");
      if (cmd.contains("presses") && cmd["presses"].is_array())
        for (const auto& at : cmd["presses"])
          if (at.is_number()) emit_later("Activated", id, at.get<int>());
      if (cmd.contains("release") && cmd["release"].is_number())
        emit_later("Deactivated", id, cmd["release"].get<int>());
    }
    // Without "app_id" the key is "", the entry for every application that has none of its own.
    if (what == "answer") g_bind_answer[cmd.value("app_id", "")] = cmd.value("binds", "kde");
    if (what == "grant" || what == "refuse") {
      g_answer = what == "grant";
      answer_start();
    }
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "org.freedesktop.impl.portal.desktop.quilltest";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--name") name = argv[i + 1];
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    say({{"error", error->message}});
    return 1;
  }
  g_info = g_dbus_node_info_new_for_xml(XML, &error);
  for (const char* iface :
       {"org.freedesktop.impl.portal.GlobalShortcuts", "org.freedesktop.impl.portal.RemoteDesktop"})
    g_dbus_connection_register_object(g_bus, "/org/freedesktop/portal/desktop",
                                      g_dbus_node_info_lookup_interface(g_info, iface), &VTABLE,
                                      nullptr, nullptr, nullptr);
  connect_mutter();
  watch_portal_calls();
  // Asked for after the objects are exported: the portal may call as soon as the name appears, and
  // would otherwise find no interface there.
  GVariant* owned = g_dbus_connection_call_sync(
      g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 reply = 0;
  if (owned) {
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
  }
  // 1 means that this process now owns the name. A failed call leaves the 0 set above and ends the
  // program the same way.
  if (reply != 1) {
    say({{"error", "the bus name is taken"}});
    return 1;
  }
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  // Said once the name is owned and input is being watched, so a test may send commands right
  // after it. "mutter" tells whether granted keysyms are passed on to a compositor.
  say({{"ready", true}, {"mutter", !g_mutter_session.empty()}});
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Nothing quits this loop: the program ends through std::exit in on_stdin.
  g_main_loop_run(loop);
  return 0;
}
