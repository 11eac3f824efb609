// Quill in a Wayland session under GNOME's own compositor: mutter headless with Xwayland, keys
// sent through the compositor as a keyboard's, the real xdg-desktop-portal with a test back end
// answering for the desktop, and native Wayland and X11 GTK windows as the other applications.
// One compositor for the whole program; each case waits for the state it needs.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <X11/keysym.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/wayland_test_dictation.h"
#include "dictation/bar_window.h"
#include "dictation/desktop.h"
#include "dictation/fake/fake_os.h"
#include "dictation/insertion.h"
#include "dictation/system_os.h"
#include "dictation/voice_shortcuts.h"
#include "dictation/worker.h"
#include "platform/overlay.h"
#include "platform/window_utils.h"
#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "shell/gtk_shell.h"
#include "shell/key_rhythm.h"
#include "shell/remote_keyboard.h"
#include "shell/session.h"
#include "support/drive_app.h"
#include "support/eventually.h"
#include "support/mutter.h"
#include "support/shell_x11.h"
#include "support/temp_dir.h"
#include "support/test_window.h"
#include "support/x11_probe.h"
#include "util/log.h"

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// What a shortcut handler heard, from any thread.
struct Heard {
  void operator()(std::string_view accelerator, shell::ShortcutState state) {
    std::lock_guard lock(mutex);
    const char* word = state == shell::ShortcutState::pressed    ? "down"
                       : state == shell::ShortcutState::released ? "up"
                                                                 : "tap";
    events.push_back(std::string(accelerator) + " " + word);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::size_t count() { return seen().size(); }
  std::mutex mutex;
  std::vector<std::string> events;
};

// What a field window got, for a failure's message: its text, the chords it saw and the
// clipboard as it reads it now.
std::string what_it_got(test::TestWindow& w) {
  auto f = w.get("entry");
  auto clip = w.clipboard();
  return fmt::format("the field holds \"{}\", saw keys {}, reads the clipboard as {}",
                     f ? f->text : "?", ::testing::PrintToString(w.keys()),
                     clip ? clip->dump() : clip.error());
}

class WaylandSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto in = test::wayland_input();
    if (!in) {
      why_not = in.error();
      return;
    }
    input = std::move(*in);
  }
  static void TearDownTestSuite() { input.reset(); }
  void SetUp() override {
    if (!why_not.empty()) GTEST_SKIP() << "no Wayland session: " << why_not;
  }

  // A window of the given kind that has the keyboard: mutter focuses a window it maps.
  // `probe`: wait until a key sent reaches it (not while the test holds keys down).
  std::unique_ptr<test::TestWindow> window(bool wayland, const std::string& title,
                                           bool probe = true) {
    std::vector<std::string> args{"--title", title};
    if (wayland) args.push_back("--wayland");
    auto w = test::TestWindow::start(args);
    if (!w) {
      ADD_FAILURE() << w.error();
      return nullptr;
    }
    (void)(*w)->focus("entry");
    // The X side's view: a Wayland window in front leaves Xwayland without the focus.
    EXPECT_TRUE(eventually([&] { return dictation::x11_front_is_none() == wayland; }))
        << title << " did not get the focus";
    // Keys reach it: the compositor hands the keyboard over a moment after the focus, and a key
    // sent before that goes to the window before.
    if (!probe) return std::move(*w);
    EXPECT_TRUE(eventually(
        [&] {
          input->chord({XK_Control_L, XK_b});
          return eventually(
              [&] {
                auto keys = (*w)->keys();
                return std::find(keys.begin(), keys.end(), "ctrl+b") != keys.end();
              },
              200ms);
        },
        10s))
        << title << " did not get the keyboard";
    return std::move(*w);
  }

  static inline std::string why_not;
  static inline std::unique_ptr<test::CompositorInput> input;
  util::LogCapture log;
};

// Held in an X11 window, the dictate key's press reaches the grab and a dictation starts; then the
// keyboard moves to a Wayland window, where the X side hears nothing, not even the release. The
// dictation listens on past the focus change and the release it can't hear, ends as the user
// ends it (the key pressed again, heard there through the desktop's portal), and its text goes
// where the user is: into the Wayland field, through the desktop's keyboard. No second dictation
// starts, and the X11 window doesn't get the focus back.
TEST_F(WaylandSession, AHoldThatGoesWhereQuillCantHearListensOnUntilTheUserEndsIt) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  auto keys = shell::make_session_shortcuts(session, "/usr/bin/quill");
  test::TempDir data;
  wayland_test::Dictation dictation(keys, session, data.path());
  auto& clock = wayland_test::Dictation::clock();
  ASSERT_TRUE(eventually([&] { return session->shortcuts() == shell::ShortcutWay::portal; }));
  while (auto b = (*portal)->wait_for("bound", 5s))
    if ((*b)["bound"].size() == 4) break;

  auto x11 = window(false, "an X11 app");
  ASSERT_TRUE(x11);
  log.clear();
  input->key(XK_Control_L, true);
  input->key(XK_Shift_L, true);
  input->key(XK_space, true);
  ASSERT_TRUE(eventually([] { return dictation::DICTATING.load(); }))
      << ::testing::PrintToString(log.lines());
  dictation::send(dictation.sender(), dictation::Event::Audio{wayland_test::sound()});
  clock.advance(300ms);  // a hold, not a tap

  auto field = window(true, "a Wayland editor", /*probe=*/false);
  ASSERT_TRUE(field);
  ASSERT_TRUE(eventually([&] { return log.contains("is out of sight while held"); }, 5s))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(eventually([&] { return log.contains("listening on until it ends"); }))
      << ::testing::PrintToString(log.lines());
  // Let go in the Wayland window: the X side hears nothing of it, and the dictation goes on.
  input->key(XK_space, false);
  input->key(XK_Shift_L, false);
  input->key(XK_Control_L, false);
  EXPECT_FALSE(eventually([] { return !dictation::DICTATING.load(); }, 1s))
      << "the dictation ended without the user: " << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("dictation: press ended")) << ::testing::PrintToString(log.lines());

  // Pressed again where the user is now: the desktop tells it, the dictation ends, and its text
  // is pasted there once the desktop's keyboard is granted.
  std::thread user([&] {
    if ((*portal)->wait_for("asked")) (*portal)->send({{"cmd", "grant"}});
  });
  (*portal)->send({{"cmd", "press"}, {"id", "ctrl+shift+space"}});
  (*portal)->send({{"cmd", "release"}, {"id", "ctrl+shift+space"}});
  EXPECT_TRUE(eventually([&] {
    if (clock.sleepers() > 0 && !log.contains("perf: dictation_paste")) clock.advance(50ms);
    auto f = field->get("entry");
    return f && f->text == "Hello world";
  })) << what_it_got(*field)
      << "; " << ::testing::PrintToString(log.lines());
  user.join();
  EXPECT_TRUE(log.contains("ms, second press)")) << ::testing::PrintToString(log.lines());
  // Nothing more: no dictation from keys still down, the Wayland window keeps the keyboard.
  EXPECT_FALSE(eventually(
      [&] {
        if (clock.sleepers() > 0) clock.advance(50ms);
        return dictation::DICTATING.load() || !dictation::x11_front_is_none();
      },
      1500ms))
      << ::testing::PrintToString(log.lines());
  auto x11_field = x11->get("entry");
  ASSERT_TRUE(x11_field);
  EXPECT_EQ(x11_field->text, "");
}

// Quill's shortcuts through both ways at once: the X grabs while an X11 window has the keyboard,
// the desktop's shortcut portal while a Wayland window has it, each press reaching Quill once.
TEST_F(WaylandSession, EachShortcutFromAnX11WindowAndFromAWaylandWindow) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  ASSERT_TRUE(session->facts().wayland());
  Heard heard;  // outlives the shortcuts, whose threads call it
  auto keys = shell::make_session_shortcuts(session, "/usr/bin/quill");
  const std::vector<std::pair<std::string, std::uint32_t>> shortcuts = {
      {"Control+Shift+Space", XK_space},
      {"CommandOrControl+Shift+X", XK_x},
      {"CommandOrControl+Shift+N", XK_n},
      {"CommandOrControl+Shift+Y", XK_y},
      {"CommandOrControl+Shift+L", XK_l}};
  for (const auto& [accelerator, key] : shortcuts)
    ASSERT_TRUE(keys->register_shortcut(accelerator, std::ref(heard)));
  ASSERT_TRUE(eventually([&] { return session->shortcuts() == shell::ShortcutWay::portal; }));
  // The portal binds the whole set (in one or more rounds as the keys came).
  std::optional<util::Json> bound;
  while (auto b = (*portal)->wait_for("bound", 5s)) {
    bound = b;
    if ((*b)["bound"].size() == shortcuts.size()) break;
  }
  ASSERT_TRUE(bound);
  ASSERT_EQ((*bound)["bound"].size(), shortcuts.size()) << bound->dump();
  EXPECT_EQ((*bound)["triggers"]["ctrl+shift+space"], "CTRL+SHIFT+space");
  ASSERT_TRUE(eventually([&] {
    return session->to_json()["triggers"].value("Control+Shift+Space", "") ==
           "Press CTRL+SHIFT+space";
  }));

  auto x11 = window(false, "an X11 app");
  ASSERT_TRUE(x11);
  for (const auto& [accelerator, key] : shortcuts) {
    SCOPED_TRACE(accelerator);
    const auto before = heard.count();
    input->chord({XK_Control_L, XK_Shift_L, key});
    ASSERT_TRUE(eventually([&] { return heard.count() >= before + 2; }))
        << ::testing::PrintToString(heard.seen()) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(heard.seen()[before], accelerator + " down");
    EXPECT_EQ(heard.seen()[before + 1], accelerator + " up");
  }

  auto wayland = window(true, "a Wayland app");
  ASSERT_TRUE(wayland);
  for (const auto& [accelerator, key] : shortcuts) {
    SCOPED_TRACE(accelerator);
    const auto before = heard.count();
    // The compositor hears the keys and tells the portal, which tells Quill; the X side hears
    // nothing of them.
    input->chord({XK_Control_L, XK_Shift_L, key});
    const std::string name = shell::shortcut_name(*shell::parse_accelerator(accelerator));
    (*portal)->send({{"cmd", "press"}, {"id", name}});
    (*portal)->send({{"cmd", "release"}, {"id", name}});
    ASSERT_TRUE(eventually([&] { return heard.count() >= before + 2; }));
    EXPECT_EQ(heard.seen()[before], accelerator + " down");
    EXPECT_EQ(heard.seen()[before + 1], accelerator + " up");
  }
  // Nothing arrived twice, through the grabs or otherwise.
  EXPECT_FALSE(eventually([&] { return heard.count() > shortcuts.size() * 4; }, 300ms));
  keys->unregister_all();
}

// A dictation into a Wayland text field: the text on the clipboard (mutter carries it over to
// the Wayland side), the paste key through the desktop's keyboard once the user said yes; and
// where the user says no, the text stays on the clipboard with the key to press.
TEST_F(WaylandSession, APasteIntoAWaylandFieldAndARefusedKeyboard) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  auto field = window(true, "a Wayland editor");
  ASSERT_TRUE(field);
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  test::TempDir data;

  struct Run {
    const char* name;
    bool grant;
  };
  for (const Run& run : {Run{"granted", true}, Run{"refused", false}}) {
    SCOPED_TRACE(run.name);
    ASSERT_TRUE(field->set("entry", ""));
    // Kept for the program's life, as the product keeps it: the window may still ask its
    // clipboard owner for the text after the case is over.
    static auto desktop = dictation::Desktop::linux_desktop();
    auto keyboard = std::make_shared<shell::RemoteKeyboard>(data.path() / "grant");
    desktop->use_wayland({keyboard, [] { return dictation::x11_front_is_none(); }, session});
    dictation::FakeOs ui;
    dictation::Inserter inserter(*desktop, ui, 1000ms);
    // The user answers the desktop's dialog once it is up.
    std::thread user([&] {
      if ((*portal)->wait_for("asked")) (*portal)->send({{"cmd", run.grant ? "grant" : "refuse"}});
    });
    // A text of each run's own, so the refused run's clipboard can't pass on the granted run's.
    const std::string text = fmt::format("dictated into Wayland, {}", run.name);
    const bool pasted = inserter.paste_text(text);
    user.join();
    ASSERT_TRUE(pasted);
    auto calls = ui.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "bar keyboard-ask"), calls.end());
    if (run.grant) {
      EXPECT_FALSE(inserter.copied_key().has_value());
      EXPECT_TRUE(eventually([&] {
        auto f = field->get("entry");
        return f && f->text == text;
      })) << "the Wayland field did not get the paste: "
          << what_it_got(*field) << "; " << ::testing::PrintToString(log.lines());
      // The compositor took the new clipboard up before the paste key went.
      EXPECT_FALSE(log.contains("did not take up the clipboard"));
    } else {
      ASSERT_TRUE(inserter.copied_key().has_value());
      EXPECT_EQ(*inserter.copied_key(), "Ctrl+V");
      EXPECT_EQ(session->insertion(), shell::InsertionWay::clipboard_only);
      // The field is untouched and the text waits on the clipboard for the user's Ctrl+V.
      auto f = field->get("entry");
      ASSERT_TRUE(f);
      EXPECT_EQ(f->text, "");
      // The compositor carries what the X side wrote over to its Wayland windows in its own
      // time.
      std::string seen;
      EXPECT_TRUE(eventually([&] {
        auto clip = field->command({{"cmd", "clipboard"}});
        seen = clip ? clip->dump() : clip.error();
        return clip && clip->value("text", "") == text;
      })) << seen;
    }
  }
}

// The desktop's dialog answered while a paste waits for it, and after the paste stopped waiting.
// The keyboard's clock stands in for the user's time over the dialog (the paste waits 30 s by
// it). A yes within the wait pastes, and the user's own clipboard comes back after the paste; a
// yes after it pastes nothing of that text, which stays on the clipboard for the user's own paste
// key, and serves the next paste.
TEST_F(WaylandSession, TheKeyboardDialogAnsweredWithinThePastesWaitAndAfterIt) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  auto field = window(true, "a Wayland editor");
  ASSERT_TRUE(field);
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  test::TempDir data;
  // Kept for the program's life, as the product keeps it (see above).
  static auto desktop = dictation::Desktop::linux_desktop();
  auto clipboard_text = [&] {
    auto clip = field->clipboard();
    return clip ? clip->value("text", "") : clip.error();
  };

  struct Run {
    const char* name;
    std::chrono::seconds answered_after;
    bool pasted;
  };
  for (const Run& run : {Run{"within the wait", 20s, true}, Run{"after the wait", 45s, false}}) {
    SCOPED_TRACE(run.name);
    ASSERT_TRUE(field->set("entry", ""));
    // A text of each run's own: the run before put its copy back on the clipboard, so the same
    // text would read as carried over before the compositor had taken this copy up, and a copy
    // it takes up late goes over the paste's text.
    const std::string own = fmt::format("the user's own, {}", run.name);
    ASSERT_TRUE(field->copy_text(own));
    // The X side reads the Wayland window's clipboard once the compositor has carried it over.
    ASSERT_TRUE(eventually([&] {
      auto now = desktop->read_clipboard_timed();
      auto* text = now ? std::get_if<std::string>(&*now) : nullptr;
      return text && *text == own;
    }));
    util::FakeClock user_time;
    auto keyboard = std::make_shared<shell::RemoteKeyboard>(data.path() / "grant", user_time);
    desktop->use_wayland({keyboard, [] { return dictation::x11_front_is_none(); }, session});
    dictation::FakeOs ui;
    dictation::Inserter inserter(*desktop, ui, 1000ms);
    std::atomic<bool> done{false};
    bool returned = false;
    std::thread paste([&] {
      returned = inserter.paste_text("dictated while asked");
      done.store(true);
    });
    ASSERT_TRUE((*portal)->wait_for("asked"));
    // The user's time passes while the paste waits on it, a second at a time.
    for (auto t = 0s; t < run.answered_after && !done.load(); t += 1s)
      if (user_time.wait_for_sleepers(1, 2s)) user_time.advance(1s);
    EXPECT_EQ(done.load(), !run.pasted) << "the paste stopped waiting at the wrong time";
    (*portal)->send({{"cmd", "grant"}});
    paste.join();
    ASSERT_TRUE(returned);
    auto calls = ui.calls();
    // The bar said what to press in the dialog all along, not once.
    EXPECT_GE(std::count(calls.begin(), calls.end(), "bar keyboard-ask"), 3)
        << ::testing::PrintToString(calls);
    if (run.pasted) {
      EXPECT_FALSE(inserter.copied_key().has_value());
      ASSERT_TRUE(eventually([&] {
        auto f = field->get("entry");
        return f && f->text == "dictated while asked";
      })) << what_it_got(*field) << "; " << ::testing::PrintToString(log.lines());
      // The restore's time, once the field has read the paste: the user's clipboard is back.
      inserter.settle_restore(std::chrono::steady_clock::now() + 1h, false);
      EXPECT_TRUE(eventually([&] { return clipboard_text() == own; }))
          << clipboard_text();
    } else {
      ASSERT_TRUE(inserter.copied_key().has_value());
      EXPECT_EQ(*inserter.copied_key(), "Ctrl+V");
      EXPECT_TRUE(log.contains("got no answer in 30 s")) << ::testing::PrintToString(log.lines());
      ASSERT_TRUE(eventually([&] { return keyboard->grant() == shell::RemoteKeyboard::Grant::granted; }));
      // The yes presses nothing: the text waits on the clipboard for the user's Ctrl+V, and no
      // restore puts the old clipboard over it.
      EXPECT_FALSE((*portal)->wait_for("key", 500ms));
      inserter.settle_restore(std::chrono::steady_clock::now() + 1h, false);
      auto f = field->get("entry");
      ASSERT_TRUE(f);
      EXPECT_EQ(f->text, "");
      // Read once the compositor has carried the X side's clipboard over (see above).
      EXPECT_TRUE(eventually([&] { return clipboard_text() == "dictated while asked"; }))
          << clipboard_text();
      // The next paste goes through at once with the grant the user gave.
      ui.clear_calls();
      ASSERT_TRUE(inserter.paste_text(" and the next"));
      EXPECT_FALSE(inserter.copied_key().has_value());
      calls = ui.calls();
      EXPECT_EQ(std::find(calls.begin(), calls.end(), "bar keyboard-ask"), calls.end());
      EXPECT_TRUE(eventually([&] {
        auto now = field->get("entry");
        return now && now->text == " and the next";
      })) << what_it_got(*field);
    }
  }
}

// The whole road in a Wayland window: the dictate key held through the desktop's shortcut portal
// (press and release), the worker hearing the sound meanwhile, and at the release the text pasted
// into the Wayland field through the desktop's keyboard, granted at this first paste.
TEST_F(WaylandSession, AHeldDictationIntoAWaylandField) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  auto keys = shell::make_session_shortcuts(session, "/usr/bin/quill");
  test::TempDir data;
  wayland_test::Dictation dictation(keys, session, data.path());
  auto& clock = wayland_test::Dictation::clock();
  ASSERT_TRUE(eventually([&] { return session->shortcuts() == shell::ShortcutWay::portal; }));
  while (auto b = (*portal)->wait_for("bound", 5s))
    if ((*b)["bound"].size() == 4) break;

  auto field = window(true, "a Wayland editor");
  ASSERT_TRUE(field);
  (*portal)->send({{"cmd", "press"}, {"id", "ctrl+shift+space"}});
  ASSERT_TRUE(eventually([] { return dictation::DICTATING.load(); }));
  dictation::send(dictation.sender(), dictation::Event::Audio{wayland_test::sound()});
  clock.advance(300ms);  // a hold, not a tap
  std::thread user([&] {
    if ((*portal)->wait_for("asked")) (*portal)->send({{"cmd", "grant"}});
  });
  (*portal)->send({{"cmd", "release"}, {"id", "ctrl+shift+space"}});
  // The worker's waits (the tail of the audio after the release) pass as the test moves its
  // clock, up to the paste: from there on its clock stands, so the user's clipboard doesn't come
  // back before the field has read the dictation.
  EXPECT_TRUE(eventually([&] {
    if (clock.sleepers() > 0 && !log.contains("perf: dictation_paste")) clock.advance(50ms);
    auto f = field->get("entry");
    return f && f->text == "Hello world";
  })) << what_it_got(*field)
      << "; " << ::testing::PrintToString(log.lines());
  user.join();
}

// A bind is done when the desktop gave the shortcuts, whatever its answer's code: GNOME 48 answers
// an approval with 2 ("other") and the shortcuts, a refusal with 2 and none; KDE an approval
// with 0. The session tells the interface which.
TEST_F(WaylandSession, ABindCountsByWhatTheDesktopGaveNotByItsCode) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  struct Case {
    const char* answer;
    bool bound;
  };
  for (const Case c : {Case{"gnome", true}, Case{"refuse", false}, Case{"kde", true}}) {
    SCOPED_TRACE(c.answer);
    log.clear();
    (*portal)->send({{"cmd", "answer"}, {"binds", c.answer}});
    auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
    Heard heard;
    auto keys = shell::make_session_shortcuts(session, "/usr/bin/quill");
    ASSERT_TRUE(keys->register_shortcut("Control+Shift+Space", std::ref(heard)));
    ASSERT_TRUE((*portal)->wait_for(c.bound ? "bound" : "refused"));
    if (c.bound) {
      ASSERT_TRUE(eventually([&] { return session->portal_bound(); }));
      EXPECT_EQ(session->to_json()["shortcutsEverywhere"], true);
      (*portal)->send({{"cmd", "press"}, {"id", "ctrl+shift+space"}});
      (*portal)->send({{"cmd", "release"}, {"id", "ctrl+shift+space"}});
      EXPECT_TRUE(eventually([&] { return heard.count() == 2; }));
      EXPECT_FALSE(log.contains("did not bind Quill's shortcuts"))
          << ::testing::PrintToString(log.lines());
    } else {
      ASSERT_TRUE(eventually([&] { return log.contains("did not bind Quill's shortcuts"); }));
      EXPECT_FALSE(session->portal_bound());
      EXPECT_EQ(session->to_json()["shortcutsToAdd"], true);
      EXPECT_EQ(session->to_json()["shortcutsEverywhere"], false);
      // The refused session is closed: nothing holds the keys.
      EXPECT_TRUE((*portal)->wait_for("closed", 5s));
    }
    keys->unregister_all();
    keys.reset();
  }
}

// GNOME repeats a held shortcut's press at the keyboard's rhythm and sends no release when a
// modifier goes up before the key: Quill hears one press and one release, and a hold whose
// repeats stop (or whose first repeat never comes) ends once the rhythm says it can't be held.
TEST_F(WaylandSession, AHoldEndsAtItsReleaseOrWhenItsRepeatsStop) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  ASSERT_TRUE(session->facts().desktop_is("GNOME"));
  Heard heard;
  auto keys = shell::make_session_shortcuts(session, "/usr/bin/quill");
  ASSERT_TRUE(keys->register_shortcut("Control+Shift+Space", std::ref(heard)));
  ASSERT_TRUE((*portal)->wait_for("bound"));
  ASSERT_TRUE(eventually([&] { return session->portal_bound(); }));

  // One repeat each interval from the delay on (GNOME's 500 ms and 30 ms), up to `to`.
  auto repeating = [](int to) {
    util::Json at = util::Json::array({0});
    for (int t = 500; t <= to; t += 30) at.push_back(t);
    return at;
  };
  const int slack = static_cast<int>(shell::KeyRhythm::SLACK.count());
  struct Case {
    const char* name;
    util::Json presses;
    util::Json release;  // null: none comes
    bool repeat;
    const char* why;  // the log's reason for an end without a release, or ""
    int ends_by_ms;   // when the release must have come by
  };
  const Case cases[] = {
      {"a tap", {0}, 80, true, "", 80},
      {"a hold with repeats", repeating(1490), 1500, true, "", 1500},
      {"repeats stopping without a release", repeating(800), nullptr, true, "its repeats stopped",
       800 + 30 + slack},
      {"let go before the first repeat",
       {0},
       nullptr,
       true,
       "no repeat followed its press",
       500 + slack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const auto before = heard.count();
    const auto sent = std::chrono::steady_clock::now();
    (*portal)->send({{"cmd", "hold"},
                     {"id", "ctrl+shift+space"},
                     {"presses", c.presses},
                     {"release", c.release}});
    ASSERT_TRUE(eventually([&] { return heard.count() >= before + 2; }, 10s))
        << ::testing::PrintToString(heard.seen());
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(heard.seen()[before], "Control+Shift+Space down");
    EXPECT_EQ(heard.seen()[before + 1], "Control+Shift+Space up");
    // Not before the rhythm allows, and not long after.
    EXPECT_GE(took, std::chrono::milliseconds(c.ends_by_ms));
    EXPECT_LT(took, std::chrono::milliseconds(c.ends_by_ms + 1000));
    if (*c.why)
      EXPECT_TRUE(log.contains(c.why)) << ::testing::PrintToString(log.lines());
    else
      EXPECT_FALSE(log.contains("sent no release"));
    // The repeats still on their way are the same hold.
    EXPECT_FALSE(eventually([&] { return heard.count() > before + 2; }, 400ms))
        << ::testing::PrintToString(heard.seen());
  }

  // With key repeat off nothing tells the end of a hold that had no release: it lasts until the
  // key is pressed again, which ends it as pressing again to stop would.
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  GSettingsSchema* schema = schemas ? g_settings_schema_source_lookup(
                                          schemas, "org.gnome.desktop.peripherals.keyboard", TRUE)
                                    : nullptr;
  ASSERT_TRUE(schema) << "GNOME's keyboard settings schema (gsettings-desktop-schemas, which GTK "
                         "needs) is not installed";
  g_settings_schema_unref(schema);
  GSettings* keyboard = g_settings_new("org.gnome.desktop.peripherals.keyboard");
  g_settings_set_boolean(keyboard, "repeat", FALSE);
  const auto before = heard.count();
  (*portal)->send({{"cmd", "hold"}, {"id", "ctrl+shift+space"}, {"presses", {0}}});
  ASSERT_TRUE(eventually([&] { return heard.count() == before + 1; }));
  EXPECT_FALSE(eventually([&] { return heard.count() > before + 1; }, 1500ms));
  (*portal)->send({{"cmd", "hold"}, {"id", "ctrl+shift+space"}, {"presses", {0}}, {"release", 80}});
  ASSERT_TRUE(eventually([&] { return heard.count() == before + 2; }));
  EXPECT_EQ(heard.seen().back(), "Control+Shift+Space up");
  EXPECT_FALSE(eventually([&] { return heard.count() > before + 2; }, 400ms));
  g_settings_reset(keyboard, "repeat");
  g_object_unref(keyboard);
  keys->unregister_all();
}

// Escape is the desktop's to give only while a dictation runs, under Quill's second application
// id: asked about once right after the set, then bound for each dictation (no question) and closed
// when it ends, so Escape goes back to the applications. A press of it cancels the dictation.
TEST_F(WaylandSession, EscapeIsBoundForADictationAndGivenBack) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  auto keys = shell::make_session_shortcuts(session, "/usr/bin/quill");
  test::TempDir data;
  wayland_test::Dictation dictation(keys, session, data.path());
  auto is_escape = [](const util::Json& j) {
    return j.contains("bound") && j["bound"] == util::Json::array({"escape"});
  };
  // The set, then Escape's question, closed again at once: no dictation runs.
  ASSERT_TRUE((*portal)->wait_until(
      [](const util::Json& j) { return j.contains("bound") && j["bound"].size() == 4; }));
  auto asked = (*portal)->wait_until(is_escape);
  ASSERT_TRUE(asked);
  ASSERT_TRUE((*portal)->wait_until([&](const util::Json& j) {
    return j.value("closed", "") == (*asked).value("session", "");
  })) << "Escape stays bound with no dictation";
  ASSERT_TRUE(eventually([&] { return session->portal_escape(); }));
  EXPECT_EQ(session->to_json()["escapeEverywhere"], true);

  auto dictate = [&](const char* what) {
    (*portal)->send({{"cmd", what}, {"id", "ctrl+shift+space"}});
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round + 1));
    // A double tap: a dictation that runs hands-free.
    dictate("press");
    ASSERT_TRUE(eventually([] { return dictation::DICTATING.load(); }));
    auto bound = (*portal)->wait_until(is_escape);
    ASSERT_TRUE(bound) << "no Escape for the dictation";
    dictate("release");
    dictate("press");
    dictate("release");
    // Escape's presses come on a connection of their own: sent once the taps have arrived.
    ASSERT_TRUE(eventually([&] { return log.count("perf: hotkey_up") >= 2; }))
        << ::testing::PrintToString(log.lines());
    (*portal)->send({{"cmd", "press"}, {"id", "escape"}});
    (*portal)->send({{"cmd", "release"}, {"id", "escape"}});
    ASSERT_TRUE(eventually([] { return !dictation::DICTATING.load(); }))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("dictation: press ended (cancel"));
    EXPECT_TRUE((*portal)->wait_until([&](const util::Json& j) {
      return j.value("closed", "") == (*bound).value("session", "");
    })) << "Escape was not given back";
    log.clear();
  }
}

// Each portal connection says who Quill is before anything else on it: the host registry takes
// an id only then. Seen on the bus, so also where the portal has no registry (xdg-desktop-portal
// before 1.19, Debian 12's): the call is made and fails, once said in the log. Where it has one,
// the desktop's back end hears Quill's ids.
TEST_F(WaylandSession, ThePortalIsToldWhoQuillIsBeforeAnythingElse) {
  auto portal = test::TestPortal::start();
  ASSERT_TRUE(portal) << portal.error();
  auto session = std::make_shared<shell::DesktopSession>(shell::read_session());
  Heard heard;
  auto keys = shell::make_session_shortcuts(session, "/usr/bin/quill");
  ASSERT_TRUE(keys->register_shortcut("Control+Shift+Space", std::ref(heard)));
  auto escape = (*portal)->wait_until([](const util::Json& j) {
    return j.contains("bound") && j["bound"] == util::Json::array({"escape"});
  });
  ASSERT_TRUE(escape);
  // Each connection's calls in order.
  std::map<std::string, std::vector<util::Json>> calls;
  for (const auto& line : (*portal)->history())
    if (line.contains("call")) calls[line.value("sender", "")].push_back(line);
  std::set<std::string> ids;
  for (const auto& [sender, list] : calls) {
    const bool shortcuts = std::any_of(list.begin(), list.end(), [](const util::Json& c) {
      return c.value("interface", "") == "org.freedesktop.portal.GlobalShortcuts";
    });
    if (!shortcuts) continue;
    SCOPED_TRACE(sender);
    EXPECT_EQ(list.front().value("call", ""), "Register") << list.front();
    EXPECT_EQ(list.front().value("interface", ""), "org.freedesktop.host.portal.Registry");
    ids.insert(list.front().value("app_id", ""));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"com.larkwell.quill", "com.larkwell.quill.cancel"}))
      << ::testing::PrintToString((*portal)->history());
  const std::string heard_as = (*escape).value("app_id", "");
  if (heard_as.empty()) {
    EXPECT_EQ(log.count("the portal has no host registry"), 1u)
        << ::testing::PrintToString(log.lines());
  } else {
    EXPECT_EQ(heard_as, "com.larkwell.quill.cancel");
    for (const auto& line : (*portal)->history()) {
      if (line.contains("bound") && line["bound"].size() == 1 && line["bound"][0] != "escape") {
        EXPECT_EQ(line.value("app_id", ""), "com.larkwell.quill");
      }
    }
    EXPECT_EQ(log.count("portal: registered as"), 2u) << ::testing::PrintToString(log.lines());
  }
  keys->unregister_all();
}

// Every page reports ready, and says when the pointer pressed on it. It paints its whole window:
// an overlay drawn on the processor is cut to what its page draws, on a composited screen too.
constexpr const char* PAGE = R"(<!doctype html><title>Quill</title>
<body style="margin:0;width:100vw;height:100vh;background:#fff"><script>
const s = window.__QUILL_INTERNALS__;
document.addEventListener('mousedown', () => s.emit('clicked', s.label));
s.listen('probe', () => {}).then(() => s.emit('overlay-ready', s.label));
</script></body>)";

constexpr int BTN_LEFT = 0x110;

// Quill's own windows go through Xwayland: the voice bar comes up at the bottom centre, above
// the maximized Wayland window the user works in, and leaves the keyboard there; an overlay
// that takes clicks stays above that window after the user clicked into it.
TEST_F(WaylandSession, TheVoiceBarKeepsItsPlaceStaysAboveAndTakesNoFocus) {
  auto editor = test::TestWindow::start({"--wayland", "--maximized", "--title", "full screen"});
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE(eventually([&] { return dictation::x11_front_is_none(); }));
  const auto facts = shell::choose_window_backend();
  ASSERT_EQ(std::string(std::getenv("GDK_BACKEND")), "x11");
  ASSERT_TRUE(shell::gtk_display_available());
  auto probe = test::X11Probe::connect();
  ASSERT_NE(probe, nullptr);
  std::mutex mutex;
  std::vector<std::string> clicked, ready;
  auto clicks = [&] {
    std::lock_guard lock(mutex);
    return clicked.size();
  };

  shell::GtkBuilder builder;
  shell::Context ctx;
  ctx.product_name = "Quill";
  ctx.identifier = "com.larkwell.quill.waylandtest";
  shell::WindowConfig main;
  main.label = "main";
  main.title = "Quill main";
  main.visible = false;
  ctx.windows.push_back(main);
  ctx.serve = [](std::string_view) { return shell::ServedFile{PAGE, "text/html", {}}; };
  ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
  auto app = builder.build(std::move(ctx));
  ASSERT_TRUE(app.has_value()) << app.error();
  auto code = test::drive_app(
      **app,
      [&](shell::App& app) {
        dictation::OverlayBarView bar(app);
        ASSERT_TRUE(bar.build());
        bar.arrange(dictation::BarState::hidden, dictation::BarState::holding);
        auto window = app.get_window("voicebar");
        ASSERT_TRUE(window);
        std::uint32_t id = 0;
        ASSERT_TRUE(eventually([&] { return (id = test::xid(app, window)) != 0; }))
            << "the voice bar is no X11 window";
        std::optional<test::XRect> rect;
        // Bottom centre of the 1280x800 screen: centred, its bottom 12 px above the edge.
        EXPECT_TRUE(eventually([&] {
          rect = probe->frame_rect(id);
          return rect && rect->x == (1280 - dictation::BAR_WIDTH) / 2 &&
                 rect->y == 800 - 12 - dictation::BAR_HEIGHT;
        })) << (rect ? test::to_string(*rect) : "no place");
        EXPECT_TRUE(eventually([&] {
          auto state = probe->atoms(id, "_NET_WM_STATE");
          return std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE") != state.end();
        }));
        // The keyboard stays with the Wayland window.
        EXPECT_FALSE(eventually([&] { return !dictation::x11_front_is_none(); }, 500ms))
            << "the voice bar took the focus";

        // An overlay that takes clicks, over the maximized window: a click there is the
        // overlay's, before and after the user clicked into the window under it.
        auto todo = platform::overlay::ensure(app, "quicktodo");
        ASSERT_TRUE(todo) << todo.error();
        (void)(*todo)->set_position(100, 100);
        platform::window_utils::show_without_focus(app, *todo);
        std::uint32_t todo_id = 0;
        ASSERT_TRUE(eventually([&] {
          todo_id = test::xid(app, *todo);
          auto r = todo_id ? probe->frame_rect(todo_id) : std::nullopt;
          return r && r->x == 100 && r->y == 100 && probe->viewable(todo_id);
        }));
        auto click_at = [&](double x, double y) {
          input->pointer_move(-5000, -5000);  // to the corner, wherever it was
          input->pointer_move(x, y);
          input->button(BTN_LEFT, true);
          input->button(BTN_LEFT, false);
        };
        // Its page listens for the pointer once it said it is ready.
        ASSERT_TRUE(eventually([&] {
          std::lock_guard lock(mutex);
          return std::find(ready.begin(), ready.end(), "quicktodo") != ready.end();
        }));
        // A click the overlay heard; tried again while none arrives (a busy machine can be
        // slow to show it).
        auto clicked_overlay = [&](std::size_t before) {
          return eventually(
              [&] {
                click_at(150, 130);
                return eventually([&] { return clicks() > before; }, 500ms);
              },
              10s);
        };
        ASSERT_TRUE(clicked_overlay(0)) << "the overlay is not on top";
        click_at(700, 500);  // into the Wayland window, which comes to the front
        ASSERT_TRUE(eventually([&] { return dictation::x11_front_is_none(); }));
        ASSERT_TRUE(clicked_overlay(clicks()))
            << "the overlay fell behind the window clicked after it";
        std::lock_guard lock(mutex);
        for (const auto& c : clicked) EXPECT_EQ(c, "quicktodo");
      },
      [&](shell::App& app) {
        platform::overlay::listen_ready(app);
        app.listen("overlay-ready", [&](const util::Json& label) {
          std::lock_guard lock(mutex);
          if (label.is_string()) ready.push_back(label.get<std::string>());
        });
        app.listen("clicked", [&](const util::Json& label) {
          std::lock_guard lock(mutex);
          clicked.push_back(label.is_string() ? label.get<std::string>() : label.dump());
        });
      });
  ASSERT_TRUE(code.has_value()) << code.error();
  (void)facts;
}

}  // namespace
}  // namespace quill
