// The call-window reader against real applications: the call fixture's GTK windows over the
// private desktop's accessibility bus, its streams on a private sound server, and its processes
// in /proc.
#include <csignal>
#include <cstdlib>

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include "platform/call_window.h"
#include "platform/linux/call_window_e2e_fixture.h"
#include "platform/linux/desktop.h"
#include "platform/native/linux/atspi_client.h"

namespace quill::platform {
namespace {

using e2e::CallWindowE2E;
using e2e::zoom_meeting;
using namespace std::chrono_literals;
using call_window::CallVerdict;
using test::CallFixture;
using test::eventually;
using util::Json;

// The roles the readers look for carry the names they look for (a password field among them, which
// the name reader must skip); any other role keeps AT-SPI's own name, or its number.
TEST(AtspiRoles, NamedForTheirReaders) {
  struct Case {
    std::uint32_t role;
    const char* name;
  };
  const Case cases[] = {
      {ATSPI_ROLE_PUSH_BUTTON, "AXButton"}, {ATSPI_ROLE_PASSWORD_TEXT, "AXSecureTextField"},
      {ATSPI_ROLE_DIALOG, "AXWindow"},      {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
      {ATSPI_ROLE_LABEL, "label"},          {ATSPI_ROLE_LIST_ITEM, "list item"},
      {ATSPI_ROLE_PANEL, "panel"},          {ATSPI_ROLE_HEADING, "role 83"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_linux::role_name(c.role), c.name) << c.role;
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

}  // namespace
}  // namespace quill::platform
