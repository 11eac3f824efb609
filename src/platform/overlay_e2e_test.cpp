// The overlay windows as the window manager sees them: built by the GTK shell on a private
// display under openbox, read back over a separate X connection (types, states, input hints,
// input shapes, sizes, stacking and the active window), and the ready handshake through real
// pages.
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/overlay.h"
#include "platform/window_utils.h"
#include "shell/gtk_shell.h"
#include "support/drive_app.h"
#include "support/eventually.h"
#include "support/shell_x11.h"
#include "support/x11_probe.h"
#include "support/xvfb.h"
#include "util/log.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quill::platform {
namespace {

using namespace std::chrono_literals;
using test::activate_main;
using test::eventually;
using test::xid;
using test::XRect;
using util::Json;

// Every page reports ready with its label once it listens for "probe", and answers a probe
// with what it got.
constexpr const char* PAGE = R"(<!doctype html><title>Quill</title><body><script>
const s = window.__QUILL_INTERNALS__;
s.listen('probe', e => s.emit('probe-seen', {label: s.label, payload: e.payload}))
 .then(() => s.emit('overlay-ready', s.label));
</script></body>)";

class Seen {
 public:
  void add(const Json& payload) {
    std::lock_guard lock(mutex_);
    seen_.push_back(payload);
  }
  std::vector<Json> all() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> seen_;
};

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += s + " ";
  return out;
}

class OverlayE2E : public ::testing::Test {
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
    ctx.identifier = "com.larkwell.quill.overlaytest";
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
    auto code = test::drive_app(**app, steps, [this](shell::App& handle) {
      overlay::listen_ready(handle);
      handle.listen("probe-seen", [this](const Json& p) { seen.add(p); });
    });
    ASSERT_TRUE(code.has_value()) << code.error();
  }

  bool sticky(std::uint32_t w) {
    // openbox tells "on every desktop" with the desktop number all-ones rather than a state.
    auto d = probe->cardinals(w, "_NET_WM_DESKTOP");
    return has(probe->atoms(w, "_NET_WM_STATE"), "_NET_WM_STATE_STICKY") ||
           (!d.empty() && d[0] == 0xFFFFFFFFu);
  }

  // Whether `upper` is stacked above `lower`.
  bool above(std::uint32_t upper, std::uint32_t lower) {
    auto stack = probe->stacking();
    auto u = std::find(stack.begin(), stack.end(), upper);
    auto l = std::find(stack.begin(), stack.end(), lower);
    return u != stack.end() && l != stack.end() && u > l;
  }

  std::unique_ptr<test::X11Probe> probe;
  Seen seen;
};

TEST_F(OverlayE2E, TheFourWindowsHaveTheirSizesAndHintsAndTakeNoFocus) {
  struct Row {
    const char* label;
    int width, height;
    const char* type;
    bool accepts_input, click_through;
  };
  const Row rows[] = {
      {"voicebar", 460, 52, "_NET_WM_WINDOW_TYPE_UTILITY", false, true},
      {"quicktodo", 520, 96, "_NET_WM_WINDOW_TYPE_NORMAL", true, false},
      {"callbanner", 392, 144, "_NET_WM_WINDOW_TYPE_NORMAL", false, false},
      {"polishchanges", 240, 64, "_NET_WM_WINDOW_TYPE_UTILITY", false, false},
  };
  run([&](shell::App& app) {
    const auto main_id = activate_main(app, *probe);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.label);
      auto w = overlay::ensure(app, r.label);
      ASSERT_TRUE(w.has_value()) << w.error();
      EXPECT_FALSE((*w)->is_visible());  // built hidden
      window_utils::show_without_focus(app, *w);
      std::uint32_t id = 0;
      ASSERT_TRUE(eventually([&] { return (id = xid(app, *w)) != 0; }));
      ASSERT_TRUE(eventually([&] {
        auto managed = probe->stacking();
        return probe->viewable(id) && std::ranges::count(managed, id) == 1;
      }));

      std::optional<XRect> rect;
      EXPECT_TRUE(eventually(
          [&] {
            rect = probe->frame_rect(id);
            return rect && rect->width == r.width && rect->height == r.height;
          },
          5s))
          << (rect ? test::to_string(*rect) : "no geometry");
      // No decorations: the frame is the client area.
      EXPECT_EQ(probe->frame_rect(id), probe->client_rect(id));

      auto types = probe->atoms(id, "_NET_WM_WINDOW_TYPE");
      EXPECT_TRUE(has(types, r.type)) << joined(types);
      std::vector<std::string> state;
      EXPECT_TRUE(eventually(
          [&] {
            state = probe->atoms(id, "_NET_WM_STATE");
            return has(state, "_NET_WM_STATE_ABOVE") && has(state, "_NET_WM_STATE_SKIP_TASKBAR") &&
                   has(state, "_NET_WM_STATE_SKIP_PAGER") && sticky(id);
          },
          5s))
          << joined(state);
      EXPECT_EQ(probe->accepts_input(id), r.accepts_input);

      auto shape = probe->input_shape(id);
      ASSERT_TRUE(shape.has_value());
      if (r.click_through) {
        EXPECT_TRUE(shape->empty());
      } else {
        ASSERT_FALSE(shape->empty());
        EXPECT_EQ(shape->front(), (XRect{0, 0, r.width, r.height}));
      }
      // Shown above the main window, which stays the active one. (openbox keeps an
      // application's utility windows above its other windows, so the panels may stay on top.)
      EXPECT_TRUE(eventually([&] { return above(id, main_id); }, 5s));
      EXPECT_EQ(probe->active_window(), main_id);
    }
    // Only the voice bar ignores the pointer; nothing else asked the main window to change.
    EXPECT_EQ(probe->active_window(), main_id);
  });
}

// The dictation code grows the voice bar into a card and back; the fixed size follows.
TEST_F(OverlayE2E, AFixedOverlayStillTakesTheSizeItIsGiven) {
  run([&](shell::App& app) {
    auto bar = overlay::ensure(app, "voicebar");
    ASSERT_TRUE(bar.has_value()) << bar.error();
    window_utils::show_without_focus(app, *bar);
    std::uint32_t id = 0;
    ASSERT_TRUE(eventually([&] { return (id = xid(app, *bar)) != 0 && probe->viewable(id); }));
    for (int height : {150, 52}) {
      ASSERT_TRUE((*bar)->set_size(460, height));
      std::optional<XRect> rect;
      EXPECT_TRUE(eventually(
          [&] {
            rect = probe->client_rect(id);
            return rect && rect->width == 460 && rect->height == height;
          },
          5s))
          << (rect ? test::to_string(*rect) : "no geometry");
    }
  });
}

TEST_F(OverlayE2E, AnOverlayStaysAboveAWindowActivatedAfterIt) {
  run([&](shell::App& app) {
    auto banner = overlay::ensure(app, "callbanner");
    ASSERT_TRUE(banner.has_value()) << banner.error();
    window_utils::show_without_focus(app, *banner);
    std::uint32_t banner_id = 0;
    ASSERT_TRUE(eventually([&] { return (banner_id = xid(app, *banner)) != 0; }));
    ASSERT_TRUE(eventually([&] { return probe->viewable(banner_id); }));
    // The main window is raised and activated afterwards, and still ends up below.
    const auto main_id = activate_main(app, *probe);
    EXPECT_TRUE(eventually([&] { return above(banner_id, main_id); }, 5s));
    EXPECT_EQ(probe->stacking().back(), banner_id);
  });
}

TEST_F(OverlayE2E, ThePageGetsOnlyTheLastMessageSentBeforeItWasReady) {
  run([&](shell::App& app) {
    for (int n = 1; n <= 3; ++n)
      ASSERT_TRUE(overlay::send(app, "quicktodo", "probe", Json{{"n", n}}).has_value());
    EXPECT_FALSE(overlay::is_ready(app, "quicktodo"));
    auto w = overlay::ensure(app, "quicktodo");
    ASSERT_TRUE(w.has_value()) << w.error();
    ASSERT_TRUE(eventually([&] { return overlay::is_ready(app, "quicktodo"); }));
    ASSERT_TRUE(eventually([&] { return !seen.all().empty(); }));
    // A message sent once the page is ready goes straight to it.
    ASSERT_TRUE(overlay::send(app, "quicktodo", "probe", Json{{"n", 4}}).has_value());
    // Deliveries keep their order, so a repeated or earlier message would show before the 4th.
    ASSERT_TRUE(eventually([&] { return seen.all().size() >= 2; }));
    auto got = [](int n) { return Json{{"label", "quicktodo"}, {"payload", Json{{"n", n}}}}; };
    EXPECT_EQ(seen.all(), (std::vector<Json>{got(3), got(4)}));
  });
}

}  // namespace
}  // namespace quill::platform
