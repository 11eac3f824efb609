// Quill's windows come to the front with the keyboard from a Wayland application, under GNOME's
// compositor (mutter headless with Xwayland, keys sent through it as a keyboard's): Toggle
// Window, a second launch and the quick to-do box, each asked for by a real later `quill` that
// the desktop starts (GNOME runs its custom shortcuts with no activation token; a launcher hands
// one). Quill runs in this process on GTK's X11 back end, as in a Wayland session, with a page
// of its own that does what the interface does with a shortcut's press.
#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <X11/keysym.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/desktop.h"
#include "commands/desktop_commands.h"
#include "commands/overlay_commands.h"
#include "dictation/desktop.h"
#include "platform/overlay.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "shell/gtk_shell.h"
#include "shell/session.h"
#include "support/drive_app.h"
#include "support/eventually.h"
#include "support/mutter.h"
#include "support/shell_x11.h"
#include "support/test_paths.h"
#include "support/test_window.h"
#include "support/x11_probe.h"
#include "util/log.h"

namespace quill::wayland_front {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr const char* TOGGLE = "CommandOrControl+Shift+X";
constexpr const char* QUICK_TODO = "CommandOrControl+Shift+Y";
// A shortcut whose page opens a moment after its press, as Start meeting's first-time set-up
// does.
constexpr const char* MEETING = "CommandOrControl+Shift+N";

std::string command_name(const char* accelerator) {
  return shell::shortcut_name(*shell::parse_accelerator(accelerator));
}

// Every window's page: one field that reports what it holds. The main window's page registers
// the shortcuts and answers their presses as the interface does; the quick to-do box's puts the
// focus in its field when told it opened and closes on Escape.
const std::string PAGE = fmt::format(R"(<!doctype html><title>Quill</title>
<body style="margin:0;width:100vw;height:100vh;background:#fff"><input id="f" style="width:90%">
<script>
const s = window.__QUILL_INTERNALS__;
const f = document.getElementById('f');
f.addEventListener('input', () => s.emit('typed', {{label: s.label, text: f.value}}));
f.focus();
const main = (op) => s.invoke('plugin:window|' + op, {{label: 'main'}});
const bring = async () => {{ await main('show'); await main('set_focus'); f.focus(); }};
if (s.label === 'main') {{
  const keys = ['{}', '{}', '{}'];
  s.listen('global-shortcut', async (e) => {{
    if (e.payload.state !== 'Pressed') return s.emit('shortcut-up', e.payload.shortcut);
    if (e.payload.shortcut === keys[0]) {{
      if (await main('is_visible')) await main('hide'); else await bring();
    }} else if (e.payload.shortcut === keys[1]) {{
      s.invoke('show_quick_todo');
    }} else {{
      setTimeout(bring, 1500);
    }}
  }}).then(() => s.invoke('plugin:global-shortcut|register', {{shortcuts: keys}}))
    .then(() => s.emit('registered', s.label));
}} else {{
  f.addEventListener('keydown', (e) => {{ if (e.key === 'Escape') s.invoke('hide_quick_todo'); }});
  s.listen('quick-todo-open', () => f.focus()).then(() => s.emit('overlay-ready', s.label));
}}
</script></body>)",
                                     TOGGLE, QUICK_TODO, MEETING);

// What the pages report, from any thread.
struct Pages {
  std::mutex mutex;
  std::map<std::string, std::string> typed;  // by window label
  bool registered = false;
  int ups = 0;  // shortcuts' releases the main window's page heard
  std::string text(const std::string& label) {
    std::lock_guard lock(mutex);
    return typed[label];
  }
};

// A later `quill` as the desktop starts it: through GIO, with GTK's launch context, so that with
// `token` it gets the desktop's startup id in its environment (what a launcher hands it) and
// without it none (what GNOME's custom shortcuts give). Its pid and startup id; run on the main
// thread.
struct Launched {
  GPid pid = 0;
  std::string token;
};
Launched launch_quill(const std::vector<std::string>& args, bool token, GdkWindow* clock) {
  std::string line = g_shell_quote((std::string(test::binary_dir()) + "/quill").c_str());
  for (const auto& a : args) {
    gchar* quoted = g_shell_quote(a.c_str());
    line += std::string(" ") + quoted;
    g_free(quoted);
  }
  GAppInfo* info = g_app_info_create_from_commandline(
      line.c_str(), "Quill",
      token ? G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION : G_APP_INFO_CREATE_NONE, nullptr);
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  // A launcher's click time, as GNOME's shell gives it for the launch.
  gdk_app_launch_context_set_timestamp(context, gdk_x11_get_server_time(clock));
  Launched got;
  g_signal_connect(context, "launched",
                   G_CALLBACK(+[](GAppLaunchContext*, GAppInfo*, GVariant* data, gpointer out) {
                     const char* id = nullptr;
                     if (g_variant_lookup(data, "startup-notification-id", "&s", &id))
                       static_cast<Launched*>(out)->token = id;
                   }),
                   &got);
  GError* error = nullptr;
  // Not reaped by GLib: the test waits for the launch's end and reads its exit status.
  const bool ok = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(info), nullptr, G_APP_LAUNCH_CONTEXT(context),
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      +[](GDesktopAppInfo*, GPid pid, gpointer out) { static_cast<Launched*>(out)->pid = pid; },
      &got, &error);
  EXPECT_TRUE(ok) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(context);
  g_object_unref(info);
  return got;
}

// The X window's _NET_STARTUP_ID, read on the main thread.
std::string startup_id(GdkWindow* gdk) {
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::string id;
  if (gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_STARTUP_ID"),
                       gdk_atom_intern_static_string("UTF8_STRING"), 0, 4096, FALSE, &type,
                       &format, &length, &data) &&
      data) {
    id.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    g_free(data);
  }
  return id;
}

template <class T>
T on_main(shell::App& app, std::function<T()> fn) {
  std::promise<T> got;
  auto f = got.get_future();
  EXPECT_TRUE(app.run_on_main_thread([&] { got.set_value(fn()); }));
  return f.get();
}

class WaylandFront : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These cases type text into Quill's windows; none holds a key.
    test::WaylandOptions options;
    options.key_repeat = false;
    auto in = test::wayland_input(options);
    if (!in) {
      why_not = in.error();
      return;
    }
    input = std::move(*in);
  }
  static void TearDownTestSuite() { input.reset(); }
  void SetUp() override {
    if (!why_not.empty()) GTEST_SKIP() << "no Wayland session: " << why_not;
    ::unsetenv("DESKTOP_STARTUP_ID");
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    // The later launches run as this process's user, root in CI.
    ::setenv("QUILL_ALLOW_ROOT", "1", 1);
    (void)shell::choose_window_backend();
    ASSERT_TRUE(shell::gtk_display_available());
    probe = test::X11Probe::connect();
    ASSERT_NE(probe, nullptr);
  }

  // Letters and spaces, each a key pressed and let go through the compositor.
  static void type(const std::string& text) {
    for (char c : text) input->tap(c == ' ' ? XK_space : XK_a + (c - 'a'));
  }

  // A maximized Wayland window that has the keyboard, and has heard a key of the user's: the
  // window manager's newest user time is now this window's.
  std::unique_ptr<test::TestWindow> wayland_editor() {
    auto w = test::TestWindow::start({"--wayland", "--maximized", "--title", "a Wayland editor"});
    if (!w) {
      ADD_FAILURE() << w.error();
      return nullptr;
    }
    (void)(*w)->focus("entry");
    EXPECT_TRUE(user_in(**w));
    return std::move(*w);
  }
  // The Wayland window has the keyboard: a key sent reaches it (sent again while none does: the
  // compositor hands the keyboard over a moment after the focus).
  static bool user_in(test::TestWindow& w) {
    auto probes = [&] {
      auto keys = w.keys();
      return std::count(keys.begin(), keys.end(), "ctrl+b");
    };
    const auto before = probes();
    return eventually(
        [&] {
          input->chord({XK_Control_L, XK_b});
          return eventually([&] { return probes() > before; }, 300ms);
        },
        10s);
  }

  // Quill's window `label` is the active one and has the keyboard: what is typed lands in its
  // page's field.
  bool in_front_and_typed(shell::App& app, Pages& pages, const std::string& label,
                          const std::string& text) {
    auto window = app.get_window(label);
    if (!window) return false;
    std::uint32_t id = 0;
    if (!eventually([&] {
          id = test::xid(app, window);
          return id != 0 && probe->active_window() == id && !dictation::x11_front_is_none();
        },
                    10s)) {
      ADD_FAILURE() << label << " is not in front (active " << probe->active_window()
                    << ", its window " << id << ")";
      return false;
    }
    // The first key the window gets may come before its keyboard does: a probe, sent again
    // until one arrives, and taken back.
    const std::string probed = pages.text(label);
    if (!eventually(
            [&] {
              type("q");
              return eventually([&] { return pages.text(label) != probed; }, 300ms);
            },
            10s)) {
      ADD_FAILURE() << label << "'s page hears no key";
      return false;
    }
    input->tap(XK_BackSpace);
    if (!eventually([&] { return pages.text(label).size() == probed.size(); }, 5s)) {
      ADD_FAILURE() << label << "'s page did not take its probe back: " << pages.text(label);
      return false;
    }
    const std::string before = pages.text(label);
    type(text);
    if (!eventually([&] { return pages.text(label) == before + text; }, 10s)) {
      ADD_FAILURE() << label << "'s page holds \"" << pages.text(label) << "\", not \""
                    << before + text << "\"";
      return false;
    }
    return true;
  }

  // Quill in this process: the single-instance listener with the program's second-launch
  // handler, the session's shortcuts, and the quick to-do commands. `steps` drive it.
  void run_quill(Pages& pages, const std::function<void(shell::App&)>& steps) {
    shell::GtkBuilder builder;
    builder.plugin(std::make_shared<shell::SingleInstance>(
        app::second_instance, std::vector<std::string>{"quill"},
        [] { ADD_FAILURE() << "Quill handed its own launch over"; }));
    shell::SessionShortcuts::Ways ways;
    ways.x11 = shell::make_x11_global_shortcuts();
    ways.session = std::make_shared<shell::DesktopSession>(shell::read_session());
    ways.program = std::string(test::binary_dir()) + "/quill";
    builder.plugin(std::make_shared<shell::SessionShortcuts>(std::move(ways)));
    std::atomic<shell::App*> running{nullptr};
    builder.invoke_handler([&running](shell::CommandCall& call) {
      shell::App* app = running.load();
      if (!app) return false;
      if (call.name == "show_quick_todo") {
        // A task, as the program runs it: it waits for the box to be built.
        std::thread([app, reply = call.reply] {
          auto shown = commands::show_quick_todo(*app);
          if (shown) reply.ok(nullptr);
          else reply.error(shown.error());
        }).detach();
        return true;
      }
      if (call.name == "hide_quick_todo") {
        commands::hide_quick_todo(*app);
        call.reply.ok(nullptr);
        return true;
      }
      return false;
    });
    shell::Context ctx;
    ctx.product_name = "Quill";
    // The program's own: a later `quill` finds this one's socket and data folder.
    ctx.identifier = "com.larkwell.quill";
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Quill main";
    main.width = 480;
    main.height = 240;
    main.visible = false;
    ctx.windows.push_back(main);
    ctx.serve = [](std::string_view) { return shell::ServedFile{PAGE, "text/html", {}}; };
    ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    auto code = test::drive_app(
        **app,
        [&](shell::App& app) {
          ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(pages.mutex);
            return pages.registered;
          })) << "the page did not register its shortcuts";
          steps(app);
        },
        [&](shell::App& app) {
          running = &app;
          platform::overlay::listen_ready(app);
          app.listen("typed", [&pages](const util::Json& p) {
            std::lock_guard lock(pages.mutex);
            pages.typed[p.value("label", "")] = p.value("text", "");
          });
          app.listen("shortcut-up", [&pages](const util::Json&) {
            std::lock_guard lock(pages.mutex);
            ++pages.ups;
          });
          app.listen("registered", [&pages](const util::Json&) {
            std::lock_guard lock(pages.mutex);
            pages.registered = true;
          });
        });
    ASSERT_TRUE(code.has_value()) << code.error();
  }

  // The user worked in Quill's main window a while ago: GTK's own time for a request is then
  // that of the user's last key there, older than any key pressed since in a Wayland window.
  void worked_in_quill(shell::App& app, Pages& pages) {
    auto main = app.get_window("main");
    ASSERT_TRUE(main->set_focus());
    ASSERT_TRUE(in_front_and_typed(app, pages, "main", "earlier"));
  }

  // A later `quill` with `args`, started as the desktop starts it; it ends once the running
  // Quill took its arguments.
  Launched second_launch(shell::App& app, const std::vector<std::string>& args, bool token) {
    auto main = app.get_window("main");
    auto launched = on_main<Launched>(app, [&] {
      auto* widget = static_cast<GtkWidget*>(shell::native_window(*main));
      gtk_widget_realize(widget);
      return launch_quill(args, token, gtk_widget_get_window(widget));
    });
    EXPECT_EQ(!launched.token.empty(), token) << launched.token;
    if (launched.pid <= 0) {
      ADD_FAILURE() << "no later launch";
      return launched;
    }
    int status = -1;
    const bool ended = eventually(
        [&] { return ::waitpid(launched.pid, &status, WNOHANG) == launched.pid; }, 30s);
    EXPECT_TRUE(ended) << "the later launch did not end";
    if (!ended) {
      ::kill(launched.pid, SIGKILL);
      ::waitpid(launched.pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the later launch did not hand over: " << status;
    return launched;
  }

  static inline std::string why_not;
  static inline std::unique_ptr<test::CompositorInput> input;
  std::unique_ptr<test::X11Probe> probe;
  util::LogCapture log;
};

// Toggle Window and a second launch while a Wayland window has the keyboard: Quill's main
// window comes up in front of it and what the user types next goes into Quill's page, whether
// the desktop handed the launch a token or not, for a hidden window and for one behind.
TEST_F(WaylandFront, TheMainWindowComesToTheFrontWithTheKeyboard) {
  Pages pages;
  run_quill(pages, [&](shell::App& app) {
    worked_in_quill(app, pages);
    auto editor = wayland_editor();
    ASSERT_TRUE(editor);
    auto main = app.get_window("main");
    auto main_gdk = [&] {
      return gtk_widget_get_window(static_cast<GtkWidget*>(shell::native_window(*main)));
    };

    enum class Before { hidden, behind };
    struct Case {
      const char* name;
      Before before;
      std::vector<std::string> args;  // after the program's path
      bool token;
      const char* typed;
    };
    const Case cases[] = {
        {"Toggle Window, GNOME's custom shortcut", Before::hidden,
         {std::string(shell::SHORTCUT_ARG), command_name(TOGGLE)}, false, "toggled"},
        {"a second launch from a launcher", Before::hidden, {}, true, "launched"},
        {"a second launch over the window in front", Before::behind, {}, true, "again"},
        {"a second launch with no token", Before::behind, {}, false, "bare"},
        {"a shortcut whose page opens a moment later", Before::hidden,
         {std::string(shell::SHORTCUT_ARG), command_name(MEETING)}, false, "later"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.before == Before::hidden) {
        ASSERT_TRUE(main->hide());
      } else {
        ASSERT_TRUE(eventually([&] { return main->is_visible(); }));
        // The user clicks into the Wayland window, which comes up over Quill's.
        input->pointer_move(-5000, -5000);
        input->pointer_move(1000, 700);
        input->button(0x110, true);
        input->button(0x110, false);
      }
      ASSERT_TRUE(eventually([] { return dictation::x11_front_is_none(); }));
      // A key of the user's in the Wayland window, newer than anything Quill heard.
      ASSERT_TRUE(user_in(*editor)) << "the Wayland window did not get the keyboard back";
      const auto before = editor->get("entry");
      ASSERT_TRUE(before);

      const auto launched = second_launch(app, c.args, c.token);
      EXPECT_TRUE(in_front_and_typed(app, pages, "main", c.typed))
          << ::testing::PrintToString(log.lines());
      auto after = editor->get("entry");
      ASSERT_TRUE(after);
      EXPECT_EQ(after->text, before->text) << "the keys went to the Wayland window";
      // The desktop knows the window by its launch.
      if (c.token) {
        EXPECT_EQ(on_main<std::string>(app, [&] { return startup_id(main_gdk()); }),
                  launched.token)
            << ::testing::PrintToString(log.lines());
      }
    }
  });
}

// The quick to-do box asked for from a Wayland window comes up with the keyboard: what is typed
// goes into it, not into the window behind, Escape closes it, and the keyboard goes back to the
// window the user came from.
TEST_F(WaylandFront, TheQuickToDoTakesTheKeysAndEscapeClosesIt) {
  Pages pages;
  run_quill(pages, [&](shell::App& app) {
    worked_in_quill(app, pages);
    ASSERT_TRUE(app.get_window("main")->hide());
    auto editor = wayland_editor();
    ASSERT_TRUE(editor);
    ASSERT_TRUE(editor->set("entry", ""));

    int presses = 0;
    for (const char* round : {"first", "again"}) {
      SCOPED_TRACE(round);
      (void)second_launch(app, {std::string(shell::SHORTCUT_ARG), command_name(QUICK_TODO)},
                          false);
      ASSERT_TRUE(eventually([&] { return app.get_window("quicktodo") != nullptr; }))
          << ::testing::PrintToString(log.lines());
      EXPECT_TRUE(in_front_and_typed(app, pages, "quicktodo", "buy milk"))
          << ::testing::PrintToString(log.lines());
      auto field = editor->get("entry");
      ASSERT_TRUE(field);
      EXPECT_EQ(field->text, "");
      input->tap(XK_Escape);
      EXPECT_TRUE(eventually([&] { return app.get_window("quicktodo") == nullptr; }))
          << "Escape did not close the box";
      // Back in the Wayland window, where the next keys go.
      ASSERT_TRUE(eventually([] { return dictation::x11_front_is_none(); }));
      type("ok");
      EXPECT_TRUE(eventually([&] {
        auto f = editor->get("entry");
        return f && f->text == "ok";
      })) << "the keyboard did not go back to the Wayland window";
      ASSERT_TRUE(editor->set("entry", ""));
      // GNOME's press is over (no key repeat followed it) before the user presses again: one
      // within the keyboard's repeat delay would be this key's repeat.
      ++presses;
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(pages.mutex);
        return pages.ups >= presses;
      })) << "the press never came up";
      std::lock_guard lock(pages.mutex);
      pages.typed["quicktodo"].clear();
    }
  });
}

}  // namespace
}  // namespace quill::wayland_front
