// The digest as the desktop's notification server receives it, on a private session bus with
// python3-dbusmock's notification daemon.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "ai/todo_digest.h"
#include "support/dbus_mock.h"
#include "support/notify_calls.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace quill::ai::todo_digest {
namespace {

// Uses the Notifier that Deps has by default, so the text travels the whole way from the store to
// the bus. The bus address is put in the environment before the first notification call, because
// GIO looks it up when it connects.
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
    // Due on the fake clock's own date, so it counts as due today and not as overdue.
    EXPECT_TRUE(s.add_todo(std::nullopt, "Send <b>deck</b> & notes", "2023-11-14", std::nullopt));
  });
  test::TempDir dir;
  // With the zone set to UTC, 22:13 is past nine, so a single check() sends the digest.
  util::FakeClock clock;  // 2023-11-14 22:13:20 UTC
  Deps deps;
  deps.store = notes;
  deps.day_file = dir.path() / DAY_FILE;
  deps.setting = [] { return std::optional<util::Json>(true); };
  deps.clock = &clock;
  deps.notifier.setup();
  std::optional<std::string> memory;
  check(deps, memory);
  // The server records the call in its own process, so the test waits for it to appear.
  ASSERT_TRUE(test::eventually([&] { return test::notify_calls(**bus).size() == 1; }));
  const auto calls = test::notify_calls(**bus);
  EXPECT_EQ(calls[0].title, "1 to-do due today");
  // digest_text() leaves markup as it is; the escaping happens on the way to the server.
  EXPECT_EQ(calls[0].body, "Send &lt;b&gt;deck&lt;/b&gt; &amp; notes");
  EXPECT_EQ(notification_status(Notifier::native()), "allowed");
}

}  // namespace
}  // namespace quill::ai::todo_digest
