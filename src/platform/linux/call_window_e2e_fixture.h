// The fixture of the tests against real applications: the call fixture's GTK windows over the
// private desktop's accessibility bus, its streams on a private sound server and its processes in
// /proc (this test's own: see OwnTreeDesktop), read through the session's desktop. The call-window
// reader's tests and the call detection's share it.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/call_window.h"
#include "platform/linux/desktop.h"
#include "platform/processes.h"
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

// The session's desktop with the process list cut down to this test process and what it started:
// the private display, sound server and accessibility bus are this test's own already, but /proc
// shows every process of the machine, and another test run's call fixture there would read as a
// call application of this one. Everything else goes to the session's desktop unchanged.
class OwnTreeDesktop : public call_window::Desktop {
 public:
  explicit OwnTreeDesktop(std::shared_ptr<call_window::Desktop> inner) : inner_(std::move(inner)) {}

  std::vector<std::string> processes() override {
    const auto all = proc::scan("/proc");
    std::map<std::int32_t, std::int32_t> parent;
    for (const auto& p : all) parent[p.pid] = p.ppid;
    const std::int32_t self = ::getpid();
    std::vector<std::string> out;
    for (const auto& p : all) {
      std::int32_t at = p.pid;
      // Up the parent chain to this process, or to the top (pid 1, or a parent gone since).
      for (int hops = 0; at > 1 && at != self && hops < 64; ++hops) {
        auto up = parent.find(at);
        if (up == parent.end()) break;
        at = up->second;
      }
      if (at == self) out.push_back(p.text());
    }
    return out;
  }
  std::optional<std::string> locale() override { return inner_->locale(); }
  std::optional<std::int32_t> main_pid_of_path(const std::string& path) override {
    return inner_->main_pid_of_path(path);
  }
  std::optional<std::vector<call_window::AxWindow>> windows(std::int32_t pid) override {
    return inner_->windows(pid);
  }
  void set_manual_accessibility(std::int32_t pid, bool on) override {
    inner_->set_manual_accessibility(pid, on);
  }
  std::vector<MicUser> mic_users() override { return inner_->mic_users(); }
  bool watch_mic_users(std::function<void()> fn) override {
    return inner_->watch_mic_users(std::move(fn));
  }
  bool mic_users_watched() override { return inner_->mic_users_watched(); }
  call_window::Element focused_window(std::int32_t pid) override {
    return inner_->focused_window(pid);
  }

 private:
  std::shared_ptr<call_window::Desktop> inner_;
};

// The session's desktop scoped to this test's own processes.
inline std::shared_ptr<call_window::Desktop> own_tree_desktop() {
  return std::make_shared<OwnTreeDesktop>(desktop_linux::make_desktop());
}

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
    previous_ = call_window::set_desktop(own_tree_desktop());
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
