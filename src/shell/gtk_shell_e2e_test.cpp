// The GTK shell on a private X display: packed pages, commands and events through a real web
// view, access lists, the navigation guard, hide on close, a screenshot of the window, global
// shortcuts pressed with XTest and a tray without a tray host.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/nav_guard.h"
#include "config/app_config.h"
#include "shell/components.h"
#include "shell/gtk_shell.h"
#include "support/drive_app.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "util/log.h"

// Xlib's macros (None, Bool, Status) clash with names in the headers above, so it comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace quill::shell {
namespace {

using namespace std::chrono_literals;

// Events the pages send to the core, by name.
class Captured {
 public:
  void add(const std::string& event, const Json& payload) {
    {
      std::lock_guard lock(mutex_);
      events_[event].push_back(payload);
    }
    cv_.notify_all();
  }
  std::optional<Json> wait(const std::string& event, std::size_t index = 0,
                           std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return events_[event].size() > index; }))
      return std::nullopt;
    return events_[event][index];
  }
  std::size_t count(const std::string& event) {
    std::lock_guard lock(mutex_);
    return events_[event].size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Json>> events_;
};

using test::eventually;

// Whether the GTK loop has handled every event the X server had for it: a round trip to the
// server on the main thread, then nothing left in the loop's queue.
bool x_events_handled(App& app) {
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  if (!app.run_on_main_thread([done] {
        gdk_display_sync(gdk_display_get_default());
        done->set_value(!gtk_events_pending());
      }))
    return false;
  return answer.wait_for(5s) == std::future_status::ready && answer.get();
}

// Presses `keys` through XTest in order and releases them in reverse, as a shortcut is typed.
void press_chord(Display* dpy, std::initializer_list<KeySym> keys) {
  std::vector<KeyCode> codes;
  for (KeySym key : keys) codes.push_back(XKeysymToKeycode(dpy, key));
  for (KeyCode code : codes) XTestFakeKeyEvent(dpy, code, True, 0);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code)
    XTestFakeKeyEvent(dpy, *code, False, 0);
}

// Has the page call `cmd` and report the outcome as the event "t:<tag>".
std::string call_and_report(const std::string& cmd, const Json& args, const std::string& tag) {
  return "(() => { const s = window.__QUILL_INTERNALS__; s.invoke(" + Json(cmd).dump() + ", " +
         args.dump() + ").then(v => s.emit('t:" + tag +
         "', {ok: true, value: v}), e => s.emit('t:" + tag + "', {ok: false, error: e})); })();";
}

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    test::shared_display();
    ASSERT_TRUE(gtk_display_available());
  }

  // Builds the app with the packed placeholder pages, then runs the loop while `steps` drives
  // it from another thread; the loop ends when `steps` returns.
  void run(const std::function<void(App&)>& steps,
           std::vector<std::shared_ptr<Component>> extra = {}) {
    GtkBuilder builder;
    builder.plugin(
        std::make_shared<NavGuard>([](std::string_view url) { return app::nav_guard(url); }));
    for (auto& c : extra) builder.plugin(c);
    builder.invoke_handler([this](CommandCall& call) {
      if (call.name == "log_startup") {
        captured.add("log_startup", call.args);
        call.reply.ok(nullptr);
        return true;
      }
      if (call.name == "copy_text") {
        const std::string text = call.args.value("text", "");
        {
          // The test answers these itself; the others are kept in the order they came.
          std::lock_guard lock(calls_mutex);
          if (text.starts_with("hold")) {
            held.push_back(call.reply);
            return true;
          }
          copied.push_back(text);
        }
        call.reply.ok(Json{{"echo", text}, {"window", call.window}});
        return true;
      }
      return false;
    });
    builder.on_window_event([](Window& w, WindowEvent& e) {
      if (e.kind() == WindowEventKind::close_requested) {
        e.prevent_close();
        (void)w.hide();
      }
    });
    auto ctx = config::generate_context(config::ui_assets());
    ASSERT_TRUE(ctx.has_value());
    auto app = builder.build(std::move(*ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    auto code = test::drive_app(**app, steps);
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
  }

  // The core's listeners for the events the test pages report with.
  void capture(App& app, std::initializer_list<const char*> events) {
    for (auto e : events) {
      std::string name = e;
      app.listen(name, [this, name](const Json& p) { captured.add(name, p); });
    }
  }

  Captured captured;
  std::mutex calls_mutex;
  std::vector<Reply> held;
  std::vector<std::string> copied;
  std::size_t held_count() {
    std::lock_guard lock(calls_mutex);
    return held.size();
  }
};

TEST_F(ShellE2E, PackedPageRoundTripsAndEventsBothWays) {
  run([this](App& app) {
    capture(app, {"t:echo", "t:refused", "pong"});
    // The main page paints and reports it through a command of its own.
    auto first_paint = captured.wait("log_startup");
    ASSERT_TRUE(first_paint.has_value());
    EXPECT_EQ((*first_paint)["step"], "first paint");

    ASSERT_TRUE(
        evaluate_script(app, "main", call_and_report("copy_text", {{"text", "hé"}}, "echo")));
    auto echo = captured.wait("t:echo");
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ((*echo)["ok"], true);
    EXPECT_EQ((*echo)["value"]["echo"], "hé");
    EXPECT_EQ((*echo)["value"]["window"], "main");

    ASSERT_TRUE(evaluate_script(app, "main", call_and_report("rm_everything", {}, "refused")));
    auto refused = captured.wait("t:refused");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["error"], "Command rm_everything not allowed by ACL");

    // Core to page, and the page answers by an event of its own.
    ASSERT_TRUE(evaluate_script(app, "main",
                                "window.__QUILL_INTERNALS__.listen('ping', e => "
                                "window.__QUILL_INTERNALS__.emit('pong', e.payload));"));
    ASSERT_TRUE(eventually([&] { return app.emit_to("main", "ping", Json{{"n", 1}}); }));
    auto pong = captured.wait("pong");
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ((*pong)["n"], 1);
  });
}

// The pages reach the core through the web process's channel, not WebKit's script messages
// (which would start a JavaScript engine in this process): its function is there and stays,
// whatever the page does to it, and what it sends is a call of the page's window.
TEST_F(ShellE2E, PagesTalkThroughTheWebProcessChannel) {
  run([this](App& app) {
    capture(app, {"t:channel"});
    ASSERT_TRUE(captured.wait("log_startup").has_value());
    ASSERT_TRUE(evaluate_script(app, "main", R"JS(
      const s = window.__QUILL_INTERNALS__;
      const before = window.__QUILL_SEND__;
      try { window.__QUILL_SEND__ = () => {}; } catch (e) {}
      try { delete window.__QUILL_SEND__; } catch (e) {}
      s.emit('t:channel', { kind: typeof before, kept: window.__QUILL_SEND__ === before,
                            listed: Object.keys(window).includes('__QUILL_SEND__') });
      before(JSON.stringify({ id: 1, cmd: 'copy_text', args: { text: 'sent directly' }, page: 'x' }));
    )JS"));
    auto seen = captured.wait("t:channel");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (Json{{"kind", "function"}, {"kept", true}, {"listed", false}}));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(calls_mutex);
      return std::find(copied.begin(), copied.end(), "sent directly") != copied.end();
    }));
  });
}

TEST_F(ShellE2E, APagesCallsReachTheCoreInTheOrderMadeAndItsRepliesNoOtherPage) {
  run([this](App& app) {
    capture(app, {"t:burst", "t:new"});
    ASSERT_TRUE(captured.wait("log_startup").has_value());
    // Three hundred calls at once, none waiting for another.
    ASSERT_TRUE(evaluate_script(app, "main", R"JS(
      const s = window.__QUILL_INTERNALS__;
      const calls = [];
      for (let i = 0; i < 300; i++) calls.push(s.invoke('copy_text', { text: String(i) }));
      Promise.all(calls).then((v) => s.emit('t:burst', v.map((r) => r.echo)));
    )JS"));
    auto burst = captured.wait("t:burst");
    ASSERT_TRUE(burst.has_value());
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) sent.push_back(std::to_string(i));
    EXPECT_EQ(burst->get<std::vector<std::string>>(), sent);
    {
      std::lock_guard lock(calls_mutex);
      EXPECT_EQ(copied, sent);
    }

    // A call the page reloads before its answer; the new page's calls carry the same numbers.
    ASSERT_TRUE(
        evaluate_script(app, "main", call_and_report("copy_text", {{"text", "hold"}}, "x")));
    ASSERT_TRUE(eventually([&] { return held_count() == 1; }));
    ASSERT_TRUE(evaluate_script(app, "main", "location.reload();"));
    ASSERT_TRUE(captured.wait("log_startup", 1).has_value());
    ASSERT_TRUE(evaluate_script(app, "main", R"JS(
      const s = window.__QUILL_INTERNALS__;
      const calls = [];
      for (let i = 0; i < 400; i++) calls.push(s.invoke('copy_text', { text: 'hold' }));
      Promise.all(calls).then((v) => s.emit('t:new', v));
    )JS"));
    ASSERT_TRUE(eventually([&] { return held_count() == 401; }));
    std::vector<Reply> replies;
    {
      std::lock_guard lock(calls_mutex);
      replies = held;
    }
    // The old page's answer goes nowhere, then the new page gets its own.
    replies[0].ok("old");
    for (std::size_t i = 1; i < replies.size(); ++i) replies[i].ok("new");
    auto answers = captured.wait("t:new");
    ASSERT_TRUE(answers.has_value());
    EXPECT_EQ(answers->get<std::vector<std::string>>(), std::vector<std::string>(400, "new"));
  });
}

TEST_F(ShellE2E, OverlayWindowIsHeldToItsAccessList) {
  run([this](App& app) {
    capture(app, {"alive", "t:open", "t:copy"});
    WindowConfig bar;
    bar.label = "voicebar";
    bar.width = 300;
    bar.height = 80;
    ASSERT_TRUE(app.create_window(bar).has_value());
    ASSERT_TRUE(eventually([&] {
      evaluate_script(app, "voicebar", "window.__QUILL_INTERNALS__.emit('alive', 1);");
      return captured.count("alive") > 0;
    }));
    evaluate_script(app, "voicebar",
                    call_and_report("open_url", {{"url", "https://x.test"}}, "open"));
    auto open = captured.wait("t:open");
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ((*open)["error"], "Command open_url not allowed by ACL");
    // copy_unpasted is granted to the bar: it passes the check and reaches the dispatcher.
    evaluate_script(app, "voicebar", call_and_report("copy_unpasted", {}, "copy"));
    auto copy = captured.wait("t:copy");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ((*copy)["error"], "Command copy_unpasted not found");
  });
}

TEST_F(ShellE2E, NavigationAwayIsRefusedAndLogged) {
  util::LogCapture logs;
  run([this, &logs](App& app) {
    capture(app, {"t:after"});
    ASSERT_TRUE(captured.wait("log_startup").has_value());
    evaluate_script(app, "main", "window.location.href = 'https://example.invalid/page?secret=1';");
    ASSERT_TRUE(eventually([&] { return logs.contains("navigation refused: https"); }));
    EXPECT_FALSE(logs.contains("secret"));
    // The page is still the app's own: it can still call commands.
    evaluate_script(app, "main", call_and_report("copy_text", {{"text", "still here"}}, "after"));
    auto after = captured.wait("t:after");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ((*after)["ok"], true);
  });
}

TEST_F(ShellE2E, ClosingTheWindowHidesItAndTheAppGoesOn) {
  run([this](App& app) {
    capture(app, {"t:after"});
    ASSERT_TRUE(captured.wait("log_startup").has_value());
    auto main = app.get_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->is_visible());
    ASSERT_TRUE(request_close(app, "main"));
    ASSERT_TRUE(eventually([&] { return !main->is_visible(); }));
    EXPECT_NE(app.get_window("main"), nullptr);
    evaluate_script(app, "main", call_and_report("copy_text", {{"text", "x"}}, "after"));
    ASSERT_TRUE(captured.wait("t:after").has_value());
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(eventually([&] { return main->is_visible(); }));
  });
}

TEST_F(ShellE2E, ScreenshotShowsThePaintedPage) {
  test::TempDir dir;
  run([&](App&) {
    ASSERT_TRUE(captured.wait("log_startup").has_value());
    const std::string shot = (dir / "window.png").string();
    // The first paint is reported after two frames; give the compositor of the web process a
    // moment to hand the frame to X.
    std::string pixel;
    ASSERT_TRUE(eventually([&] {
      if (!test::shared_display().screenshot(shot)) return false;
      auto r = test::run_capture("convert '" + shot + "' -format '%[pixel:p{40,300}]' info:");
      pixel = r.value_or("");
      return pixel.find("(31,58,95)") != std::string::npos;
    })) << "pixel "
        << pixel;
    auto colours = test::run_capture("convert '" + shot + "' -format '%k' info:");
    ASSERT_TRUE(colours.has_value());
    EXPECT_GT(std::stoi(*colours), 3);  // background, card, bar and text
  });
}

TEST_F(ShellE2E, GlobalShortcutReportsPressAndRelease) {
  auto shortcuts = make_x11_global_shortcuts();
  run(
      [&](App&) {
        std::mutex m;
        std::condition_variable cv;
        std::vector<ShortcutState> states;
        auto reg = shortcuts->register_shortcut("Ctrl+Alt+K",
                                                [&](std::string_view accel, ShortcutState s) {
                                                  EXPECT_EQ(accel, "Ctrl+Alt+K");
                                                  std::lock_guard lock(m);
                                                  states.push_back(s);
                                                  cv.notify_all();
                                                });
        ASSERT_TRUE(reg.has_value()) << reg.error();
        EXPECT_TRUE(shortcuts->is_registered("Ctrl+Alt+K"));

        Display* dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        press_chord(dpy, {XK_Control_L, XK_Alt_L, XK_k});
        XSync(dpy, False);
        {
          std::unique_lock lock(m);
          ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return states.size() >= 2; }));
          EXPECT_EQ(states,
                    (std::vector<ShortcutState>{ShortcutState::pressed, ShortcutState::released}));
        }
        ASSERT_TRUE(shortcuts->unregister("Ctrl+Alt+K").has_value());
        EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+K"));
        press_chord(dpy, {XK_Control_L, XK_Alt_L, XK_k});
        // Then another shortcut: its keys reach the shell after those before them, so once it
        // has been reported, a report of the unregistered one would have come already.
        std::vector<ShortcutState> later;
        auto other =
            shortcuts->register_shortcut("Ctrl+Alt+J", [&](std::string_view, ShortcutState s) {
              std::lock_guard lock(m);
              later.push_back(s);
              cv.notify_all();
            });
        ASSERT_TRUE(other.has_value()) << other.error();
        press_chord(dpy, {XK_Control_L, XK_Alt_L, XK_j});
        XSync(dpy, False);
        XCloseDisplay(dpy);
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return later.size() >= 2; }));
        EXPECT_EQ(states.size(), 2u);
        lock.unlock();
        ASSERT_TRUE(shortcuts->unregister("Ctrl+Alt+J").has_value());
      },
      {shortcuts});
}

TEST_F(ShellE2E, WithoutATrayHostTheTrayIsHiddenAndTheAppRunsOn) {
  util::LogCapture logs;
  auto tray = make_tray();
  run(
      [&](App& app) {
        capture(app, {"t:after"});
        ASSERT_TRUE(captured.wait("log_startup").has_value());
        auto menu = app.menus().make(MenuKind::menu, "tray-menu");
        ASSERT_TRUE(
            app.menus().insert(menu, app.menus().make(MenuKind::item, "show", "Show Quill")));
        ASSERT_TRUE(app.menus().insert(menu, app.menus().make(MenuKind::quit, "quit", "Quit")));
        auto shown = tray->create({"main", std::nullopt, menu, "Quill", "Quill", ""});
        ASSERT_TRUE(shown.has_value()) << shown.error();
        ASSERT_TRUE(tray->set_tooltip("main", "Quill, recording"));
        EXPECT_EQ(tray->state("main")->tooltip, "Quill, recording");
        EXPECT_EQ(logs.count("tray: no tray host"), 1u);
        evaluate_script(app, "main", call_and_report("copy_text", {{"text", "x"}}, "after"));
        ASSERT_TRUE(captured.wait("t:after").has_value());
      },
      {tray});
}

TEST_F(ShellE2E, OverlayWindowAttributes) {
  run([this](App& app) {
    WindowConfig bar;
    bar.label = "callbanner";
    bar.title = "Quill banner";
    bar.width = 320;
    bar.height = 90;
    bar.position = std::make_pair(100, 200);
    bar.decorations = false;
    bar.always_on_top = true;
    bar.focusable = false;
    bar.skip_taskbar = true;
    auto window = app.create_window(bar);
    ASSERT_TRUE(window.has_value()) << window.error();
    auto geometry = [] {
      return test::run_capture("xdotool search --name '^Quill banner$' getwindowgeometry")
          .value_or("");
    };
    ASSERT_TRUE(eventually([&] {
      auto g = geometry();
      return g.find("Position: 100,200") != std::string::npos &&
             g.find("Geometry: 320x90") != std::string::npos;
    })) << geometry();
    // The desktop and the native layer tell Quill's windows by their class.
    auto wm_class =
        test::run_capture("xprop -id $(xdotool search --name '^Quill banner$') WM_CLASS");
    EXPECT_NE(wm_class.value_or("").find("\"com.larkwell.quill\""), std::string::npos)
        << (wm_class ? *wm_class : wm_class.error());
    // The packed 512-pixel icon is kept at the largest size window managers show.
    auto icon = test::run_capture(
        "xprop -id $(xdotool search --name '^Quill banner$') -len 8 _NET_WM_ICON");
    EXPECT_NE(icon.value_or("").find("Icon (256 x 256)"), std::string::npos)
        << (icon ? *icon : icon.error());
    ASSERT_TRUE((*window)->set_position(40, 50));
    ASSERT_TRUE((*window)->set_size(300, 70));
    ASSERT_TRUE((*window)->set_click_through(true));
    ASSERT_TRUE((*window)->set_always_on_top(false));
    ASSERT_TRUE(eventually([&] {
      auto g = geometry();
      return g.find("Position: 40,50") != std::string::npos &&
             g.find("Geometry: 300x70") != std::string::npos;
    })) << geometry();
    // Labels are unique.
    EXPECT_TRUE(app.create_window(bar).error().find("already exists") != std::string::npos);
    ASSERT_TRUE((*window)->hide());
    ASSERT_TRUE(eventually([&] { return !(*window)->is_visible(); }));
  });
}

TEST_F(ShellE2E, PolicyIsServedAndEnforced) {
  run([this](App& app) {
    capture(app, {"page", "inline", "after", "remote"});
    ASSERT_TRUE(captured.wait("log_startup").has_value());
    const std::string probe = R"JS(
      const s = window.__QUILL_INTERNALS__;
      fetch('/index.html').then(r => s.emit('page', {
        policy: r.headers.get('content-security-policy'),
        type: r.headers.get('content-type'),
        background: getComputedStyle(document.querySelector('.card')).backgroundColor}));
      const inline = document.createElement('script');
      inline.textContent = "window.__QUILL_INTERNALS__.emit('inline', 1)";
      document.body.append(inline);
      s.emit('after', 1);
      fetch('https://example.invalid/').then(() => s.emit('remote', 'reached'),
                                            () => s.emit('remote', 'blocked'));
    )JS";
    ASSERT_TRUE(evaluate_script(app, "main", probe));
    auto page = captured.wait("page");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ((*page)["type"], "text/html");
    EXPECT_NE((*page)["policy"].get<std::string>().find("; style-src 'self' 'unsafe-inline'; "),
              std::string::npos);
    // The stylesheet was accepted (its type is sent with it).
    EXPECT_EQ((*page)["background"], "rgb(31, 58, 95)");
    ASSERT_TRUE(captured.wait("after").has_value());
    EXPECT_EQ(captured.count("inline"), 0u);
    auto remote = captured.wait("remote");
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(*remote, "blocked");
  });
}

// A page registers a global shortcut in the interface's own words; pressing and releasing it
// on the keyboard reaches that page, every time.
TEST_F(ShellE2E, APagesShortcutReachesThatPage) {
  auto shortcuts = make_x11_global_shortcuts();
  run(
      [&](App& app) {
        capture(app, {"t:registered", "t:key"});
        ASSERT_TRUE(captured.wait("log_startup").has_value());
        const std::string script = R"JS(
          const s = window.__QUILL_INTERNALS__;
          s.listen('global-shortcut', e => s.emit('t:key', e.payload)).then(() =>
            s.invoke('plugin:global-shortcut|register', {shortcuts: ['CommandOrControl+Shift+[']}))
           .then(() => s.emit('t:registered', {ok: true}), e => s.emit('t:registered', {ok: false, e}));
        )JS";
        ASSERT_TRUE(evaluate_script(app, "main", script));
        auto registered = captured.wait("t:registered");
        ASSERT_TRUE(registered.has_value());
        ASSERT_EQ((*registered)["ok"], true) << registered->dump();

        Display* dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        for (int round = 0; round < 2; ++round) {
          press_chord(dpy, {XK_Control_L, XK_Shift_L, XK_bracketleft});
          XSync(dpy, False);
          auto released = captured.wait("t:key", round * 2 + 1);
          ASSERT_TRUE(released.has_value()) << "round " << round;
        }
        XCloseDisplay(dpy);
        for (std::size_t i = 0; i < 4; ++i) {
          auto e = captured.wait("t:key", i);
          EXPECT_EQ((*e)["shortcut"], "CommandOrControl+Shift+[");
          EXPECT_EQ((*e)["state"], i % 2 == 0 ? "Pressed" : "Released");
        }
      },
      {shortcuts});
}

TEST_F(ShellE2E, MonitorsComeFromTheDisplayAndWindowsCantHideFromCapture) {
  run([this](App& app) {
    ASSERT_TRUE(captured.wait("log_startup").has_value());
    auto monitors = app.monitors();
    ASSERT_FALSE(monitors.empty());
    EXPECT_EQ(monitors[0].size.width, 1280);
    EXPECT_EQ(monitors[0].size.height, 1024);
    EXPECT_EQ(monitors[0].scale_factor, 1.0);
    auto main = app.get_window("main");
    EXPECT_EQ(main->set_content_protected(true).error(), CONTENT_PROTECTION_UNAVAILABLE);
    const auto info = main->info();
    EXPECT_EQ(info.title, "Quill");
    EXPECT_GT(info.inner_size.width, 0);

    WindowConfig bar;
    bar.label = "voicebar";
    bar.title = "Quill bar";
    bar.visible = false;
    bar.width = 200;
    bar.height = 40;
    auto made = app.create_window(bar);
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(main->set_focus());
    ASSERT_TRUE(eventually([&] { return main->info().focused; }));
    ASSERT_TRUE((*made)->show_without_focus());
    ASSERT_TRUE(eventually([&] { return (*made)->info().visible; }));
    // Had the map given it the focus, the focus event would have been handled by now.
    ASSERT_TRUE(eventually([&] { return x_events_handled(app); }));
    EXPECT_FALSE((*made)->info().focused);
  });
}

}  // namespace
}  // namespace quill::shell
