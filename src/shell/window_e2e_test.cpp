// The shell's windows as a user sees them on a private desktop with a window manager (openbox):
// the main window's colour before its page paints, its place after it was closed and brought
// back, the file chooser's title, and one web process for the main window and the overlays.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/app_config.h"
#include "shell/components.h"
#include "shell/gtk_shell.h"
#include "support/drive_app.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/x11_probe.h"
#include "support/xvfb.h"

namespace quill::shell {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A page whose first script keeps its web process busy for 30 s: nothing of the page is painted
// meanwhile, so what the window shows is the window's and the web view's own.
constexpr std::string_view STUCK_PAGE =
    "<!doctype html><html><head><script>const end = Date.now() + 30000;"
    "while (Date.now() < end) {}</script></head><body style='background:#d02020'>late</body>"
    "</html>";
// A page that paints no background of its own: the web view's shows through it.
constexpr std::string_view BARE_PAGE = "<!doctype html><html><body>ready</body></html>";
// A page that paints at once and can call the core.
constexpr std::string_view PLAIN_PAGE =
    "<!doctype html><html><body style='background:#2050d0'>ready</body></html>";

class WindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file chooser would otherwise start the virtual file system's and the settings' bus
    // services, which end this program when the test desktop's bus goes away at exit.
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    test::shared_desktop({.accessibility = false, .window_manager = true});
    ASSERT_TRUE(gtk_display_available());
  }

  // Runs an app of one main window (`main`) serving `page` while `steps` drives it from another
  // thread; the loop ends when `steps` returns.
  void run(WindowConfig main, std::string_view page, const std::function<void(App&)>& steps,
           std::vector<std::shared_ptr<Component>> extra = {}) {
    Context ctx;
    ctx.product_name = "Quill";
    ctx.identifier = "com.larkwell.quill.windowtest";
    ctx.windows.push_back(std::move(main));
    ctx.serve = [page = std::string(page)](std::string_view) {
      return ServedFile{page, "text/html", {}};
    };
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool local) {
      return local;
    };
    GtkBuilder builder;
    for (auto& c : extra) builder.plugin(c);
    builder.invoke_handler([](CommandCall& call) {
      call.reply.ok(Json{{"window", call.window}});
      return true;
    });
    builder.on_window_event([](Window& w, WindowEvent& e) {
      if (e.kind() == WindowEventKind::close_requested) {
        e.prevent_close();
        (void)w.hide();
      }
    });
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    auto code = test::drive_app(**app, steps);
    ASSERT_TRUE(code.has_value()) << code.error();
  }

  // The screen's colour at (x, y), as "r,g,b".
  std::string pixel(int x, int y) {
    const std::string shot = (dir_ / "screen.png").string();
    if (!test::shared_desktop().display().screenshot(shot)) return "no screenshot";
    auto r = test::run_capture(
        fmt::format("convert '{}' -format '%[fx:int(255*p{{{},{}}}.r)],%[fx:int(255*p{{{},{}}}.g)],"
                    "%[fx:int(255*p{{{},{}}}.b)]' info:",
                    shot, x, y, x, y, x, y));
    return r.value_or("unreadable");
  }

  // The middle of a window's page area, in screen pixels; none until the window is mapped.
  std::optional<Point> page_middle(Window& w) {
    auto info = w.info();
    if (!info.visible || info.inner_size.width <= 0) return std::nullopt;
    return Point{info.inner_position.x + info.inner_size.width / 2,
                 info.inner_position.y + info.inner_size.height / 2};
  }

  test::TempDir dir_;
};

std::string rgb(std::uint32_t c) {
  return fmt::format("{},{},{}", (c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff);
}

// Before its page has painted anything the main window shows the page's background colour, not
// the desktop behind it.
TEST_F(WindowE2E, MainWindowShowsThePagesBackgroundBeforeThePagePaints) {
  WindowConfig main = config::main_window();
  ASSERT_TRUE(main.background.has_value());
  run(main, STUCK_PAGE, [&](App& app) {
    auto window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    std::optional<Point> at;
    ASSERT_TRUE(eventually([&] { return (at = page_middle(*window)).has_value(); }));
    std::string seen;
    EXPECT_TRUE(eventually([&] { return (seen = pixel(at->x, at->y)) == rgb(0xfafafa); }, 10s))
        << "the page area shows " << seen;
    // And the page's colour is not what the test page would paint: nothing of it is drawn yet.
    EXPECT_NE(seen, rgb(0xd02020));
  });
}

// The colour follows the app's theme, before and after the theme changes, wherever the page
// paints no background of its own. (While a page is stuck, a change shows only once its web
// process lets the view draw again; where views draw on the processor that is WebKit's to decide.)
TEST_F(WindowE2E, BackgroundFollowsTheTheme) {
  WindowConfig main = config::main_window();
  main.background = WindowConfig::Background{.light = 0xf0e8d8, .dark = 0x202428};
  run(main, BARE_PAGE, [&](App& app) {
    auto window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    app.set_theme("light");
    std::optional<Point> at;
    ASSERT_TRUE(eventually([&] { return (at = page_middle(*window)).has_value(); }));
    std::string seen;
    EXPECT_TRUE(eventually([&] { return (seen = pixel(at->x, at->y)) == rgb(0xf0e8d8); }, 10s))
        << seen;
    app.set_theme("dark");
    EXPECT_TRUE(eventually([&] { return (seen = pixel(at->x, at->y)) == rgb(0x202428); }, 10s))
        << seen;
  });
}

// Closed (hidden) and brought back, the way a second launch brings it back, the window keeps
// its place: twice over, within a pixel or two, as the window manager reports its frame.
TEST_F(WindowE2E, ClosedWindowComesBackWhereItWas) {
  run(config::main_window(), PLAIN_PAGE, [&](App& app) {
    auto window = app.get_window("main");
    ASSERT_NE(window, nullptr);
    auto probe = test::X11Probe::connect();
    ASSERT_NE(probe, nullptr);
    std::uint32_t id = 0;
    ASSERT_TRUE(eventually([&] { return (id = probe->find("Quill", ::getpid())) != 0; }));
    auto frame = [&] { return probe->frame_rect(id).value_or(test::XRect{-1, -1, 0, 0}); };
    auto near = [](const test::XRect& a, const test::XRect& b) {
      return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2;
    };
    // Moved to where the user wants it.
    ASSERT_TRUE(window->set_position(230, 170));
    ASSERT_TRUE(eventually([&] {
      return near(frame(), {230, 170, 0, 0});
    })) << test::to_string(frame());
    const test::XRect placed = frame();
    const test::XRect client = probe->client_rect(id).value_or(test::XRect{});
    for (int round = 1; round <= 2; ++round) {
      ASSERT_TRUE(request_close(app, "main"));
      ASSERT_TRUE(eventually([&] { return !probe->viewable(id); })) << "round " << round;
      ASSERT_TRUE(window->show());
      ASSERT_TRUE(window->set_focus());
      ASSERT_TRUE(eventually([&] { return probe->viewable(id) && near(frame(), placed); }))
          << "round " << round << ": frame " << test::to_string(frame()) << ", was "
          << test::to_string(placed);
      // It stays there once the window manager is done with it: a late move has no sign but
      // the frame, so the window manager gets real time to make one.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(near(frame(), placed)) << "round " << round << ": " << test::to_string(frame());
      EXPECT_TRUE(near(probe->client_rect(id).value_or(test::XRect{}), client))
          << "round " << round;
    }
  });
}

// The file chooser is titled by what it does, or by the title asked for; never by the
// program's name.
TEST_F(WindowE2E, FileChooserTitle) {
  struct Case {
    OpenFiles options;
    std::string title;
  };
  const std::vector<Case> cases = {
      {{true, {FileFilter{"Documents", {"pdf", "md"}}}}, "Open Files"},
      {{false, {}}, "Open File"},
      {{true, {}, "Add documents"}, "Add documents"},
  };
  auto dialogs = make_gtk_dialogs();
  run(config::main_window(), PLAIN_PAGE,
      [&](App&) {
        auto probe = test::X11Probe::connect();
        ASSERT_NE(probe, nullptr);
        for (const auto& c : cases) {
          std::mutex m;
          std::optional<std::vector<std::filesystem::path>> answer;
          dialogs->pick_files(c.options, [&](std::vector<std::filesystem::path> files) {
            std::lock_guard lock(m);
            answer = std::move(files);
          });
          // Looked for through the probe: xdotool's search gives up on the first window that
          // goes away while it walks them, as the chooser's own passing windows do.
          std::uint32_t id = 0;
          ASSERT_TRUE(eventually(
              [&] {
                id = probe->find(c.title);
                return id != 0 && probe->viewable(id);
              },
              30s))
              << "no window titled " << c.title;
          for (std::uint32_t w : probe->stacking()) EXPECT_NE(probe->name(w), "quill");
          // Escape cancels the dialog: the answer is no files.
          ASSERT_TRUE(eventually(
              [&] {
                (void)test::run_capture(
                    fmt::format("timeout 10 xdotool windowactivate --sync {} key Escape", id));
                std::lock_guard lock(m);
                return answer.has_value();
              },
              30s))
              << "the chooser titled " << c.title << " did not close on Escape";
          std::lock_guard lock(m);
          EXPECT_TRUE(answer->empty());
        }
      },
      {dialogs});
}

// The process ids of this process's WebKit web processes.
std::set<int> web_processes() {
  std::set<int> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    const auto open = line.find('(');
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && comm.starts_with("WebKitWebProces")) out.insert(std::stoi(name));
  }
  return out;
}

// The main window and the overlays run their pages in one web process, and each page still has
// its own bridge: its commands are answered to it, under its own window's name.
TEST_F(WindowE2E, OverlaysShareTheMainWindowsWebProcess) {
  run(config::main_window(), PLAIN_PAGE, [&](App& app) {
    std::mutex m;
    std::map<std::string, std::string> answered;  // window asked -> window the core saw
    app.listen("t:answer", [&](const Json& p) {
      std::lock_guard lock(m);
      answered[p.value("asked", "")] = p.value("seen", "");
    });
    std::vector<std::string> labels = {"main"};
    for (const char* label : {"voicebar", "callbanner", "quicktodo"}) {
      WindowConfig overlay;
      overlay.label = label;
      overlay.width = 300;
      overlay.height = 80;
      overlay.visible = std::string_view(label) == "voicebar";
      overlay.transparent = true;
      overlay.decorations = false;
      ASSERT_TRUE(app.create_window(overlay).has_value()) << label;
      labels.emplace_back(label);
    }
    for (const auto& label : labels) {
      const std::string script =
          "(() => { const s = window.__QUILL_INTERNALS__; if (!s) return; s.invoke('whoami', {})"
          ".then(v => s.emit('t:answer', {asked: " +
          Json(label).dump() + ", seen: v.window})); })();";
      EXPECT_TRUE(eventually([&] {
        evaluate_script(app, label, script);
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(m);
        return answered.contains(label);
      })) << label;
      std::lock_guard lock(m);
      EXPECT_EQ(answered[label], label);
    }
    EXPECT_EQ(web_processes().size(), 1u);
  });
}

}  // namespace
}  // namespace quill::shell
