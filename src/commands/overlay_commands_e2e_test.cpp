// The call banner, the quick to-do box and click-through with the GTK shell on a private display
// under openbox, read back over a separate X connection: where the window manager put them,
// whether the focus moved, and the main window's input shape.
#include <algorithm>
#include <future>

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "commands/desktop_commands.h"
#include "commands/overlay_commands.h"
#include "shell/gtk_shell.h"
#include "support/drive_app.h"
#include "support/eventually.h"
#include "support/shell_x11.h"
#include "support/x11_probe.h"
#include "support/xvfb.h"

// X11's headers after gtest: their macros (None, Bool) would break gtest's.

namespace quill::commands {
namespace {

using namespace std::chrono_literals;
using test::activate_main;
using test::add_top_panel;
using test::eventually;
using test::xid;
using test::XRect;

constexpr int PANEL = 30;
constexpr const char* PAGE = "<!doctype html><title>Quill</title><body></body>";

class OverlayCommandsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::shared_desktop({.accessibility = false, .window_manager = true});
  }
  void SetUp() override {
    ASSERT_TRUE(shell::gtk_display_available());
    probe = test::X11Probe::connect();
    ASSERT_NE(probe, nullptr);
  }

  // Runs the GTK app with a visible main window; `steps` drives it from another thread.
  void run(const std::function<void(shell::App&)>& steps) {
    shell::GtkBuilder builder;
    shell::Context ctx;
    ctx.product_name = "Quill";
    ctx.identifier = "com.larkwell.quill.overlaycommands";
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Quill main";
    main.width = 640;
    main.height = 400;
    ctx.windows.push_back(main);
    ctx.serve = [](std::string_view) { return shell::ServedFile{PAGE, "text/html", {}}; };
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    auto code = test::drive_app(**app, steps);
    ASSERT_TRUE(code.has_value()) << code.error();
  }

  std::unique_ptr<test::X11Probe> probe;
};

TEST_F(OverlayCommandsE2E, TheBannerSitsInTheWorkAreasTopRightCornerAndLeavesTheFocus) {
  run([&](shell::App& app) {
    add_top_panel(app, PANEL);
    shell::Monitor primary;
    ASSERT_TRUE(eventually(
        [&] {
          primary = app.monitors().front();
          return primary.work_position.y == PANEL;
        },
        30s))
        << "the work area never left room for the panel";
    const auto main_id = activate_main(app, *probe);

    // Twice: one banner, in the same place. The banner is built on the main thread, which a busy
    // machine can keep past the 10 s a call waits for it (the call then says so and the banner
    // comes all the same): the first call is made again until the banner is there.
    std::expected<void, std::string> shown;
    ASSERT_TRUE(eventually(
        [&] { return (shown = show_call_banner(app, "Zoom", "Ctrl+Shift+N", true)).has_value(); },
        60s))
        << shown.error();
    shown = show_call_banner(app, "Zoom", "Ctrl+Shift+N", true);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    auto banner = app.get_window("callbanner");
    ASSERT_NE(banner, nullptr);
    std::uint32_t id = 0;
    ASSERT_TRUE(
        eventually([&] { return (id = xid(app, banner)) != 0 && probe->viewable(id); }, 60s));
    const XRect expected{primary.work_position.x + primary.work_size.width - 392,
                         primary.work_position.y, 392, 144};
    std::optional<XRect> rect;
    EXPECT_TRUE(eventually(
        [&] {
          rect = probe->frame_rect(id);
          return rect && *rect == expected;
        },
        30s))
        << (rect ? test::to_string(*rect) : "no geometry") << " wanted "
        << test::to_string(expected);
    EXPECT_TRUE(eventually([&] { return probe->find_unmanaged("Quill").size() == 1u; }))
        << probe->find_unmanaged("Quill").size() << " banners";
    // The call application (here the main window) keeps the focus.
    EXPECT_EQ(probe->active_window(), main_id);
  });
}

TEST_F(OverlayCommandsE2E, TheQuickTodoBoxOpensCentredAndFocused) {
  run([&](shell::App& app) {
    activate_main(app, *probe);
    QUICK_TODO_FROM_OTHER_APP = true;
    auto shown = show_quick_todo(app);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    // Opened from Quill's own window: nothing to hand back later.
    EXPECT_FALSE(QUICK_TODO_FROM_OTHER_APP.load());
    auto box = app.get_window("quicktodo");
    std::uint32_t id = 0;
    ASSERT_TRUE(
        eventually([&] { return (id = xid(app, box)) != 0 && probe->active_window() == id; }, 30s))
        << "the box never took the focus";
    const auto area = app.monitors().front();
    std::optional<XRect> rect;
    EXPECT_TRUE(eventually(
        [&] {
          rect = probe->client_rect(id);
          return rect && rect->width == 520 &&
                 std::abs(rect->x - (area.work_position.x + (area.work_size.width - 520) / 2)) <=
                     1 &&
                 std::abs(rect->y - (area.work_position.y + (area.work_size.height - 96) / 2)) <= 1;
        },
        30s))
        << (rect ? test::to_string(*rect) : "no geometry");
  });
}

TEST_F(OverlayCommandsE2E, ClickThroughEmptiesTheMainWindowsInputShapeAndBack) {
  run([&](shell::App& app) {
    const auto id = activate_main(app, *probe);
    ASSERT_TRUE(with_main_ns_window(app, true).has_value());
    std::optional<std::vector<XRect>> shape;
    EXPECT_TRUE(eventually(
        [&] {
          shape = probe->input_shape(id);
          return shape && shape->empty();
        },
        30s));
    ASSERT_TRUE(with_main_ns_window(app, false).has_value());
    EXPECT_TRUE(eventually(
        [&] {
          shape = probe->input_shape(id);
          return shape && !shape->empty();
        },
        30s));
  });
}

// The Notepad strip as the main window's page applies it through the shell: minimum size, size,
// position and above-others, then the saved frame back.
TEST_F(OverlayCommandsE2E, TheNotepadStripTakesTheWorkAreasRightEdgeAndTheFrameComesBack) {
  run([&](shell::App& app) {
    add_top_panel(app, PANEL);
    shell::Monitor area;
    ASSERT_TRUE(eventually(
        [&] {
          area = app.monitors().front();
          return area.work_position.y == PANEL;
        },
        30s));
    auto main = app.get_window("main");
    const auto id = activate_main(app, *probe);
    std::optional<XRect> saved;
    ASSERT_TRUE(eventually([&] { return (saved = probe->frame_rect(id)).has_value(); }));
    const auto above = [&] {
      const auto states = probe->atoms(id, "_NET_WM_STATE");
      return std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE") != states.end();
    };

    const int x = area.work_position.x + area.work_size.width - 360;
    ASSERT_TRUE(main->set_min_size(360, 400));
    ASSERT_TRUE(main->set_size(360, area.work_size.height));
    ASSERT_TRUE(main->set_position(x, area.work_position.y));
    ASSERT_TRUE(main->set_always_on_top(true));
    std::optional<XRect> frame, client;
    EXPECT_TRUE(eventually(
        [&] {
          frame = probe->frame_rect(id);
          client = probe->client_rect(id);
          return frame && client && frame->x == x && frame->y == area.work_position.y &&
                 client->width == 360 && above();
        },
        30s))
        << (frame ? test::to_string(*frame) : "no geometry");

    // A move past the left edge of the work area is kept inside it by the page; the shell puts
    // the window where it is told.
    ASSERT_TRUE(main->set_position(area.work_position.x, area.work_position.y));
    EXPECT_TRUE(eventually(
        [&] {
          frame = probe->frame_rect(id);
          return frame && frame->x == area.work_position.x && frame->y == area.work_position.y;
        },
        30s))
        << (frame ? test::to_string(*frame) : "no geometry");

    // Leaving the Notepad: the saved frame, the ordinary minimum, not above.
    ASSERT_TRUE(main->set_min_size(500, 400));
    ASSERT_TRUE(main->set_size(saved->width - (frame->width - client->width),
                               saved->height - (frame->height - client->height)));
    ASSERT_TRUE(main->set_position(saved->x, saved->y));
    ASSERT_TRUE(main->set_always_on_top(false));
    EXPECT_TRUE(eventually(
        [&] {
          frame = probe->frame_rect(id);
          return frame && *frame == *saved && !above();
        },
        30s))
        << (frame ? test::to_string(*frame) : "no geometry") << " wanted "
        << test::to_string(*saved);
  });
}

}  // namespace
}  // namespace quill::commands
