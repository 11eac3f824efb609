// The fixture of the tests against real applications: the call fixture's GTK windows over the
// private desktop's accessibility bus, its streams on a private sound server and its processes in
// /proc, read through the session's desktop. The call-window reader's tests and the call
// detection's share it.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/call_window.h"
#include "platform/linux/desktop.h"
#include "support/call_fixture.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "util/json.h"

namespace quill::platform::e2e {

using namespace std::chrono_literals;
using call_window::CallVerdict;
using test::CallFixture;
using test::eventually;
using util::Json;

class CallWindowE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::shared_desktop({.accessibility = true, .window_manager = true});
    test::shared_pulse();
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
  }
  void SetUp() override {
    previous_ = call_window::set_desktop(desktop_linux::make_desktop());
    call_window::FLAGS.reset();
  }
  void TearDown() override {
    call_window::set_desktop(previous_);
    call_window::FLAGS.reset();
  }

  std::unique_ptr<CallFixture> start(const std::string& rel, const Json& windows,
                                     std::vector<std::string> args = {}) {
    auto f = CallFixture::start(dir.path() / rel, windows, std::move(args));
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
    if (!f) return nullptr;
    // Its windows are reachable once the application has joined the accessibility bus.
    if (!windows.empty()) {
      EXPECT_TRUE(eventually([&] {
        auto w = call_window::windows_of((*f)->pid());
        return w && w->size() == windows.size();
      }));
    }
    return std::move(*f);
  }
  std::string exe(const std::string& rel) const { return (dir.path() / rel).string(); }

  // The verdict once the tree has settled (the bridge exposes widgets as they are realised).
  CallVerdict settled(std::string_view app, const std::string& path, CallVerdict want) {
    CallVerdict v = CallVerdict::Unknown;
    eventually([&] { return (v = call_window::app_in_call(app, path)) == want; }, 5s);
    return v;
  }

  test::TempDir dir;
  std::shared_ptr<call_window::Desktop> previous_;
};

inline Json zoom_meeting(bool leave_enabled) {
  return Json::array({CallFixture::window(
      "Zoom Meeting", Json::array({CallFixture::widget("label", "Anna Berg"),
                                   CallFixture::widget("button", "Leave", "", leave_enabled)}))});
}

}  // namespace quill::platform::e2e
