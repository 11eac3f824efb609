// Quill's shortcuts under GNOME's own shell, headless, keys sent through mutter's remote-desktop
// interface as a keyboard's. With gnome-shell 48 (Debian 13): the real xdg-desktop-portal with
// GNOME's back end, whose "Add Keyboard Shortcuts" dialog (gnome-control-center's) the test
// answers as a user would; terminals, Wayland and X11, as the applications keys go to; where
// GNOME has no shortcut portal (gnome-shell 43, Debian 12) those tests skip. With any
// gnome-shell: GNOME's own custom shortcuts as gnome-settings-daemon's media-keys runs them, a
// real later `quill --shortcut` at every press and key repeat.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/wayland_test_dictation.h"
#include "dictation/worker.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "shell/session.h"
#include "support/eventually.h"
#include "support/mutter.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/test_window.h"
#include "support/xvfb.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace quill::gnome_shell_test {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// What a shortcut handler heard, from any thread.
struct Heard {
  void operator()(std::string_view accelerator, shell::ShortcutState state) {
    std::lock_guard lock(mutex);
    events.push_back(std::string(accelerator) + (state == shell::ShortcutState::pressed ? " down"
                                                 : state == shell::ShortcutState::released
                                                     ? " up"
                                                     : " tap"));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::size_t count() { return seen().size(); }
  std::mutex mutex;
  std::vector<std::string> events;
};

// An application in front that shows every key it gets: a terminal, raw, writing each byte it
// reads to a file. Wayland (xfce4-terminal) or X11 (xterm, through Xwayland).
class KeyTerminal {
 public:
  KeyTerminal(bool wayland, test::TempDir& dir) : file_(dir.path() / (wayland ? "wl" : "x11")) {
    const std::string command =
        "stty raw -echo; exec dd bs=1 of='" + file_.string() + "' status=none";
    test::write_text(file_, "");
    pid_ = wayland
               ? test::spawn({"env", "GDK_BACKEND=wayland", "xfce4-terminal", "--disable-server",
                              "--title", "keys (Wayland)", "-x", "sh", "-c", command},
                             -1, true)
               : test::spawn({"xterm", "-T", "keys (X11)", "-e", "sh", "-c", command}, -1, true);
  }
  ~KeyTerminal() { test::stop_group(pid_); }

  std::string bytes() const { return util::read_file(file_).value_or(""); }
  bool got(char c) const { return bytes().find(c) != std::string::npos; }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

// gnome-shell's session and keys into it, for the suites below: `missing` says why a suite can't
// run on this machine (a skip), a session that doesn't start fails its tests.
class GnomeShellSuite : public ::testing::Test {
 protected:
  static void start(std::optional<std::string> missing) {
    why_not.clear();
    failed.clear();
    if (missing) {
      why_not = *missing;
      return;
    }
    test::WaylandOptions options;
    options.gnome_shell = true;
    auto in = test::wayland_input(options);
    if (!in) {
      failed = in.error();
      return;
    }
    input = std::move(*in);
  }
  static void TearDownTestSuite() { input.reset(); }
  void SetUp() override {
    if (!why_not.empty()) GTEST_SKIP() << skip_reason() << why_not;
    ASSERT_TRUE(failed.empty()) << "gnome-shell did not start: " << failed;
  }
  virtual const char* skip_reason() const = 0;

  static inline std::string why_not, failed;
  static inline std::unique_ptr<test::CompositorInput> input;
};

class GnomeShell : public GnomeShellSuite {
 protected:
  static void SetUpTestSuite() { start(test::shortcut_portal_missing()); }
  const char* skip_reason() const override { return "no GNOME shortcut portal here: "; }

  // The user adds Quill's shortcuts in GNOME's dialog, then Escape's in the second one that
  // follows at once. (A dialog GNOME doesn't show, as for shortcuts it keeps already from an
  // earlier test of the same process, is not waited for.)
  void approve(shell::DesktopSession& session) {
    std::string first;
    if (asks([&] { return session.portal_bound(); })) {
      auto approved = input->approve_shortcuts_dialog();
      ASSERT_TRUE(approved) << approved.error() << "; " << ::testing::PrintToString(log.lines());
      first = *approved;
    }
    ASSERT_TRUE(eventually([&] { return session.portal_bound(); }))
        << ::testing::PrintToString(log.lines());
    if (asks([&] { return session.portal_escape(); }, first)) {
      auto second = input->approve_shortcuts_dialog(first);
      ASSERT_TRUE(second) << second.error() << "; " << ::testing::PrintToString(log.lines());
    }
    ASSERT_TRUE(eventually([&] { return session.portal_escape(); }))
        << ::testing::PrintToString(log.lines());
    // GNOME answered both approvals with response 2 and the shortcuts.
    EXPECT_TRUE(log.contains("the desktop bound Quill's shortcuts"));
    EXPECT_TRUE(log.contains("(1 shortcuts, response 2)")) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.contains("did not bind"));
  }

  // Whether GNOME shows its dialog, rather than answering at once (`answered`).
  template <class F>
  static bool asks(F answered, const std::string& skip = {}) {
    bool dialog = false;
    (void)eventually(
        [&] {
          dialog = test::accessible_window("Add Keyboard Shortcuts", skip).has_value();
          return dialog || answered();
        },
        30s);
    return dialog;
  }

  // A terminal in front with the keyboard: a key typed reaches it.
  std::unique_ptr<KeyTerminal> terminal(bool wayland) {
    auto t = std::make_unique<KeyTerminal>(wayland, dir);
    // A window mapped with no key before it may come up without the keyboard; the next key gives
    // it. The probe is typed until it arrives.
    EXPECT_TRUE(eventually(
        [&] {
          input->tap(XK_a);
          return eventually([&] { return t->got('a'); }, 300ms);
        },
        30s))
        << (wayland ? "the Wayland" : "the X11") << " terminal did not get the keyboard";
    return t;
  }

  void hold(std::initializer_list<std::uint32_t> keys) {
    for (auto k : keys) input->key(k, true);
  }
  void let_go(std::initializer_list<std::uint32_t> keys) {
    for (auto k : keys) input->key(k, false);
  }

  util::LogCapture log;
  test::TempDir dir;
};

// Approved in GNOME's dialog, the dictate key held in a Wayland or an X11 application reaches
// Quill as one press and one release, however often GNOME repeats the press meanwhile, and never
// reaches the application; held with Ctrl let go first (GNOME then sends no release), the hold
// ends all the same.
TEST_F(GnomeShell, AHeldShortcutIsOnePressAndOneReleaseInEveryApplication) {
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  Heard heard;
  auto keys = shell::make_session_shortcuts(session, "/usr/bin/quill");
  ASSERT_TRUE(keys->register_shortcut("Control+Shift+Space", std::ref(heard)));
  ASSERT_TRUE(keys->register_shortcut("CommandOrControl+Shift+L", std::ref(heard)));
  approve(*session);
  EXPECT_TRUE(log.contains("the desktop bound Quill's shortcuts (2 shortcuts, response 2)"))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(session->to_json()["shortcutsEverywhere"], true);
  EXPECT_EQ(session->to_json()["triggers"].value("Control+Shift+Space", ""),
            "Press <Shift><Control>space");

  for (bool wayland : {true, false}) {
    SCOPED_TRACE(wayland ? "a Wayland terminal" : "an X11 terminal");
    auto app = terminal(wayland);
    log.clear();
    const auto before = heard.count();
    // Held past GNOME's repeat delay (500 ms): the press repeats every 30 ms from then on.
    hold({XK_Control_L, XK_Shift_L, XK_space});
    ASSERT_TRUE(eventually([&] { return heard.count() > before; }))
        << ::testing::PrintToString(log.lines());
    std::this_thread::sleep_for(1200ms);
    let_go({XK_space, XK_Shift_L, XK_Control_L});
    ASSERT_TRUE(eventually([&] { return heard.count() >= before + 2; }));
    EXPECT_FALSE(eventually([&] { return heard.count() > before + 2; }, 600ms))
        << ::testing::PrintToString(heard.seen());
    EXPECT_EQ(heard.seen()[before], "Control+Shift+Space down");
    EXPECT_EQ(heard.seen()[before + 1], "Control+Shift+Space up");
    EXPECT_FALSE(log.contains("sent no release")) << ::testing::PrintToString(log.lines());
    // Ctrl+Space is a NUL to a terminal, Space a blank: neither came.
    EXPECT_FALSE(app->got('\0') || app->got(' ')) << "the application got the shortcut";

    // Ctrl goes up first, with the repeats going (held 800 ms) and before the first (200 ms).
    for (auto held : {800ms, 200ms}) {
      SCOPED_TRACE(std::to_string(held.count()) + " ms");
      log.clear();
      const auto at = heard.count();
      hold({XK_Control_L, XK_Shift_L, XK_space});
      ASSERT_TRUE(eventually([&] { return heard.count() > at; }));
      std::this_thread::sleep_for(held);
      let_go({XK_Control_L, XK_space, XK_Shift_L});
      ASSERT_TRUE(eventually([&] { return heard.count() >= at + 2; }, 5s))
          << "the hold runs on: " << ::testing::PrintToString(log.lines());
      EXPECT_EQ(heard.seen()[at + 1], "Control+Shift+Space up");
      EXPECT_TRUE(log.contains("sent no release")) << ::testing::PrintToString(log.lines());
      EXPECT_FALSE(eventually([&] { return heard.count() > at + 2; }, 500ms));
    }
  }
  keys->unregister_all();
}

// A dictation under GNOME: held, and let go Ctrl first (no release comes), it ends all the same,
// Escape bound for it meanwhile. Hands-free, Escape is Quill's from every application and cancels
// it; once it is over Escape is the application's again. Bound under Escape's own id, already
// approved: no dialog comes.
TEST_F(GnomeShell, ADictationEndsByItsRhythmAndEscapeIsQuillsWhileItRuns) {
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  auto keys = shell::make_session_shortcuts(session, "/usr/bin/quill");
  wayland_test::Dictation dictation(keys, session, dir.path());
  auto& clock = wayland_test::Dictation::clock();
  approve(*session);
  EXPECT_EQ(session->to_json()["escapeEverywhere"], true);
  auto ended = [&] {
    return eventually([&] {
      if (clock.sleepers() > 0) clock.advance(50ms);
      return !dictation::DICTATING.load();
    });
  };

  for (bool wayland : {true, false}) {
    SCOPED_TRACE(wayland ? "a Wayland terminal" : "an X11 terminal");
    auto app = terminal(wayland);
    log.clear();
    hold({XK_Control_L, XK_Shift_L, XK_space});
    ASSERT_TRUE(eventually([] { return dictation::DICTATING.load(); }))
        << ::testing::PrintToString(log.lines());
    clock.advance(300ms);  // a hold, not a tap
    std::this_thread::sleep_for(800ms);
    let_go({XK_Control_L, XK_space, XK_Shift_L});
    EXPECT_TRUE(ended()) << "the hold runs on: " << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("its repeats stopped")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("dictation: press ended")) << ::testing::PrintToString(log.lines());

    // A dictation that runs hands-free (as a double tap or the voice bar's button starts one).
    log.clear();
    dictation::send(dictation.sender(), dictation::Event::Toggle{});
    ASSERT_TRUE(eventually([&] {
      return dictation::DICTATING.load() && log.contains("the desktop bound Escape");
    })) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(test::accessible_window("Add Keyboard Shortcuts")) << "GNOME asked again";
    input->tap(XK_Escape);
    ASSERT_TRUE(ended()) << "Escape did not reach Quill: " << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("dictation: press ended (cancel"));
    EXPECT_FALSE(app->got('\x1b')) << "the application got Escape during the dictation";

    // Given back: Escape reaches the application.
    EXPECT_TRUE(eventually(
        [&] {
          input->tap(XK_Escape);
          return eventually([&] { return app->got('\x1b'); }, 300ms);
        },
        10s))
        << "Escape stays Quill's after the dictation";
    EXPECT_FALSE(dictation::DICTATING.load());
  }
}


// The running Quill's end of the single-instance socket, as far as GNOME's custom shortcuts need
// it: each later `quill --shortcut <name>` that connects hands its arguments over and is told
// they were taken; the press goes to the session's shortcuts as the program's second-launch
// handler gives it.
class LaunchListener {
 public:
  explicit LaunchListener(shell::SessionShortcuts& keys) : keys_(keys) {
    const auto path = shell::SingleInstance::socket_path("com.larkwell.quill");
    std::error_code ec;
    std::filesystem::remove(path, ec);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 256) != 0) {
      ADD_FAILURE() << "no socket at " << path;
      return;
    }
    path_ = path;
    thread_ = std::thread([this] { serve(); });
  }
  ~LaunchListener() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  int launches() const { return launches_.load(); }

 private:
  void serve() {
    while (!stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      (void)::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len);
      std::string line;
      char buf[4096];
      for (pollfd q{c, POLLIN, 0}; line.find('\n') == std::string::npos && ::poll(&q, 1, 5000) == 1;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      auto message = util::parse_or(line.substr(0, line.find('\n')), util::Json());
      std::vector<std::string> args;
      if (message.is_object() && message.contains("args") && message["args"].is_array())
        for (const auto& a : message["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
      // As the program's listener does: the launch is timed while it waits for the answer, and
      // its press is handled after it.
      keys_.note_hand_over(args, cred.pid);
      (void)::send(c, "1", 1, MSG_NOSIGNAL);
      ::close(c);
      if (args.size() > 2 && args[1] == shell::SHORTCUT_ARG) {
        ++launches_;
        (void)keys_.command_press(args[2]);
      }
    }
  }
  shell::SessionShortcuts& keys_;
  int fd_ = -1;
  std::filesystem::path path_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> launches_{0};
  std::thread thread_;
};

// GNOME's own custom shortcuts, run by gnome-settings-daemon's media-keys (what GNOME 43 to 47
// have for other programs' shortcuts): no portal, no grant. The test starts media-keys in the
// session; Quill's entries (`quill --shortcut <name>`) are the real program's, and each press
// and key repeat starts one, which hands its press over to the running Quill (this process).
class GnomeCustom : public GnomeShellSuite {
 protected:
  static void SetUpTestSuite() {
    auto missing = test::gnome_shell_missing();
    if (!missing && ::access(MEDIA_KEYS, X_OK) != 0)
      missing = std::string(MEDIA_KEYS) + " is not installed (gnome-settings-daemon)";
    start(missing);
  }
  const char* skip_reason() const override { return "no GNOME session here: "; }

  static void keyboard(bool repeat, int delay_ms, int interval_ms) {
    const std::string schema = " org.gnome.desktop.peripherals.keyboard ";
    for (const std::string& set :
         {"repeat " + std::string(repeat ? "true" : "false"), "delay " + std::to_string(delay_ms),
          "repeat-interval " + std::to_string(interval_ms)})
      ASSERT_TRUE(test::run_capture("gsettings set" + schema + set + " 2>&1"));
  }

  static constexpr const char* MEDIA_KEYS = "/usr/libexec/gsd-media-keys";
  util::LogCapture log;
  test::TempDir dir;
};

// Held in an application, the dictate key is one dictation however long it is held, GNOME
// running `quill --shortcut` at every key repeat meanwhile: holds of 0.3 s (shorter than the
// repeat delay: told as a tap, its speech kept), 1.5 s and 5 s, and 1.5 s at a rhythm the user
// changed; a double tap dictates hands-free until the next press; with key repeat off, a press
// starts and the next stops. Each time the whole of it is pasted once, and no dictation follows.
TEST_F(GnomeCustom, AHeldKeyIsOneDictationAtTheKeyboardsRhythm) {
  ::setenv("QUILL_ALLOW_ROOT", "1", 1);  // the later launches run as this user, root in CI
  keyboard(true, 500, 30);
  std::error_code ec;
  const auto program =
      std::filesystem::canonical(std::filesystem::path(test::binary_dir()) / "quill", ec);
  ASSERT_FALSE(ec) << "no quill program in the build";
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  shell::SessionShortcuts::Ways ways;
  // GNOME's way alone: no X grab hears the keys in the X11 window.
  ways.x11 = std::make_shared<shell::FakeGlobalShortcuts>();
  ways.session = session;
  ways.program = program;
  auto keys = std::make_shared<shell::SessionShortcuts>(std::move(ways));
  ASSERT_TRUE(keys->use_gnome_shortcuts(true));
  LaunchListener launches(*keys);
  pid_t media_keys = test::spawn({MEDIA_KEYS}, -1, true);
  struct Stop {
    pid_t& pid;
    ~Stop() { test::stop_group(pid); }
  } stop{media_keys};

  auto field = test::TestWindow::start({"--title", "an X11 editor"});
  ASSERT_TRUE(field) << field.error();
  (void)(*field)->focus("entry");
  wayland_test::Dictation dictation(keys, session, dir.path());
  auto& clock = wayland_test::Dictation::clock();
  EXPECT_EQ(session->to_json()["shortcuts"], "gnome-custom");
  const std::initializer_list<std::uint32_t> chord{XK_Control_L, XK_Shift_L, XK_space};
  auto down = [&] {
    for (auto k : chord) input->key(k, true);
  };
  auto up = [&] {
    input->key(XK_space, false);
    input->key(XK_Shift_L, false);
    input->key(XK_Control_L, false);
  };
  auto dictating = [] { return dictation::DICTATING.load(); };
  // Over: the worker's waits pass as the test moves its clock.
  auto over = [&](std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          if (clock.sleepers() > 0) clock.advance(50ms);
          return !dictating();
        },
        limit);
  };
  auto text = [&] {
    auto f = (*field)->get("entry");
    return f ? f->text : f.error();
  };

  // media-keys has bound Quill's entries in the shell: a press starts a dictation, which is
  // cancelled (the presses sent before may have made it a double tap).
  ASSERT_TRUE(eventually(
      [&] {
        input->chord(chord);
        return eventually(dictating, 1500ms);
      },
      60s))
      << "GNOME never ran Quill's shortcut: " << ::testing::PrintToString(log.lines());
  std::this_thread::sleep_for(1500ms);  // the probes' presses all told
  dictation::send(dictation.sender(), dictation::Event::Esc{});
  ASSERT_TRUE(over(10s)) << ::testing::PrintToString(log.lines());
  ASSERT_TRUE((*field)->set("entry", ""));

  struct Case {
    const char* name;
    bool repeat;
    int delay, interval;
    std::chrono::milliseconds held;
    enum { hold, double_tap, press_again } how;
  };
  const Case cases[] = {
      {"a 0.3-s hold", true, 500, 30, 300ms, Case::hold},
      {"a 1.5-s hold", true, 500, 30, 1500ms, Case::hold},
      {"a 5-s hold", true, 500, 30, 5000ms, Case::hold},
      {"a 1.5-s hold at a rhythm of 250 and 50 ms", true, 250, 50, 1500ms, Case::hold},
      {"a double tap", true, 500, 30, 100ms, Case::double_tap},
      {"key repeat off", false, 500, 30, 1500ms, Case::press_again},
  };
  // GNOME's launches of the case before have all come in: on a slow machine they queue up behind
  // the key's release, and one still on its way would press the next case's key.
  auto launches_settled = [&] {
    const int before = launches.launches();
    std::this_thread::sleep_for(500ms);  // a stretch with no launch in it
    return launches.launches() == before;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually(launches_settled, 60s));
    keyboard(c.repeat, c.delay, c.interval);
    ASSERT_TRUE(eventually([&] {
      return shell::RepeatRhythm::from_gnome_settings() ==
             shell::RepeatRhythm{c.repeat, std::chrono::milliseconds(c.delay),
                                 std::chrono::milliseconds(c.interval)};
    }));
    log.clear();
    const int launched = launches.launches();
    down();
    if (c.how == Case::double_tap) {
      // Let go and pressed again as quickly as a user does, before Quill has even started.
      std::this_thread::sleep_for(c.held);
      up();
      std::this_thread::sleep_for(120ms);
      input->chord(chord);
    }
    ASSERT_TRUE(eventually(dictating, 5s)) << ::testing::PrintToString(log.lines());
    dictation::send(dictation.sender(), dictation::Event::Audio{wayland_test::sound()});
    if (c.how == Case::hold) {
      clock.advance(c.held);  // the worker's own time for the hold
      std::this_thread::sleep_for(c.held);
      // Still the one dictation, all along the hold.
      EXPECT_TRUE(dictating());
      up();
    } else {
      if (c.how == Case::press_again) {
        std::this_thread::sleep_for(c.held);
        up();
      }
      // Hands-free: it runs until the key is pressed again.
      clock.advance(300ms);
      EXPECT_FALSE(eventually([&] { return !dictating(); }, 1500ms))
          << ::testing::PrintToString(log.lines());
      dictation::send(dictation.sender(), dictation::Event::Audio{wayland_test::sound()});
      input->chord(chord);
    }
    EXPECT_TRUE(eventually([&] {
      if (clock.sleepers() > 0 && !log.contains("perf: dictation_paste")) clock.advance(50ms);
      return text() == "Hello world";
    }, 20s)) << text() << "; " << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(over(10s));
    // No dictation follows from the presses still on their way.
    EXPECT_FALSE(eventually(dictating, 1500ms)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("dictation: press ended"), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(text(), "Hello world");
    if (c.how == Case::hold && c.held > 1s) {
      EXPECT_GT(launches.launches() - launched, 3) << "GNOME did not repeat the press";
    }
    ASSERT_TRUE((*field)->set("entry", ""));
  }
  keyboard(true, 500, 30);
}

}  // namespace
}  // namespace quill::gnome_shell_test
