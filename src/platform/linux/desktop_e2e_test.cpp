// The call-window reader and call detection against real applications: the call fixture's GTK
// windows over the private desktop's accessibility bus, its streams on a private sound server,
// and its processes in /proc.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/call_detect.h"
#include "platform/call_window.h"
#include "platform/linux/desktop.h"
#include "platform/native/linux/atspi_client.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/call_fixture.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "util/log.h"

namespace quill::platform {
namespace {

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

Json zoom_meeting(bool leave_enabled) {
  return Json::array({CallFixture::window(
      "Zoom Meeting", Json::array({CallFixture::widget("label", "Anna Berg"),
                                   CallFixture::widget("button", "Leave", "", leave_enabled)}))});
}

TEST_F(CallWindowE2E, ZoomRules) {
  const std::string path = "opt/zoom/zoom";
  {
    auto f = start(path, zoom_meeting(true));
    ASSERT_TRUE(f);
    EXPECT_EQ(settled("Zoom", exe(path), CallVerdict::InCall), CallVerdict::InCall);
    // The tree as the reader sees it: the window, then its widgets in order.
    auto windows = call_window::windows_of(f->pid());
    ASSERT_TRUE(windows && windows->size() == 1);
    auto nodes = call_window::window_nodes("Zoom", *windows);
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes.front().role, "AXWindow");
    EXPECT_EQ(nodes.front().title, "Zoom Meeting");
    auto leave =
        std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.title == "Leave"; });
    ASSERT_NE(leave, nodes.end());
    EXPECT_EQ(leave->role, "AXButton");
    EXPECT_TRUE(leave->enabled);
  }
  {
    auto f = start(path, zoom_meeting(false));
    ASSERT_TRUE(f);
    EXPECT_EQ(settled("Zoom", exe(path), CallVerdict::NoCall), CallVerdict::NoCall);
  }
  {
    auto f = start(path, Json::array({CallFixture::window("Zoom Workplace", Json::array())}));
    ASSERT_TRUE(f);
    EXPECT_EQ(settled("Zoom", exe(path), CallVerdict::NoCall), CallVerdict::NoCall);
  }
}

TEST_F(CallWindowE2E, TeamsRules) {
  const std::string path = "usr/bin/teams-for-linux";
  {
    auto f = start(
        path, Json::array({CallFixture::window(
                  "Budget | Microsoft Teams",
                  Json::array({Json{
                      {"role", "group"},
                      {"name", ""},
                      {"description", "Calling controls"},
                      {"children", Json::array({CallFixture::widget("button", "Leave")})}}}))}));
    ASSERT_TRUE(f);
    EXPECT_EQ(settled("Microsoft Teams", exe(path), CallVerdict::InCall), CallVerdict::InCall);
  }
  {
    // A tab window with a chat's name: looked into, and its hang-up button shows the call.
    auto f = start(path, Json::array({CallFixture::window(
                             "Chat | Anna Berg | Microsoft Teams",
                             Json::array({CallFixture::widget("menuitem", "Hang up")}))}));
    ASSERT_TRUE(f);
    EXPECT_EQ(settled("Microsoft Teams", exe(path), CallVerdict::InCall), CallVerdict::InCall);
  }
  {
    auto f = start(
        path,
        Json::array({CallFixture::window("Budget | Microsoft Teams",
                                         Json::array({CallFixture::widget("button", "Leave")}))}));
    ASSERT_TRUE(f);
    EXPECT_EQ(settled("Microsoft Teams", exe(path), CallVerdict::NoCall), CallVerdict::NoCall);
  }
}

TEST_F(CallWindowE2E, TreeIsCutAtItsLimit) {
  auto f = start("opt/zoom/zoom", Json::array({CallFixture::window("Zoom Meeting", Json::array())}),
                 {"--fill", "4500"});
  ASSERT_TRUE(f);
  auto windows = call_window::windows_of(f->pid());
  ASSERT_TRUE(windows && windows->size() == 1);
  EXPECT_EQ(call_window::walk(*windows->front().element, 4000).size(), 4000u);
  EXPECT_EQ(call_window::window_nodes("Zoom", *windows).size(), 4000u);
}

TEST_F(CallWindowE2E, AStoppedApplicationGivesNoEvidenceAfterTheTimeOut) {
  const std::string path = "opt/zoom/zoom";
  auto f = start(path, zoom_meeting(true));
  ASSERT_TRUE(f);
  ASSERT_EQ(settled("Zoom", exe(path), CallVerdict::InCall), CallVerdict::InCall);
  auto windows = call_window::windows_of(f->pid());
  ASSERT_TRUE(windows && !windows->empty());
  f->signal(SIGSTOP);
  const auto start_at = std::chrono::steady_clock::now();
  EXPECT_EQ(call_window::app_in_call("Zoom", exe(path)), CallVerdict::Unknown);
  // A window read before it stopped: its one element read fails within one time-out.
  auto nodes = call_window::walk(*windows->front().element, 4000);
  const auto took = std::chrono::steady_clock::now() - start_at;
  EXPECT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes.front(), call_window::AxNode{});
  EXPECT_LT(took, 4s);
  f->signal(SIGCONT);
}

TEST_F(CallWindowE2E, PidAndMainProcessRules) {
  const std::string path = "opt/brave.com/brave/brave";
  auto f = start(path, Json::array({CallFixture::window("Meet - abc", Json::array())}),
                 {"--child", "--record"});
  ASSERT_TRUE(f);
  ASSERT_GT(f->child(), 0);
  // The child runs the same executable: its main process is the fixture itself.
  EXPECT_EQ(call_window::main_pid_of_path(exe(path)), f->pid());
  EXPECT_EQ(call_window::pid_of_app("Brave"), f->pid());
  EXPECT_EQ(call_window::pid_of_app("Webex"), std::nullopt);
  // The child holds the microphone, named by its executable.
  std::vector<MicUser> users;
  EXPECT_TRUE(eventually([&] {
    users = call_window::desktop().mic_users();
    return std::find(users.begin(), users.end(),
                     MicUser{exe(path), static_cast<std::uint32_t>(f->child())}) != users.end();
  }));
}

TEST_F(CallWindowE2E, PlayingIntoTheOutputIsNotUsingTheMicrophone) {
  auto player = start("usr/share/discord/Discord", Json::array(), {"--play"});
  ASSERT_TRUE(player);
  auto recorder = start("opt/Jitsi Meet/jitsi-meet", Json::array(), {"--record"});
  ASSERT_TRUE(recorder);
  std::vector<MicUser> users;
  ASSERT_TRUE(eventually([&] {
    users = call_window::desktop().mic_users();
    return !users.empty();
  }));
  for (const auto& u : users) EXPECT_NE(u.pid, static_cast<std::uint32_t>(player->pid()));
  EXPECT_EQ(users.front().comm, exe("opt/Jitsi Meet/jitsi-meet"));
}

TEST_F(CallWindowE2E, SetFrameMovesTheWindow) {
  auto f = start("opt/zoom/zoom", zoom_meeting(true));
  ASSERT_TRUE(f);
  auto windows = call_window::windows_of(f->pid());
  ASSERT_TRUE(windows && windows->size() == 1);
  auto& element = *windows->front().element;
  ASSERT_TRUE(element.set_frame(140, 160, 420, 330));
  std::pair<double, double> size{-1, -1}, pos{-1, -1};
  EXPECT_TRUE(eventually(
      [&] {
        size = call_window::ax_value(element, call_window::ValueKind::size).value_or(size);
        pos = call_window::ax_value(element, call_window::ValueKind::point).value_or(pos);
        // Position and size of the frame, decorations included.
        return size == std::make_pair(420.0, 330.0) && pos == std::make_pair(140.0, 160.0);
      },
      10s))
      << size.first << "x" << size.second << " at " << pos.first << "," << pos.second;
}

TEST_F(CallWindowE2E, SessionAccessibilityIsTurnedOffOnlyWhenQuillTurnedItOn) {
  const auto before = native::atspi::accessibility_enabled();
  ASSERT_TRUE(before.has_value());
  // Off: switched on for a browser, off again after a sweep period without a touch.
  ASSERT_TRUE(native::atspi::set_accessibility_enabled(false));
  call_window::switch_on_manual_accessibility(4242);
  EXPECT_EQ(native::atspi::accessibility_enabled(), true);
  call_window::sweep_manual_accessibility();
  EXPECT_EQ(native::atspi::accessibility_enabled(), true);
  call_window::sweep_manual_accessibility();
  EXPECT_EQ(native::atspi::accessibility_enabled(), false);
  // On already (a screen reader needs it): never turned off.
  ASSERT_TRUE(native::atspi::set_accessibility_enabled(true));
  call_window::switch_on_manual_accessibility(4242);
  call_window::sweep_manual_accessibility();
  call_window::sweep_manual_accessibility();
  EXPECT_EQ(native::atspi::accessibility_enabled(), true);
  native::atspi::set_accessibility_enabled(*before);
}

// The detection task over the real desktop, on the fake clock.
class DetectionE2E : public CallWindowE2E {
 protected:
  void SetUp() override {
    CallWindowE2E::SetUp();
    shell::HeadlessBuilder builder;
    builder.plugin(settings);
    shell::Context ctx;
    shell::WindowConfig banner;
    banner.label = "callbanner";
    ctx.windows.push_back(banner);
    app = std::move(*builder.build_headless(std::move(ctx)));
    ASSERT_TRUE(app->start(nullptr).has_value());
    for (const char* e : {"notes-call-detected", "notes-call-ended"})
      app->listen(e, [this, e](const Json& payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(e, payload);
      });
    notes::RECORDING = false;
    call_detect::WatchEnv env;
    env.app = app.get();
    env.tx = channel.first;
    env.clock = &clock;
    env.runtime = &runtime;
    watch = std::make_shared<call_detect::Watch>(std::move(env));
  }
  void TearDown() override {
    watch->stop();
    runtime.shutdown();
    notes::RECORDING = false;
    CallWindowE2E::TearDown();
  }
  std::vector<std::pair<std::string, Json>> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool call_ended_sent() {
    while (auto m = channel.second.try_recv())
      if (std::holds_alternative<notes::msg::CallEnded>(*m)) return true;
    return false;
  }

  test::TempDir home;
  std::shared_ptr<shell::SettingsStore> settings =
      std::make_shared<shell::SettingsStore>(home.path());
  std::unique_ptr<shell::HeadlessApp> app;
  util::FakeClock clock;
  util::Runtime runtime{2, 4};
  std::pair<notes::NotesTx, notes::NotesRx> channel = util::make_channel<notes::Msg>();
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  std::shared_ptr<call_detect::Watch> watch;
};

TEST_F(DetectionE2E, ACallIsDetectedWithinOnePollAndItsEndReportedWhenTheAppQuits) {
  util::LogCapture log;
  auto f = start("opt/zoom/zoom", zoom_meeting(true), {"--record"});
  ASSERT_TRUE(f);
  watch->start();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(call_detect::POLL_INTERVAL);
  ASSERT_TRUE(eventually([&] { return watch->polls() == 1; }));
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, Json>>{{"notes-call-detected", "Zoom"}}));
  EXPECT_EQ(call_detect::CALL_APP.get(), "Zoom");
  EXPECT_TRUE(log.contains(
      fmt::format("call: detected Zoom (mic: {} {})", f->pid(), exe("opt/zoom/zoom"))));
  // No window title or node text reaches the log.
  EXPECT_FALSE(log.contains("Anna Berg"));
  EXPECT_FALSE(log.contains("Zoom Meeting"));
  watch->stop();
  f->quit();
  watch->poll();
  EXPECT_EQ(seen().back(), (std::pair<std::string, Json>{"notes-call-ended", Json()}));
  EXPECT_FALSE(call_detect::IN_CALL.load());
  EXPECT_FALSE(call_ended_sent());  // no recording
}

TEST_F(DetectionE2E, CallEndedOnlyWhileRecordingAndTheSettingIsNotFalse) {
  for (bool setting_false : {false, true}) {
    if (setting_false) settings->set("stopNotesOnCallEnd", false);
    auto f = start("opt/zoom/zoom", zoom_meeting(true), {"--record"});
    ASSERT_TRUE(f);
    watch->poll();
    ASSERT_EQ(seen().back().first, "notes-call-detected");
    notes::RECORDING = true;
    watch->poll();
    f->quit();
    watch->poll();
    EXPECT_EQ(seen().back().first, "notes-call-ended");
    EXPECT_EQ(call_ended_sent(), !setting_false);
    notes::RECORDING = false;
    watch->poll();
  }
}

}  // namespace
}  // namespace quill::platform
