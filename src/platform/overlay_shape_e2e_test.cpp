// The overlays on a screen with and without a compositing manager: the packed interface's pages
// in the GTK shell under openbox, their windows' bounding shapes read back over a separate X
// connection and the screen read back as a picture. Without compositing the voice bar is cut to
// the pill its page draws, follows the pill as it changes and shows it fully painted; only
// painted boxes and text count as drawn; with xcompmgr running the window stays whole where the
// views draw with OpenGL, and it follows the compositing manager going away and coming back; where
// they draw on the processor it stays cut.
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/assets.h"
#include "platform/overlay.h"
#include "platform/window_utils.h"
#include "shell/drawing.h"
#include "shell/gtk_shell.h"
#include "support/drive_app.h"
#include "support/eventually.h"
#include "support/shell_x11.h"
#include "support/temp_dir.h"
#include "support/x11_probe.h"
#include "support/xvfb.h"

namespace quill::platform {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::xid;
using test::XRect;
using util::Json;

constexpr int BAR_WIDTH = 460, BAR_HEIGHT = 52;

// The latest answer of each kind from the page.
class Answers {
 public:
  void set(const Json& value) {
    std::lock_guard lock(mutex_);
    last_ = value;
  }
  Json take() {
    std::lock_guard lock(mutex_);
    return std::exchange(last_, Json());
  }

 private:
  std::mutex mutex_;
  Json last_;
};

// The union of a shape's rectangles.
XRect bounds(const std::vector<XRect>& rects) {
  if (rects.empty()) return {};
  int l = rects[0].x, t = rects[0].y, r = l + rects[0].width, b = t + rects[0].height;
  for (const auto& x : rects) {
    l = std::min(l, x.x);
    t = std::min(t, x.y);
    r = std::max(r, x.x + x.width);
    b = std::max(b, x.y + x.height);
  }
  return {l, t, r - l, b - t};
}

bool covers(const std::vector<XRect>& rects, int x, int y) {
  for (const auto& r : rects)
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
  return false;
}

std::string describe(const std::optional<std::vector<XRect>>& rects) {
  if (!rects) return "no shape";
  std::string out;
  for (const auto& r : *rects) out += test::to_string(r) + " ";
  return out.empty() ? "empty" : out;
}

class OverlayShapeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::shared_desktop({.accessibility = false, .window_manager = true});
  }
  void SetUp() override {
    ASSERT_TRUE(shell::gtk_display_available());
    probe = test::X11Probe::connect();
    ASSERT_NE(probe, nullptr);
  }

  // Runs the GTK shell with the packed interface and no main window; `steps` drives it from
  // another thread.
  void run(const std::function<void(shell::App&)>& steps) {
    auto ctx = config::generate_context(config::ui_assets());
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    ctx->windows.clear();
    ctx->identifier = "com.larkwell.quill.shapetest";
    shell::GtkBuilder builder;
    auto app = builder.build(std::move(*ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    auto code = test::drive_app(**app, steps, [this](shell::App& handle) {
      overlay::listen_ready(handle);
      handle.listen("t:box", [this](const Json& p) { answers.set(p); });
    });
    ASSERT_TRUE(code.has_value()) << code.error();
  }

  // Whether GTK sees a compositing manager on the screen.
  static bool composited(shell::App& app) {
    std::promise<bool> got;
    auto f = got.get_future();
    if (!app.run_on_main_thread(
            [&] { got.set_value(gdk_screen_is_composited(gdk_screen_get_default())); }))
      return false;
    return f.wait_for(5s) == std::future_status::ready && f.get();
  }

  // The voice bar built, shown and listening; its X window.
  std::uint32_t show_bar(shell::App& app) {
    auto bar = overlay::ensure(app, "voicebar");
    EXPECT_TRUE(bar.has_value()) << bar.error();
    if (!bar) return 0;
    window_utils::show_without_focus(app, *bar);
    std::uint32_t id = 0;
    EXPECT_TRUE(eventually([&] { return (id = xid(app, *bar)) != 0 && probe->viewable(id); }));
    return id;
  }

  // Puts the bar in `state` and gives the box of the element `testid` once the page has drawn
  // it: asked for two frames later, after the page's own report of what it draws.
  XRect drawn(shell::App& app, const std::string& state, const std::string& testid) {
    EXPECT_TRUE(eventually([&] { return app.emit_to("voicebar", "voice-bar", Json(state)); }));
    const std::string script =
        "(() => { const s = window.__QUILL_INTERNALS__; const ask = () => {"
        " const e = document.querySelector('[data-testid=\"" +
        testid +
        "\"]');"
        " if (!e) { requestAnimationFrame(ask); return; }"
        " requestAnimationFrame(() => requestAnimationFrame(() => {"
        " const r = e.getBoundingClientRect(); s.emit('t:box', [r.left, r.top, r.right, "
        "r.bottom]); })); }; ask(); })();";
    EXPECT_TRUE(shell::evaluate_script(app, "voicebar", script));
    Json box;
    EXPECT_TRUE(eventually([&] { return (box = answers.take()).is_array(); }))
        << state << ": the page never drew " << testid;
    if (!box.is_array()) return {};
    // The window is cut to whole pixels around what is drawn.
    const int l = static_cast<int>(std::floor(box[0].get<double>()));
    const int t = static_cast<int>(std::floor(box[1].get<double>()));
    return {l, t, static_cast<int>(std::ceil(box[2].get<double>())) - l,
            static_cast<int>(std::ceil(box[3].get<double>())) - t};
  }

  // Waits until the window's bounding shape is cut to exactly `pill`, then checks that it leaves
  // out the window's margins and the pill's rounded corners.
  void expect_cut_to(std::uint32_t id, const XRect& pill) {
    std::optional<std::vector<XRect>> shape;
    ASSERT_TRUE(eventually(
        [&] {
          shape = probe->bounding_shape(id);
          return shape && bounds(*shape) == pill;
        },
        5s))
        << "pill " << test::to_string(pill) << ", shape " << describe(shape);
    EXPECT_TRUE(covers(*shape, pill.x + pill.width / 2, pill.y + pill.height / 2));
    EXPECT_TRUE(covers(*shape, pill.x, pill.y + pill.height / 2));
    EXPECT_TRUE(covers(*shape, pill.x + pill.width - 1, pill.y + pill.height / 2));
    for (auto [x, y] : {std::pair{0, 0},
                        {BAR_WIDTH - 1, 0},
                        {0, BAR_HEIGHT - 1},
                        {BAR_WIDTH - 1, BAR_HEIGHT - 1},
                        {pill.x + pill.width / 2, pill.y - 1},
                        {pill.x - 1, pill.y + pill.height / 2},
                        {pill.x, pill.y},
                        {pill.x + pill.width - 1, pill.y + pill.height - 1}})
      EXPECT_FALSE(covers(*shape, x, y)) << x << "," << y << " in " << describe(shape);
  }

  // Whether the screen shows the pill's own dark colour inside it, on rows above and below its
  // text: the page is painted across the whole of the cut window, not only part of it.
  void expect_painted(std::uint32_t id, const XRect& pill) {
    auto at = probe->client_rect(id);
    ASSERT_TRUE(at.has_value());
    const std::string shot = (shots / "screen.png").string();
    std::string seen;
    EXPECT_TRUE(eventually(
        [&] {
          if (!test::shared_desktop().display().screenshot(shot)) return false;
          seen.clear();
          bool dark = true;
          for (auto [x, y] : {std::pair{pill.x + pill.width / 2, pill.y + 3},
                              {pill.x + pill.width / 2, pill.y + pill.height - 3},
                              {pill.x + pill.width / 4, pill.y + pill.height - 3}}) {
            auto grey = test::run_capture(fmt::format(
                "convert '{}' -crop 1x1+{}+{} +repage -format '%[fx:int(255*(r+g+b)/3)]' info:",
                shot, at->x + x, at->y + y));
            seen += fmt::format("{},{}: {} ", x, y, grey.value_or("?"));
            dark = dark && grey && std::atoi(grey->c_str()) < 100;
          }
          return dark;
        },
        5s))
        << "pill " << test::to_string(pill) << ", grey " << seen;
  }

  void expect_whole(std::uint32_t id) {
    std::optional<std::vector<XRect>> shape;
    EXPECT_TRUE(eventually(
        [&] {
          shape = probe->bounding_shape(id);
          return shape == std::vector<XRect>{{0, 0, BAR_WIDTH, BAR_HEIGHT}};
        },
        5s))
        << describe(shape);
  }

  std::unique_ptr<test::X11Probe> probe;
  Answers answers;
  test::TempDir shots;
};

TEST_F(OverlayShapeE2E, WithoutCompositingTheVoiceBarShowsOnlyItsPillAsItChanges) {
  run([&](shell::App& app) {
    ASSERT_FALSE(composited(app));
    const auto id = show_bar(app);
    ASSERT_NE(id, 0u);
    // The idle rest mark, then the recording bar it grows into.
    const XRect rest = drawn(app, "idle", "voice-bar-rest");
    EXPECT_LT(rest.width, 60);
    expect_cut_to(id, rest);
    expect_painted(id, rest);
    const XRect recording = drawn(app, "recording", "voice-bar-pill");
    EXPECT_GT(recording.width, rest.width);
    EXPECT_GT(recording.height, rest.height);
    expect_cut_to(id, recording);
    expect_painted(id, recording);
    // A hidden bar draws nothing.
    ASSERT_TRUE(app.emit_to("voicebar", "voice-bar", Json("hidden")));
    std::optional<std::vector<XRect>> shape;
    EXPECT_TRUE(eventually([&] { return (shape = probe->bounding_shape(id)) && shape->empty(); }))
        << describe(shape);
  });
}

// What counts as drawn, on elements put into the call banner's page (which draws nothing of its
// own until it is given a call): each box at a known place, its centre in the shape or not.
TEST_F(OverlayShapeE2E, OnlyPaintedBoxesAndTextAreInTheShape) {
  struct Case {
    const char* what;
    const char* style;  // CSS declarations of a fixed 40 × 20 box at (left, top)
    int left, top;
    bool drawn;
  };
  const Case cases[] = {
      {"background", "background: rgb(200, 0, 0)", 10, 10, true},
      {"border only", "border: 2px solid blue", 60, 10, true},
      {"image", "background-image: linear-gradient(red, blue)", 110, 10, true},
      {"shadow only", "box-shadow: 0 0 0 6px red", 160, 10, false},
      {"hidden", "background: red; visibility: hidden", 210, 10, false},
      {"fully faded", "background: red; opacity: 0", 260, 10, false},
      {"clear colour", "background: rgb(255 0 0 / 0)", 310, 10, false},
      {"text", "font: 16px sans-serif; line-height: 20px; color: black", 10, 60, true},
      {"not displayed", "background: red; display: none", 60, 60, false},
  };
  std::string script =
      "(() => { const put = (style, left, top, text) => {"
      " const e = document.createElement('div');"
      " e.style.cssText = `position: fixed; left: ${left}px; top: ${top}px;"
      " width: 40px; height: 20px; ${style}`;"
      " if (text) e.textContent = 'MMM'; document.body.appendChild(e); return e; };";
  for (const auto& c : cases)
    script += fmt::format("put({}, {}, {}, {});", Json(c.style).dump(), c.left, c.top,
                          std::string_view(c.what) == "text" ? "true" : "false");
  // A box that clips its overflow and draws nothing itself: its painted child shows only inside.
  script +=
      "const clip = put('overflow: hidden', 110, 60, false);"
      " const child = document.createElement('div');"
      " child.style.cssText = 'width: 200px; height: 60px; background: green';"
      " clip.appendChild(child); })();";
  run([&](shell::App& app) {
    auto banner = overlay::ensure(app, "callbanner");
    ASSERT_TRUE(banner.has_value()) << banner.error();
    window_utils::show_without_focus(app, *banner);
    std::uint32_t id = 0;
    ASSERT_TRUE(eventually([&] { return (id = xid(app, *banner)) != 0 && probe->viewable(id); }));
    ASSERT_TRUE(eventually([&] { return overlay::is_ready(app, "callbanner"); }));
    ASSERT_TRUE(shell::evaluate_script(app, "callbanner", script));
    std::optional<std::vector<XRect>> shape;
    ASSERT_TRUE(eventually(
        [&] { return (shape = probe->bounding_shape(id)) && covers(*shape, 130, 70); }, 5s))
        << describe(shape);
    for (const auto& c : cases)
      EXPECT_EQ(covers(*shape, c.left + 20, c.top + 10), c.drawn)
          << c.what << ": " << describe(shape);
    // The clipped child shows in its parent's 40 × 20 box only.
    EXPECT_FALSE(covers(*shape, 170, 70)) << describe(shape);
    EXPECT_FALSE(covers(*shape, 130, 100)) << describe(shape);
    EXPECT_FALSE(covers(*shape, 0, 0));
  });
}

TEST_F(OverlayShapeE2E, ACompositedScreenKeepsTheWindowWholeAndTheShapeFollowsTheCompositor) {
  if (!shell::gpu_drawing())
    GTEST_SKIP() << "only where the views draw with OpenGL (the .OpenGL run)";
  test::Compositor compositor;
  ASSERT_TRUE(compositor.start().has_value());
  run([&](shell::App& app) {
    ASSERT_TRUE(eventually([&] { return composited(app); })) << "xcompmgr never took the screen";
    const auto id = show_bar(app);
    ASSERT_NE(id, 0u);
    const XRect rest = drawn(app, "idle", "voice-bar-rest");
    expect_whole(id);
    // The compositing manager goes away: the window is cut to what the page last reported.
    compositor.stop();
    ASSERT_TRUE(eventually([&] { return !composited(app); }));
    expect_cut_to(id, rest);
    expect_painted(id, rest);
    // And comes back.
    ASSERT_TRUE(compositor.start().has_value());
    ASSERT_TRUE(eventually([&] { return composited(app); }));
    expect_whole(id);
  });
}

// Drawing on the processor, WebKit paints a page's changes over the window's last picture, so a
// window left whole on a composited screen would go on showing what its page no longer draws (a
// pill the bar has left for its resting mark): there the window is cut to its page as well.
TEST_F(OverlayShapeE2E, ACompositedScreenWithPagesDrawnOnTheProcessorKeepsTheWindowCut) {
  if (shell::gpu_drawing()) GTEST_SKIP() << "the views draw with OpenGL in this run";
  test::Compositor compositor;
  ASSERT_TRUE(compositor.start().has_value());
  run([&](shell::App& app) {
    ASSERT_TRUE(eventually([&] { return composited(app); })) << "xcompmgr never took the screen";
    const auto id = show_bar(app);
    ASSERT_NE(id, 0u);
    const XRect recording = drawn(app, "recording", "voice-bar-pill");
    expect_cut_to(id, recording);
    expect_painted(id, recording);
    const XRect rest = drawn(app, "idle", "voice-bar-rest");
    expect_cut_to(id, rest);
    expect_painted(id, rest);
  });
}

}  // namespace
}  // namespace quill::platform
