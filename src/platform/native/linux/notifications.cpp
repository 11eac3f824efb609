// The hn_ family on the desktop's notification server, through libnotify.
//
// libnotify is not thread-safe and its calls wait on the session bus, so every libnotify call
// runs on one serial worker, in the order hn_ was called. The worker keeps one
// notification object for the digest: showing it again (with the id the server gave the last
// one) replaces what is on screen instead of piling up another notification.
#include "platform/native/notifications.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "platform/native/linux/serial_worker.h"
#include "util/log.h"
#include "util/thread.h"

namespace {

constexpr auto kStatusBound = std::chrono::seconds(2);
constexpr int kStatusCallMs = 2000;

auto hn_log() { return quill::util::logger("platform::native"); }

// The shared session connection that libnotify uses. A closed bus must not end the process
// (GIO's default for that connection), so take it first and switch that off.
void keep_process_when_bus_closes() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
}

// libnotify's state, touched only by jobs of the worker.
struct Digest {
  bool initialised = false;
  NotifyNotification* notification = nullptr;

  bool init() {
    if (initialised) return true;
    keep_process_when_bus_closes();
    initialised = notify_init("Quill");
    return initialised;
  }
};

Digest& digest() {
  static Digest* d = new Digest;
  return *d;
}

quill::native::SerialWorker& worker() {
  static auto* w = new quill::native::SerialWorker("quill-notify");
  return *w;
}

// Whether the server reads markup in bodies: then a plain text has to be escaped.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (c->data && std::string(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

void show_digest(const std::string& title, const std::string& body) {
  Digest& w = digest();
  if (!w.init()) return;
  std::string shown = body;
  if (server_reads_markup()) {
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    shown = escaped;
    g_free(escaped);
  }
  if (!w.notification) {
    w.notification = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
    if (!w.notification) return;
    notify_notification_set_hint(w.notification, "sound-name",
                                 g_variant_new_string("message-new-instant"));
  } else {
    notify_notification_update(w.notification, title.c_str(), shown.c_str(), nullptr);
  }
  GError* error = nullptr;
  if (!notify_notification_show(w.notification, &error)) g_clear_error(&error);
}

// Asks the server for its information on a connection of its own, bounded by kStatusCallMs.
int32_t query_status() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return HN_UNKNOWN;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return HN_UNKNOWN;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
      G_DBUS_CALL_FLAGS_NONE, kStatusCallMs, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return HN_UNKNOWN;
  }
  g_variant_unref(reply);
  return HN_AUTHORIZED;
}

}  // namespace

extern "C" void hn_setup(void) {
  static std::once_flag once;
  std::call_once(once, [] { worker().post([] { digest().init(); }); });
}

extern "C" int32_t hn_status(void) {
  // The answer lands in state shared with the asking thread, which may have given up by then.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int32_t value = HN_UNKNOWN;
  };
  auto state = std::make_shared<State>();
  auto asked = quill::util::spawn_detached_thread("notify-status", [state] {
    int32_t value = query_status();
    {
      std::lock_guard lock(state->mutex);
      state->value = value;
      state->done = true;
    }
    state->cv.notify_all();
  });
  if (!asked) return HN_UNKNOWN;
  std::unique_lock lock(state->mutex);
  state->cv.wait_for(lock, kStatusBound, [&] { return state->done; });
  return state->done ? state->value : HN_UNKNOWN;
}

extern "C" void hn_request_permission(void) {
  static std::once_flag said;
  std::call_once(said, [] {
    hn_log()->info("hn: notifications need no permission on Linux, nothing to ask");
  });
}

// The bus carries only valid UTF-8; a broken sequence becomes U+FFFD.
static std::string valid_utf8(const char* text) {
  if (!text) return {};
  gchar* valid = g_utf8_make_valid(text, -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

extern "C" void hn_notify(const char* title, const char* body) {
  std::string t = valid_utf8(title);
  std::string b = valid_utf8(body);
  worker().post([t = std::move(t), b = std::move(b)] { show_digest(t, b); });
}
