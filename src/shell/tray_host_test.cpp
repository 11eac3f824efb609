// Whether a tray host runs is known from a watch on the session bus, so asking (as the first close
// of the main window does) never waits on the bus.
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/components.h"
#include "support/dbus_mock.h"
#include "support/eventually.h"
#include "support/status_notifier.h"

namespace quill::shell {
namespace {

using namespace std::chrono_literals;

// With the bus daemon stopped, a call on the bus would wait out its 2 s time-out; the answer is
// there at once. The watch follows the host going away too.
TEST(TrayHost, IsAnsweredFromTheWatchWithoutWaitingOnTheBus) {
  auto bus = test::PrivateBus::start();
  ASSERT_TRUE(bus.has_value()) << bus.error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  EXPECT_FALSE(tray_host_present());
  auto watcher = test::StatusNotifierWatcher::start();
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE(test::eventually([] { return tray_host_known() == true; }));

  (*bus)->pause();
  const auto start = std::chrono::steady_clock::now();
  const bool present = tray_host_present();
  const auto known = tray_host_known();
  const auto took = std::chrono::steady_clock::now() - start;
  (*bus)->resume();
  EXPECT_TRUE(present);
  EXPECT_EQ(known, true);
  EXPECT_LT(took, 500ms);

  watcher->reset();
  EXPECT_TRUE(test::eventually([] { return tray_host_known() == false; }));
  EXPECT_FALSE(tray_host_present());
}

}  // namespace
}  // namespace quill::shell
