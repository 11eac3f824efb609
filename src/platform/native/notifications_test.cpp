// The hn_ family against a notification server mocked on a private session bus.
#include "platform/native/notifications.h"

#include <chrono>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/dbus_mock.h"
#include "support/eventually.h"
#include "support/notify_calls.h"

namespace {

using quill::test::DbusMock;
using quill::test::PrivateBus;

using quill::test::notify_calls;
using quill::test::NotifyCall;

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = PrivateBus::start();
    ASSERT_TRUE(b.has_value()) << b.error();
    bus_ = std::move(*b);
    // Before any use of the session bus in this process (each test runs in its own).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void start_server(const std::string& parameters = "") {
    auto m = DbusMock::start(*bus_, false, "notification_daemon", "org.freedesktop.Notifications",
                             parameters);
    ASSERT_TRUE(m.has_value()) << m.error();
    server_ = std::move(*m);
  }
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DbusMock> server_;
};

TEST_F(Notifications, StatusIsUnknownWithoutServerAndAuthorisedWithOne) {
  hn_setup();
  EXPECT_EQ(hn_status(), HN_UNKNOWN);
  start_server();
  EXPECT_EQ(hn_status(), HN_AUTHORIZED);
  hn_request_permission();  // nothing to ask, nothing posted
  EXPECT_TRUE(notify_calls(*bus_).empty());
}

TEST_F(Notifications, StatusIsUnknownWithoutAnyBus) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quill-bus", 1);
  EXPECT_EQ(hn_status(), HN_UNKNOWN);
}

TEST_F(Notifications, SecondDigestReplacesTheFirstAndMarkupStaysText) {
  start_server();
  hn_setup();
  hn_setup();  // a second set-up changes nothing
  hn_notify("Today's to-dos", "Send <b>deck</b> & notes");
  ASSERT_TRUE(quill::test::eventually([&] { return notify_calls(*bus_).size() == 1; }));
  hn_notify("Today's to-dos", "Call Ana");
  ASSERT_TRUE(quill::test::eventually([&] { return notify_calls(*bus_).size() == 2; }));
  auto calls = notify_calls(*bus_);
  EXPECT_EQ(calls[0].app, "Quill");
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[0].title, "Today's to-dos");
  // The mock reads body markup, so the to-do's text is escaped rather than interpreted.
  EXPECT_EQ(calls[0].body, "Send &lt;b&gt;deck&lt;/b&gt; &amp; notes");
  // The mock numbers notifications from 1; the second replaces the first.
  EXPECT_EQ(calls[1].replaces, 1u);
  EXPECT_EQ(calls[1].body, "Call Ana");
}

TEST_F(Notifications, PlainServerGetsTheTextAsItIs) {
  start_server(R"({"capabilities": "body"})");
  hn_notify("Digest", "a < b & c");
  hn_notify("Digest", "\xff broken");
  ASSERT_TRUE(quill::test::eventually([&] { return notify_calls(*bus_).size() == 2; }));
  auto calls = notify_calls(*bus_);
  EXPECT_EQ(calls[0].body, "a < b & c");
  // The bus carries only UTF-8: a broken byte becomes the replacement character.
  EXPECT_EQ(calls[1].body, "\xEF\xBF\xBD broken");
}

TEST_F(Notifications, PostingWithoutServerReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  hn_notify("Digest", "nobody listens");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
