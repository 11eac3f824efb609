// What a notification server mocked with python3-dbusmock on a private bus has received.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "support/dbus_mock.h"

namespace quill::test {

// Opens its own connection to the private bus, asks the mock for its call log over D-Bus, and
// turns the Notify entries into plain structs that own their strings, so nothing from GLib
// outlives the read.
struct NotifyCall {
  std::string app;
  std::uint32_t replaces = 0;
  std::string title;
  std::string body;
};

// The Notify calls the mock server received, oldest first (empty when it can't be asked).
inline std::vector<NotifyCall> notify_calls(const PrivateBus& bus) {
  std::vector<NotifyCall> calls;
  GError* error = nullptr;
  // The message-bus flag makes GLib send Hello, without which the bus would not route the call
  // below.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    g_clear_error(&error);
    return calls;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", "GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tsav))", &iter);
    guint64 stamp = 0;
    const gchar* method = nullptr;
    GVariantIter* args = nullptr;
    // The loop frees the previous args iterator on each pass, so `continue` is fine, but a `break`
    // would leak it; `method` is borrowed and valid for this pass only.
    while (g_variant_iter_loop(iter, "(t&sav)", &stamp, &method, &args)) {
      if (std::string(method) != "Notify") continue;
      std::vector<GVariant*> values;
      GVariant* v = nullptr;
      // Each argument arrives boxed in a variant: the inner value gets its own reference, released
      // below, and the box is dropped at once.
      while ((v = g_variant_iter_next_value(args)))
        values.push_back(g_variant_get_variant(v)), g_variant_unref(v);
      // Index 2, the icon in Notify's arguments, is skipped; index 4 is the highest read, hence
      // five.
      if (values.size() >= 5) {
        calls.push_back({g_variant_get_string(values[0], nullptr), g_variant_get_uint32(values[1]),
                         g_variant_get_string(values[3], nullptr),
                         g_variant_get_string(values[4], nullptr)});
      }
      for (auto* x : values) g_variant_unref(x);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  } else {
    g_clear_error(&error);
  }
  g_object_unref(c);
  return calls;
}

}  // namespace quill::test
