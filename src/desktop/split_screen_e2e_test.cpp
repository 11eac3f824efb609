// Making room for the notepad on a real desktop: the call fixture's window under openbox is moved
// by the placement through the accessibility bus and X11, the monitors and their work area come
// from the GTK shell, and both windows are read back over a separate X connection.
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/call_detect.h"
#include "desktop/split_screen.h"
#include "platform/call_window.h"
#include "platform/linux/call_window_e2e_fixture.h"
#include "platform/linux/desktop.h"
#include "shell/gtk_shell.h"
#include "support/call_fixture.h"
#include "support/drive_app.h"
#include "support/eventually.h"
#include "support/shell_x11.h"
#include "support/temp_dir.h"
#include "support/x11_probe.h"
#include "support/xvfb.h"

// After the project's headers: X11's macros (None, Bool) would break theirs.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quill::desktop {
namespace {

namespace call_window = platform::call_window;
namespace desktop_linux = platform::desktop_linux;

using namespace std::chrono_literals;
using test::add_top_panel;
using test::CallFixture;
using test::eventually;
using test::XRect;
using util::Json;

constexpr int PANEL = 40;  // a dock along the top edge takes this much of the work area

class PlacementE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::shared_desktop({.accessibility = true, .window_manager = true});
  }
  void SetUp() override {
    ASSERT_TRUE(shell::gtk_display_available());
    // Only this test's own processes: a call stand-in of a test running beside it is not its call.
    previous_ = call_window::set_desktop(platform::e2e::own_tree_desktop());
    call_window::FLAGS.reset();
    probe = test::X11Probe::connect();
    ASSERT_NE(probe, nullptr);
  }
  void TearDown() override {
    call_detect::CALL_APP.set(std::nullopt);
    call_window::set_desktop(previous_);
    call_window::FLAGS.reset();
  }

  void run(const std::function<void(shell::App&)>& steps) {
    shell::GtkBuilder builder;
    shell::Context ctx;
    ctx.product_name = "Quill";
    ctx.identifier = "com.larkwell.quill.placementtest";
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Quill notepad";
    main.width = 500;
    main.height = 400;
    ctx.windows.push_back(main);
    ctx.serve = [](std::string_view) {
      return shell::ServedFile{"<!doctype html><title>Quill</title>", "text/html", {}};
    };
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    auto code = test::drive_app(**app, steps, [this](shell::App& handle) {
      handle.listen("notepad-split", [this](const Json& p) {
        std::lock_guard lock(mutex);
        split_events.push_back(p);
      });
    });
    ASSERT_TRUE(code.has_value()) << code.error();
  }

  std::vector<Json> events() {
    std::lock_guard lock(mutex);
    return split_events;
  }

  test::TempDir dir;
  std::unique_ptr<test::X11Probe> probe;
  std::shared_ptr<call_window::Desktop> previous_;
  std::mutex mutex;
  std::vector<Json> split_events;
};

TEST_F(PlacementE2E, TheCallWindowFillsTheWorkAreaBesideTheNotepadStrip) {
  auto made = CallFixture::start(
      dir.path() / "opt/zoom/zoom",
      Json::array({CallFixture::window("Zoom Meeting",
                                       Json::array({CallFixture::widget("label", "Anna Berg"),
                                                    CallFixture::widget("button", "Leave")}))}));
  ASSERT_TRUE(made.has_value()) << made.error();
  auto& fixture = **made;
  ASSERT_TRUE(eventually([&] {
    auto w = call_window::windows_of(fixture.pid());
    return w && w->size() == 1;
  }));
  std::uint32_t call = 0;
  ASSERT_TRUE(eventually([&] { return (call = probe->find("Zoom Meeting", fixture.pid())) != 0; }));

  run([&](shell::App& app) {
    add_top_panel(app, PANEL);
    ASSERT_TRUE(eventually([&] {
      auto m = app.monitors();
      return !m.empty() && m[0].work_position.y == PANEL;
    })) << "the window manager never took the panel out of the work area";
    call_detect::CALL_APP.set("Zoom");

    // Asked without the split option: nothing happens and nobody is told.
    EXPECT_EQ(split_screen::place_notepad(app, false, 360), Json());

    // The call's window is read through the accessibility bus with bounded waits: on a busy
    // machine a placement can give up (the notepad then stays where it is), so ask again until
    // one is made, as a user would.
    Json strip;
    std::size_t asked = 0;
    ASSERT_TRUE(eventually(
        [&] {
          ++asked;
          strip = split_screen::place_notepad(app, true, 360);
          return !strip.is_null();
        },
        60s))
        << "no placement in " << asked << " asks";
    const auto work_height = 1024.0 - PANEL;
    EXPECT_EQ(strip.dump(),
              Json({{"x", 920.0}, {"y", double(PANEL)}, {"width", 360.0}, {"height", work_height}})
                  .dump());
    // The ask that placed told the interface that Quill can place windows; an earlier one that
    // gave up on a busy machine (the bounded trust check, the call's process not read yet) may
    // have said false or nothing.
    EXPECT_TRUE(eventually([&] {
      const auto told = events();
      return !told.empty() && told.size() <= asked && told.back() == Json(true);
    })) << events().size()
        << " events for " << asked << " asks";

    // The call window, frame included, takes the work area left of the strip.
    std::optional<XRect> got;
    EXPECT_TRUE(eventually([&] {
      got = probe->frame_rect(call);
      return got == XRect{0, PANEL, 920, 1024 - PANEL};
    })) << (got ? test::to_string(*got) : "no frame");

    // The notepad placed on the strip as the interface does it (its frame on the rectangle)
    // sits beside the call window without overlapping it.
    auto main = app.get_window("main");
    std::uint32_t notepad = 0;
    ASSERT_TRUE(eventually([&] { return (notepad = probe->find("Quill notepad")) != 0; }));
    auto extents = probe->cardinals(notepad, "_NET_FRAME_EXTENTS");
    ASSERT_EQ(extents.size(), 4u);
    ASSERT_TRUE(main->set_position(strip["x"].get<int>(), strip["y"].get<int>()));
    ASSERT_TRUE(main->set_size(strip["width"].get<int>() - int(extents[0] + extents[1]),
                               strip["height"].get<int>() - int(extents[2] + extents[3])));
    EXPECT_TRUE(eventually([&] {
      got = probe->frame_rect(notepad);
      return got == XRect{920, PANEL, 360, 1024 - PANEL};
    })) << (got ? test::to_string(*got) : "no frame");
    EXPECT_EQ(probe->frame_rect(call), (XRect{0, PANEL, 920, 1024 - PANEL}));
  });
  fixture.quit();
}

TEST_F(PlacementE2E, TwoWebCallsInABrowserLeaveItsWindowsAlone) {
  auto made =
      CallFixture::start(dir.path() / "opt/google/chrome/chrome",
                         Json::array({CallFixture::window("Meet - Weekly sync", Json::array()),
                                      CallFixture::window("Meet - Design review", Json::array())}));
  ASSERT_TRUE(made.has_value()) << made.error();
  auto& fixture = **made;
  std::uint32_t first = 0;
  ASSERT_TRUE(eventually([&] {
    auto w = call_window::windows_of(fixture.pid());
    first = probe->find("Meet - Weekly sync", fixture.pid());
    return w && w->size() == 2 && first != 0;
  }));
  run([&](shell::App& app) {
    call_detect::CALL_APP.set("Google Chrome");
    const auto before = probe->frame_rect(first);
    EXPECT_EQ(split_screen::place_notepad(app, true, 360), Json());
    // The browser qualifies, so the interface still hears that Quill can place windows.
    EXPECT_TRUE(eventually([&] { return events() == std::vector<Json>{Json(true)}; }));
    EXPECT_EQ(probe->frame_rect(first), before);
  });
  fixture.quit();
}

}  // namespace
}  // namespace quill::desktop
