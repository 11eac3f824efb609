// Stealth, the call banner's listener and the screenshot's window steps on the headless shell,
// with the fake native layer.
#include "commands/windows.h"

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "platform/native/fake/screen_capture_fake.h"
#include "platform/native/fake/window_server_fake.h"
#include "util/crypto.h"

namespace quill::commands {
namespace {

using testing::CommandApp;
using util::Json;

TEST(Stealth, EveryWindowIsTriedTheFirstFailureAnsweredAndTheSwitchSet) {
  CommandApp env;
  // STEALTH belongs to the whole process and keeps the value an earlier test left, so it is set
  // here.
  STEALTH = false;
  env.window("quicktodo")->allow_content_protection(true);
  const auto labels = env.app().window_labels();
  // Which refusal comes first depends on the order of window_labels, so the expected label is
  // taken from that list: its first entry other than quicktodo, the window allowed protection
  // above.
  std::string first_refused;
  for (const auto& l : labels)
    if (l != "quicktodo") {
      first_refused = l;
      break;
    }
  EXPECT_EQ(env.call("set_stealth", {{"on", true}}).error(),
            first_refused + ": " + std::string(shell::CONTENT_PROTECTION_UNAVAILABLE));
  EXPECT_TRUE(STEALTH.load());
  // Protected although other windows refused: a refusal elsewhere neither stops nor undoes it.
  EXPECT_TRUE(env.window("quicktodo")->content_protected());

  // A binding error leaves the switch as it was.
  EXPECT_EQ(env.call("set_stealth").error(), "command set_stealth missing required key on");
  EXPECT_TRUE(STEALTH.load());

  for (const auto& l : labels) env.window(l.c_str())->allow_content_protection(true);
  EXPECT_EQ(env.call("set_stealth", {{"on", false}}).value(), Json());
  EXPECT_FALSE(STEALTH.load());
  EXPECT_FALSE(env.window("quicktodo")->content_protected());
}

TEST(Stealth, StatusSaysWhyCapturesCantBeHiddenAndChangesNothing) {
  CommandApp env;
  STEALTH = false;
  EXPECT_EQ(env.call("stealth_status").value(),
            (Json{{"available", false},
                  {"reason",
                   "hiding from screen capture isn't available on this system: X11 can't leave a "
                   "window out of screenshots or screen shares"}}));

  auto main = env.window("main");
  main->allow_content_protection(true);
  // The switch and the window are set to the same value, first both on, then both off. A status
  // call that applied a fixed value instead of STEALTH would fail one of the two content_protected
  // checks.
  STEALTH = true;
  ASSERT_TRUE(main->set_content_protected(true).has_value());
  EXPECT_EQ(env.call("stealth_status").value(), (Json{{"available", true}, {"reason", nullptr}}));
  EXPECT_TRUE(main->content_protected());
  STEALTH = false;
  ASSERT_TRUE(main->set_content_protected(false).has_value());
  EXPECT_EQ(env.call("stealth_status").value(), (Json{{"available", true}, {"reason", nullptr}}));
  EXPECT_FALSE(main->content_protected());
}

TEST(CallBanner, EveryActionGivesTheFocusBackOnce) {
  CommandApp env;
  // The fake's call list can outlive a test, so calls recorded earlier are cleared before
  // counting.
  native::fake::reset_ws();
  listen_call_banner(env.app());
  // One event carries an object and one carries null, since the listener ignores the payload.
  ASSERT_TRUE(env.app().emit_as("callbanner", "call-banner-action", Json{{"action", "notes"}}));
  ASSERT_TRUE(env.app().emit_as("callbanner", "call-banner-action", Json()));
  // Nothing runs until the main thread does.
  EXPECT_TRUE(native::fake::with_ws([](auto& s) { return s.calls.empty(); }));
  // pump runs the queued main-thread work; two events give two calls, not one merged call.
  env.app().pump();
  const auto calls = native::fake::with_ws([](auto& s) { return s.calls; });
  EXPECT_EQ(calls, (std::vector<std::string>{"ws_deactivate_app", "ws_deactivate_app"}));
}

class Capture : public ::testing::Test {
 protected:
  std::pair<bool, Json> capture() {
    testing::DirectCall out;
    shell::Reply reply([state = out.state_](bool ok, Json value) {
      {
        // The answer can arrive on a pool thread while the test waits, hence the lock and the
        // wake-up.
        std::lock_guard lock(state->mutex);
        state->answer = std::make_pair(ok, std::move(value));
      }
      state->cv.notify_all();
    });
    capture_screen(env.app(), reply, runtime, clock);
    // The settle time passes on the fake clock only.
    for (int i = 0; i < 200 && !out.answered(); ++i) {
      // CAPTURE_SETTLE is 250 ms, so five steps of 50 make the timer due. The short real sleep
      // gives the pool threads time to shoot and answer, and the bound of 200 rounds keeps a lost
      // answer from looping forever.
      clock.advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out.wait();
  }

  CommandApp env;
  util::Runtime runtime{1, 2};
  util::FakeClock clock;
};

TEST_F(Capture, HidesTheMainWindowShootsAndBringsItBack) {
  native::fake::set_screenshot(std::string("\xff\xd8jpeg\xff\xd9", 8));
  // Compared as differences below, because the counters may already be above zero.
  const int before = native::fake::screenshot_count();
  const int focused = env.window("main")->focus_count();
  auto [ok, value] = capture();
  ASSERT_TRUE(ok) << value.dump();
  EXPECT_EQ(util::base64_decode(value.get<std::string>()).value(),
            util::Bytes({0xff, 0xd8, 'j', 'p', 'e', 'g', 0xff, 0xd9}));
  EXPECT_EQ(native::fake::screenshot_count(), before + 1);
  EXPECT_TRUE(env.window("main")->is_visible());
  EXPECT_EQ(env.window("main")->focus_count(), focused + 1);
}

TEST_F(Capture, AFailedShotStillBringsTheWindowBack) {
  native::fake::set_screenshot(std::nullopt);
  EXPECT_EQ(capture(), std::make_pair(false, Json("Screen capture failed")));
  EXPECT_TRUE(env.window("main")->is_visible());
}

TEST_F(Capture, AHiddenMainWindowStaysHidden) {
  native::fake::set_screenshot(std::string("jpeg"));
  // Already hidden, so capture_screen skips the settle wait and has no window to show again.
  ASSERT_TRUE(env.window("main")->hide());
  EXPECT_TRUE(capture().first);
  EXPECT_FALSE(env.window("main")->is_visible());
}

}  // namespace
}  // namespace quill::commands
