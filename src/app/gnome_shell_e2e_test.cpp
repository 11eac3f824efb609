// Quill's shortcuts under GNOME's own shell (gnome-shell 48 headless, Debian 13): the real
// xdg-desktop-portal with GNOME's back end, whose "Add Keyboard Shortcuts" dialog
// (gnome-control-center's) the test answers as a user would, with keys through mutter's
// remote-desktop interface; terminals, Wayland and X11, as the applications keys go to. Where
// gnome-shell 48 or GNOME's portal back end isn't installed (Debian 12) the tests skip.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/wayland_test_dictation.h"
#include "dictation/worker.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "shell/session.h"
#include "support/eventually.h"
#include "support/mutter.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "util/files.h"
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

class GnomeShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto missing = test::gnome_shell_missing()) {
      why_not = *missing;
      return;
    }
    test::WaylandOptions options;
    options.gnome_shell = true;
    auto desktop = test::shared_wayland_desktop(options);
    if (!desktop) {
      failed = desktop.error();
      return;
    }
    auto in = test::CompositorInput::start();
    if (!in) {
      failed = in.error();
      return;
    }
    input = std::move(*in);
  }
  static void TearDownTestSuite() { input.reset(); }
  void SetUp() override {
    if (!why_not.empty()) GTEST_SKIP() << "no GNOME 48 session here: " << why_not;
    ASSERT_TRUE(failed.empty()) << "gnome-shell did not start: " << failed;
  }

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

  static inline std::string why_not, failed;
  static inline std::unique_ptr<test::CompositorInput> input;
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

}  // namespace
}  // namespace quill::gnome_shell_test
