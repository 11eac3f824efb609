// The digest as the desktop's notification server receives it, on a private session bus with
// python3-dbusmock's notification daemon.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "ai/todo_digest.h"
#include "support/dbus_mock.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace quill::ai::todo_digest {
namespace {

// The bodies of the Notify calls the mock received, oldest first.
std::vector<std::pair<std::string, std::string>> notified(const test::PrivateBus& bus) {
  std::vector<std::pair<std::string, std::string>> out;
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    g_clear_error(&error);
    return out;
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
    while (g_variant_iter_loop(iter, "(t&sav)", &stamp, &method, &args)) {
      if (std::string(method) != "Notify") continue;
      std::vector<GVariant*> values;
      for (GVariant* v; (v = g_variant_iter_next_value(args));) {
        values.push_back(g_variant_get_variant(v));
        g_variant_unref(v);
      }
      if (values.size() >= 5)
        out.emplace_back(g_variant_get_string(values[3], nullptr),
                         g_variant_get_string(values[4], nullptr));
      for (auto* x : values) g_variant_unref(x);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  } else {
    g_clear_error(&error);
  }
  g_object_unref(c);
  return out;
}

TEST(DigestOnTheBus, TheServerGetsTheDigestWithItsMarkupEscaped) {
  auto bus = test::PrivateBus::start();
  ASSERT_TRUE(bus.has_value()) << bus.error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  auto server = test::DbusMock::start(**bus, false, "notification_daemon",
                                      "org.freedesktop.Notifications");
  ASSERT_TRUE(server.has_value()) << server.error();

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto opened = store::NotesStore::open(":memory:");
  ASSERT_TRUE(opened.has_value());
  auto notes = store::make_shared_store(std::move(*opened));
  notes->with([](store::NotesStore& s) {
    EXPECT_TRUE(s.add_todo(std::nullopt, "Send <b>deck</b> & notes", "2023-11-14", std::nullopt));
  });
  test::TempDir dir;
  util::FakeClock clock;  // 2023-11-14 22:13:20 UTC
  Deps deps;
  deps.store = notes;
  deps.day_file = dir.path() / DAY_FILE;
  deps.setting = [] { return std::optional<util::Json>(true); };
  deps.clock = &clock;
  deps.notifier.setup();
  std::optional<std::string> memory;
  check(deps, memory);
  ASSERT_TRUE(test::eventually([&] { return notified(**bus).size() == 1; }));
  const auto calls = notified(**bus);
  EXPECT_EQ(calls[0].first, "1 to-do due today");
  EXPECT_EQ(calls[0].second, "Send &lt;b&gt;deck&lt;/b&gt; &amp; notes");
  EXPECT_EQ(notification_status(Notifier::native()), "allowed");
}

}  // namespace
}  // namespace quill::ai::todo_digest
