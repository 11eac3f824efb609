// Links, second launches, hide on close and log_startup, on the headless shell.
#include "app/desktop.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/lib.h"
#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::app {
namespace {

// Parsing and classifying are separate steps: each URL here must parse, even the https one, before
// is_callback judges it. The scheme has to be larkwell and the host auth, in upper or lower case.
// One trailing slash is accepted and two are not, while a query or fragment doesn't count.
// `larkwell:auth/callback` fails because without `//` the URL has no host.
TEST(Links, CallbackTest) {
  struct Case {
    const char* url;
    bool callback;
  };
  const Case cases[] = {
      {"larkwell://auth/callback?code=1&state=2", true},
      {"larkwell://AUTH/callback/", true},
      {"larkwell://Auth/callback#x", true},
      {"larkwell://auth/callback//", false},
      {"larkwell://auth/callbacks", false},
      {"larkwell://other/callback", false},
      {"larkwell:auth/callback", false},
      {"https://auth/callback", false},
  };
  for (const auto& c : cases) {
    auto link = parse_link(c.url);
    ASSERT_TRUE(link.has_value()) << c.url;
    EXPECT_EQ(is_callback(*link), c.callback) << c.url;
  }
  // A plain path has no scheme, so it gives no link at all rather than a link that isn't a
  // callback.
  EXPECT_FALSE(parse_link("/usr/bin/quill").has_value());
  // The reduced form drops user info, port, query and fragment, which can carry secrets. It puts
  // `://` after the scheme even where the input had a bare colon, as in the next check.
  EXPECT_EQ(reduced(*parse_link("larkwell://user:pw@host:99/a/b?q=1#f")), "larkwell://host/a/b");
  EXPECT_EQ(reduced(*parse_link("larkwell:x?y")), "larkwell://x");
}

// Builds the app but leaves starting it to the test, so a test can put a LogCapture in place
// before setup logs anything.
class DesktopHeadless : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and gtest then skips the test body, so no test runs with a
  // null app_.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    shell::HeadlessBuilder builder;
    // Stands in for the launch's command line: the program's path, a link of the app's own scheme
    // with a query, and a foreign link.
    builder.plugin(std::make_shared<shell::DeepLink>(
        std::vector<std::string>{"/bin/quill", "larkwell://n/1?secret=x", "https://x.test/"}));
    // The fixture keeps its own pointers to store_ and keys_, so a test can change a setting or
    // register a shortcut on the very objects the app uses.
    builder.plugin(store_).plugin(shell::make_fake_tray()).plugin(keys_);
    builder.setup(setup).invoke_handler(commands::invoke_handler).on_window_event(hide_on_close);
    auto ctx = config::generate_context(config::ui_assets());
    ASSERT_TRUE(ctx.has_value());
    auto app = builder.build_headless(std::move(*ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
  }

  // The setup step starts threads for the life of the process, as the program does; the app
  // they hold stays too.
  void TearDown() override { (void)app_.release(); }

  test::TempDir dir_;
  std::shared_ptr<shell::SettingsStore> store_ = std::make_shared<shell::SettingsStore>();
  // The keyboard's rhythm the shortcuts read presses by, as GNOME's settings would give it.
  std::shared_ptr<shell::RepeatRhythm> rhythm_ = std::make_shared<shell::RepeatRhythm>();
  // Must stay declared after rhythm_, since members are initialised in declaration order and this
  // lambda copies that pointer. The rhythm is read through the pointer at each call, so a test can
  // change it after the app is built.
  std::shared_ptr<shell::SessionShortcuts> keys_ = [this] {
    shell::SessionShortcuts::Ways ways;
    ways.x11 = std::make_shared<shell::FakeGlobalShortcuts>();
    ways.rhythm = [rhythm = rhythm_] { return *rhythm; };
    return std::make_shared<shell::SessionShortcuts>(std::move(ways));
  }();
  std::unique_ptr<shell::HeadlessApp> app_;
};

// GNOME's custom shortcuts run `quill --shortcut <name>`, again at each key repeat while the key
// is held: the running Quill takes the first as the key going down and, once no repeat came
// within the keyboard's rhythm, the key coming up; with key repeat off, as a press with no
// release. It leaves its window alone, and a name it has no shortcut for is only logged.
TEST_F(DesktopHeadless, ALaunchWithAShortcutPressesIt) {
  ASSERT_TRUE(app_->start(on_run_event));
  auto main = std::dynamic_pointer_cast<shell::HeadlessWindow>(app_->get_window("main"));
  ASSERT_NE(main, nullptr);
  std::mutex mutex;
  std::vector<shell::ShortcutState> heard;
  // Returns a copy made under the lock, so a handler call on another thread can't change the
  // vector during a comparison.
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return heard;
  };
  // Registered as `Alt+F7` but launched below as `alt+f7`: the two spellings have to match.
  ASSERT_TRUE(keys_->register_shortcut("Alt+F7", [&](std::string_view, shell::ShortcutState s) {
    std::lock_guard lock(mutex);
    heard.push_back(s);
  }));
  util::LogCapture logs;
  using State = shell::ShortcutState;
  *rhythm_ = shell::RepeatRhythm{true, std::chrono::milliseconds(100), std::chrono::milliseconds(20)};
  second_instance(*app_, {"/bin/quill", "--shortcut", "alt+f7"}, "/");
  // Checked without waiting, so the press has to reach the handler before second_instance returns.
  EXPECT_EQ(seen(), (std::vector<State>{State::pressed}));
  // No repeat followed: a tap, ended as a release for a handler that doesn't follow holds.
  ASSERT_TRUE(test::eventually([&] { return seen().size() >= 2; }));
  EXPECT_EQ(seen(), (std::vector<State>{State::pressed, State::released}));

  *rhythm_ = shell::RepeatRhythm{false, std::chrono::milliseconds(100), std::chrono::milliseconds(20)};
  second_instance(*app_, {"/bin/quill", "--shortcut", "alt+f7"}, "/");
  EXPECT_EQ(seen(), (std::vector<State>{State::pressed, State::released, State::tapped}));

  second_instance(*app_, {"/bin/quill", "--shortcut", "alt+f8"}, "/");
  EXPECT_TRUE(logs.contains("shortcuts: a launch pressed alt+f8, which Quill has no shortcut for"));
  // Waits out the full 500 ms, well past the 100 ms and 20 ms of the rhythm, to show that neither
  // the tap nor the unknown name adds a fourth state to the three already heard.
  EXPECT_FALSE(test::eventually([&] { return seen().size() > 3; }, std::chrono::milliseconds(500)));
  EXPECT_EQ(main->focus_count(), 0);
  // The handler refers to this test's mutex and vector, and TearDown keeps the app alive, so it
  // has to be unregistered before those locals go.
  keys_->unregister_all();
}

TEST_F(DesktopHeadless, LaunchLinkReachesTheHandlerOnceSetupRuns) {
  // Captured before start, because lines logged while setup runs count too.
  util::LogCapture logs;
  ASSERT_TRUE(app_->start(on_run_event));
  app_->pump();
  EXPECT_EQ(logs.count("deep link: not a sign-in callback: larkwell://n/1"), 1u);
  EXPECT_FALSE(logs.contains("secret"));
  EXPECT_FALSE(logs.contains("x.test"));
  EXPECT_TRUE(logs.contains("perf: launch_window_shown t_ms="));
}

TEST_F(DesktopHeadless, SecondLaunchFocusesAndShowsOnlyWithHiddenTray) {
  ASSERT_TRUE(app_->start(on_run_event));
  auto main = std::dynamic_pointer_cast<shell::HeadlessWindow>(app_->get_window("main"));
  ASSERT_NE(main, nullptr);
  // False means the close was refused: hide_on_close hides the window and keeps it for later
  // launches.
  EXPECT_FALSE(app_->close_window("main"));
  EXPECT_FALSE(main->is_visible());

  util::LogCapture logs;
  // With the tray icon in use, a second launch asks for focus but leaves a hidden window hidden.
  second_instance(*app_, {"/bin/quill"}, "/");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(main->focus_count(), 1);
  EXPECT_FALSE(main->is_visible());

  // Without a tray icon the user has no such way back to the window, so the next launch must show
  // it as well as focus it.
  store_->set("hideTrayIcon", true);
  second_instance(*app_, {"/bin/quill", "larkwell://a/b?c=d", "larkwell://auth/callback?code=1"},
                  "/");
  EXPECT_TRUE(main->is_visible());
  EXPECT_EQ(main->focus_count(), 2);
  // Only the callback is handled; the other link of the launch is not even logged.
  EXPECT_TRUE(logs.contains("sign-in: callback received"));
  EXPECT_FALSE(logs.contains("not a sign-in callback"));
}

TEST_F(DesktopHeadless, LogStartupWritesItsPerformanceLine) {
  util::LogCapture logs;
  ASSERT_TRUE(app_->start(nullptr));
  struct Case {
    shell::Json args;
    const char* line;
  };
  // A step in lower case is logged with its space turned into an underscore. A capital letter or a
  // name of 33 letters is logged as `other`, which keeps free text out of the line. An empty step
  // stays empty, hence the two spaces before `ui_ms`.
  const Case cases[] = {
      {{{"step", "first paint"}, {"ms", 412}}, "perf: launch_ui first_paint ui_ms=412 t_ms="},
      {{{"step", "First paint"}, {"ms", 1}}, "perf: launch_ui other ui_ms=1 "},
      {{{"step", std::string(33, 'a')}, {"ms", 1}}, "perf: launch_ui other ui_ms=1 "},
      {{{"step", ""}, {"ms", 2}}, "perf: launch_ui  ui_ms=2 "},
  };
  for (const auto& c : cases) {
    auto r = app_->invoke("main", "log_startup", c.args);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
  }
  // A negative ms is refused with an error to the caller, not clamped or logged as a time.
  auto negative = app_->invoke("main", "log_startup", {{"step", "x"}, {"ms", -1}});
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(
      negative.error(),
      "invalid args `ms` for command `log_startup`: invalid value: integer `-1`, expected u64");
  // Both keys are absent here, and the error names step, so that one is looked up first.
  auto missing = app_->invoke("main", "log_startup", shell::Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "command log_startup missing required key step");
}

}  // namespace
}  // namespace quill::app

namespace quill::app {
namespace {

// Rewinding is needed because the stream was just written to: its position is at the end, and C
// requires a reposition between writing and reading. Text longer than the buffer is gathered in
// pieces until fread returns 0.
std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

// Covers both ways a maker can fail. A returned error is appended to the message after a colon,
// while a thrown exception is caught and its text, `boom`, is left out. Either way the caller gets
// 101 as the error value.
TEST(StartUp, AContextThatDoesntBuildEndsWithCode101) {
  struct Case {
    std::function<std::expected<shell::Context, std::string>()> make;
    const char* message;
  };
  const Case cases[] = {
      {[]() -> std::expected<shell::Context, std::string> {
         return std::unexpected("the version 1.5 doesn't read: not three numbers");
       },
       "quill: creating the generated application context failed: the version 1.5 doesn't read: "
       "not three numbers\n"},
      {[]() -> std::expected<shell::Context, std::string> { throw std::runtime_error("boom"); },
       "quill: creating the generated application context failed\n"},
  };
  for (const auto& c : cases) {
    // A fresh temporary file per case takes the place of stderr, so one case's message can't mix
    // with the next; closing it also deletes it.
    std::FILE* err = std::tmpfile();
    auto r = build_context(c.make, err);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), 101);
    EXPECT_EQ(read_all(err), c.message);
    std::fclose(err);
  }
  std::FILE* err = std::tmpfile();
  auto ok = build_context([] { return config::generate_context(config::ui_assets()); }, err);
  EXPECT_TRUE(ok.has_value());
  // Success must leave the error stream empty.
  EXPECT_EQ(read_all(err), "");
  std::fclose(err);
}

}  // namespace
}  // namespace quill::app
