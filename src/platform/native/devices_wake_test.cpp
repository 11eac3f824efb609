// dc_on_wake against logind mocked on a private bus standing in for the system bus.
#include <cstdlib>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/native/devices.h"
#include "support/dbus_mock.h"
#include "support/main_loop.h"

namespace {

using quill::test::DbusMock;
using quill::test::PrivateBus;

struct Woken {
  int count = 0;
  std::thread::id thread;
};

void on_wake(void* ctx) {
  auto* w = static_cast<Woken*>(ctx);
  ++w->count;
  w->thread = std::this_thread::get_id();
}

// Has the mock send PrepareForSleep(sleeping).
void prepare_for_sleep(const PrivateBus& bus, bool sleeping) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(c) << error->message;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_boolean(sleeping));
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
      "EmitSignal",
      g_variant_new("(sssav)", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", &args),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(reply) << error->message;
  g_variant_unref(reply);
  g_object_unref(c);
}

// This thread's share of the default main context is the "main thread" of this test.
using quill::test::pump_until;

TEST(Wake, OneCallbackPerWakeOnTheMainThread) {
  auto bus = PrivateBus::start();
  ASSERT_TRUE(bus.has_value()) << bus.error();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  auto logind = DbusMock::start(**bus, true, "logind", "org.freedesktop.login1");
  ASSERT_TRUE(logind.has_value()) << logind.error();

  static Woken first, second;
  dc_on_wake(on_wake, &first);
  dc_on_wake(on_wake, &second);

  // Each wake (going to sleep calls nothing) brings both callbacks; they are queued one after
  // the other from the watch thread, so the test waits for both counts, not for the first.
  // Queued callbacks run in the order they were queued, so once the third wake's have run,
  // anything an earlier wake or a sleep queued has run too: each count is then exactly 3.
  for (int wake = 1; wake <= 3; ++wake) {
    prepare_for_sleep(**bus, true);
    prepare_for_sleep(**bus, false);
    ASSERT_TRUE(pump_until([wake] { return first.count >= wake && second.count >= wake; }))
        << "waiting for wake " << wake << ": the callbacks ran " << first.count << " and "
        << second.count << " times";
  }
  EXPECT_EQ(first.count, 3);
  EXPECT_EQ(second.count, 3);
  EXPECT_EQ(first.thread, std::this_thread::get_id());
  EXPECT_EQ(second.thread, std::this_thread::get_id());
}

TEST(Wake, WithoutSystemBusNothingIsCalledAndNothingHangs) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quill-system-bus", 1);
  static Woken w;
  dc_on_wake(on_wake, &w);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(w.count, 0);
}

}  // namespace
