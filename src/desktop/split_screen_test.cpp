/*
 * Checks the placement from its parts up to the whole, against in-memory windows and a headless
 * shell. Table tests cover the choice of a browser window by title and the geometry of fit_beside,
 * including what happens to the call window itself. The PlaceNotepad fixture then runs
 * place_notepad end to end, with a faked process, window list and trust check, and records each
 * "notepad-split" event. Because the desktop, the reported call and the trust check are
 * process-wide, the fixture installs them before a test and puts them back afterwards.
 */
#include "desktop/split_screen.h"

#include <gtest/gtest.h>

#include "desktop/call_detect.h"
#include "platform/call_window_memory.h"
#include "shell/headless.h"

namespace quill::desktop {
namespace {

namespace call_window = platform::call_window;

using call_window::MemNode;
using split_screen::Rect;
using util::Json;

// Takes bounds and work area in unscaled pixels, in the order position, size, work position, work
// size; fit_beside divides them all by the scale.
shell::Monitor monitor(int x, int y, int w, int h, int wx, int wy, int ww, int wh, double scale) {
  shell::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = {wx, wy};
  m.work_size = {ww, wh};
  m.scale_factor = scale;
  return m;
}

// A window node with a readable frame in logical pixels, the unit fit_beside compares with the
// scaled-down monitor bounds.
MemNode framed(double x, double y, double w, double h) {
  MemNode n = call_window::mem_window_tree("", {});
  n.position = call_window::Point{x, y};
  n.size = call_window::Size{w, h};
  return n;
}

// Covers both dash forms, alone and mixed, since a hyphen title and an en dash title together are
// still two calls. The near misses "Meet", "Meet -" and "Meeting - x" must not match, and a
// matching title is ignored when the application is not a listed browser.
TEST(BrowserCallWindow, PicksTheOneMeetTitle) {
  struct Case {
    const char* app;
    std::vector<std::string> titles;
    std::optional<std::size_t> want;
  };
  const std::string dash = "Meet \u2013 Weekly sync";
  for (const auto& c : std::vector<Case>{
           {"Google Chrome", {"Inbox", "Meet - abc-defg-hij", "Docs"}, 1},
           {"Google Chrome", {"Meet - one", "Meet - two"}, std::nullopt},
           {"Google Chrome", {"Meet - one", dash}, std::nullopt},
           {"Safari", {dash}, 0},
           {"Firefox", {"Meet - abc"}, std::nullopt},  // no placement browser
           {"Zoom", {"Meet - abc"}, std::nullopt},
           {"Arc", {"Meet", "Meet -", "Meeting - x"}, std::nullopt},
       }) {
    SCOPED_TRACE(c.app);
    EXPECT_EQ(split_screen::browser_call_window(c.titles, c.app), c.want);
  }
}

TEST(FitBeside, GeometryTable) {
  struct Case {
    const char* what;
    std::vector<shell::Monitor> monitors;
    // The frame before the call, in logical pixels; it is also the expected final frame when no
    // move is given.
    Rect window;
    double width;
    std::optional<Rect> strip;
    std::optional<Rect> moved;
  };
  // At scale 2 this is 1440 by 900 logical pixels, with a work area that starts at y 25 and is 875
  // high.
  const auto retina = monitor(0, 0, 2880, 1800, 0, 50, 2880, 1750, 2);
  // Negative coordinates show that the strip is offset from the work area's own origin: -1920 +
  // (1920 - 360) = -360.
  const auto left = monitor(-1920, 0, 1920, 1080, -1920, 0, 1920, 1040, 1);
  for (const auto& c : std::vector<Case>{
           {"scale 2",
            {retina},
            {200, 100, 800, 600},
            360,
            Rect{1080, 25, 360, 875},
            Rect{0, 25, 1080, 875}},
           {"too narrow", {retina}, {200, 100, 800, 600}, 800, std::nullopt, std::nullopt},
           {"left of the main screen",
            {retina, left},
            {-1500, 200, 600, 400},
            360,
            Rect{-360, 0, 360, 1040},
            Rect{-1920, 0, 1560, 1040}},
           {"centre on no screen",
            {retina},
            {5000, 100, 800, 600},
            360,
            std::nullopt,
            std::nullopt},
           {"no screens", {}, {200, 100, 800, 600}, 360, std::nullopt, std::nullopt},
           {"scale 1.5",
            {monitor(0, 0, 2400, 1600, 0, 60, 2400, 1540, 1.5)},
            {10, 10, 100, 100},
            400,
            Rect{1200, 40, 400, 1026.6666666666667},
            Rect{0, 40, 1200, 1026.6666666666667}},
       }) {
    SCOPED_TRACE(c.what);
    // The test keeps a share of the node so that it can read the frame back after fit_beside has
    // worked through the element.
    auto tree =
        std::make_shared<MemNode>(framed(c.window.x, c.window.y, c.window.width, c.window.height));
    call_window::AxWindow w{"Zoom Meeting", call_window::mem_element(tree)};
    auto strip = split_screen::fit_beside("Zoom", c.monitors, c.width, {w});
    // This has to stop the test on a mismatch, because the block below dereferences the expected
    // strip whenever there is an actual one.
    ASSERT_EQ(strip.has_value(), c.strip.has_value());
    if (strip) {
      EXPECT_DOUBLE_EQ(strip->x, c.strip->x);
      EXPECT_DOUBLE_EQ(strip->y, c.strip->y);
      EXPECT_DOUBLE_EQ(strip->width, c.strip->width);
      EXPECT_DOUBLE_EQ(strip->height, c.strip->height);
    }
    const Rect now{tree->position->x, tree->position->y, tree->size->width, tree->size->height};
    const Rect want = c.moved.value_or(c.window);  // untouched unless moved
    EXPECT_DOUBLE_EQ(now.x, want.x);
    EXPECT_DOUBLE_EQ(now.y, want.y);
    EXPECT_DOUBLE_EQ(now.width, want.width);
    EXPECT_DOUBLE_EQ(now.height, want.height);
  }
}

// Three ways to get no strip on a screen that has ample room: no window is chosen, the chosen one
// refuses to move, or its frame can't be read.
TEST(FitBeside, NoCallWindowOrAnUnmovableOne) {
  const auto screen = monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040, 1);
  auto plain = std::make_shared<MemNode>(framed(10, 10, 400, 300));
  // FaceTime has no call-window titles: nothing is chosen.
  EXPECT_EQ(split_screen::fit_beside("FaceTime", {screen}, 360,
                                     {{"FaceTime", call_window::mem_element(plain)}}),
            std::nullopt);
  auto stuck = std::make_shared<MemNode>(framed(10, 10, 400, 300));
  // The frame is readable and the geometry fits, so the refusal is met only at the final set_frame
  // step.
  stuck->refuse_position = true;
  EXPECT_EQ(split_screen::fit_beside("Zoom", {screen}, 360,
                                     {{"Zoom Meeting", call_window::mem_element(stuck)}}),
            std::nullopt);
  // Built without the position and size that framed adds, so fit_beside gives up before it looks
  // for a monitor.
  auto unread = std::make_shared<MemNode>(call_window::mem_window_tree("", {}));
  EXPECT_EQ(split_screen::fit_beside("Zoom", {screen}, 360,
                                     {{"Zoom Meeting", call_window::mem_element(unread)}}),
            std::nullopt);
}

// Stands in for the desktop around place_notepad: a test describes the running call with call(),
// then asks for a placement and looks at the answer, the events and the recorded effects on the
// desktop.
class PlaceNotepad : public ::testing::Test {
 protected:
  std::shared_ptr<call_window::MemDesktop> desk = std::make_shared<call_window::MemDesktop>();
  std::shared_ptr<call_window::Desktop> old;
  std::unique_ptr<shell::HeadlessApp> app;
  std::vector<Json> split_events;

  void SetUp() override {
    old = call_window::set_desktop(desk);
    // Switch-on flags are global too; cleared here, they can't carry a process id over from an
    // earlier test.
    call_window::FLAGS.reset();
    shell::HeadlessBuilder builder;
    app = std::move(*builder.build_headless(shell::Context{}));
    ASSERT_TRUE(app->start(nullptr).has_value());
    app->set_monitors({monitor(0, 0, 2880, 1800, 0, 50, 2880, 1750, 2)});
    app->listen("notepad-split", [this](const Json& p) { split_events.push_back(p); });
    // A fixed answer keeps the result independent of whether the machine running the test has an
    // accessibility bus.
    split_screen::set_trust_check([] { return true; });
  }
  void TearDown() override {
    call_detect::CALL_APP.set(std::nullopt);
    split_screen::set_trust_check(nullptr);
    call_window::set_desktop(old);
  }
  // Sets up what place_notepad looks up in turn: the reported name, the process behind it and that
  // process's windows. The path has to be one that the lookup recognises for the name, or no pid
  // is found.
  void call(const char* name, const char* path, std::int32_t pid,
            std::vector<std::pair<std::string, MemNode>> windows) {
    desk->set_processes({path});
    desk->set_main_pid(path, pid);
    desk->set_windows(pid, std::move(windows));
    call_detect::CALL_APP.set(name);
  }
};

// The window's centre is (600, 400), inside the 1440 by 900 logical screen. A strip of 360 leaves
// 1440 - 360 = 1080 for the call, so the strip starts at x 1080 and the window ends up 1080 by
// 875.
TEST_F(PlaceNotepad, TheWorkedExample) {
  call("Zoom", "/opt/zoom/zoom", 100, {{"Zoom Meeting", framed(200, 100, 800, 600)}});
  EXPECT_EQ(split_screen::place_notepad(*app, false, 360), Json(nullptr));
  EXPECT_TRUE(split_events.empty());  // split false: nothing at all

  auto got = split_screen::place_notepad(*app, true, 360);
  EXPECT_EQ(got.dump(), R"({"x":1080.0,"y":25.0,"width":360.0,"height":875.0})");
  EXPECT_EQ(split_events, std::vector<Json>{Json(true)});
  auto windows = desk->windows(100);
  ASSERT_TRUE(windows && windows->size() == 1);
  EXPECT_EQ(call_window::ax_value(*(*windows)[0].element, call_window::ValueKind::size),
            std::make_pair(1080.0, 875.0));
}

// The event comes before the trust exit and the manual accessibility switch after it, so a false
// check yields one event and no switch.
TEST_F(PlaceNotepad, UntrustedStillTellsTheInterface) {
  split_screen::set_trust_check([] { return false; });
  call("Google Chrome", "/opt/google/chrome/chrome", 200,
       {{"Meet - abc", framed(200, 100, 800, 600)}});
  EXPECT_EQ(split_screen::place_notepad(*app, true, 360), Json(nullptr));
  EXPECT_EQ(split_events, std::vector<Json>{Json(false)});
  EXPECT_TRUE(desk->manual_switches().empty());  // nothing was asked of the browser
}

// The switch is made before the windows are read, so it is recorded even though the two matching
// titles then leave nothing to place.
TEST_F(PlaceNotepad, BrowsersGetManualAccessibilityAndTwoMeetTabsGiveNull) {
  call("Google Chrome", "/opt/google/chrome/chrome", 200,
       {{"Meet - one", framed(200, 100, 800, 600)}, {"Meet - two", framed(0, 0, 10, 10)}});
  EXPECT_EQ(split_screen::place_notepad(*app, true, 360), Json(nullptr));
  EXPECT_EQ(split_events, std::vector<Json>{Json(true)});
  EXPECT_TRUE(call_window::FLAGS.on().contains(200));
  EXPECT_EQ(desk->manual_switches(), (std::vector<std::pair<std::int32_t, bool>>{{200, true}}));
}

// Trust is granted here, so the silence comes from the application: it passes neither test that
// guards the event, and fit_beside finds no call window for it.
TEST_F(PlaceNotepad, FaceTimeIsNeitherToldNorPlaced) {
  call("FaceTime", "/Applications/FaceTime.app/Contents/MacOS/FaceTime", 300,
       {{"FaceTime", framed(200, 100, 800, 600)}});
  EXPECT_EQ(split_screen::place_notepad(*app, true, 360), Json(nullptr));
  EXPECT_TRUE(split_events.empty());
}

// Both exits, no reported call and no process for it, lie before the trust check, so no event is
// sent in either case.
TEST_F(PlaceNotepad, NoCallNoPid) {
  EXPECT_EQ(split_screen::place_notepad(*app, true, 360), Json(nullptr));
  call_detect::CALL_APP.set("Zoom");  // reported, but no process
  EXPECT_EQ(split_screen::place_notepad(*app, true, 360), Json(nullptr));
  EXPECT_TRUE(split_events.empty());
}

}  // namespace
}  // namespace quill::desktop
