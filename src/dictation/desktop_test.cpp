#include "dictation/desktop.h"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dictation/fake/fake_os.h"
#include "platform/native/fake/window_server_fake.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using native::fake::Field;
using native::fake::with_ws;
using native::fake::WsState;

constexpr pid_t EDITOR = 100;
constexpr pid_t OTHER = 300;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    native::fake::reset_ws();
    with_ws([](WsState& s) {
      s.apps[EDITOR] = {"org.example.Editor", "Editor"};
      s.apps[OTHER] = {"org.example.Other", "Other"};
      s.frontmost = EDITOR;
      s.focus[EDITOR].text = "Grüße aus Köln";
      s.focus[EDITOR].caret = 5;
    });
    clock.set_auto_advance(true);
  }

  util::FakeClock clock;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  int held_polls = 0;
  FakeKeys* keys = nullptr;
  Desktop desktop{clipboard,
                  [this] {
                    auto k = std::make_unique<FakeKeys>(held_polls);
                    keys = k.get();
                    return k;
                  },
                  clock};
};

TEST_F(DesktopTest, ShortcutsWaitForTheModifiersToBeReleased) {
  held_polls = 3;
  ASSERT_TRUE(desktop.accessibility_granted());
  desktop.paste();
  EXPECT_EQ(keys->polls(), 4);
  EXPECT_EQ(clock.elapsed(), 30ms);
  EXPECT_EQ(keys->events(),
            (std::vector<std::string>{"Control_L down", "v down", "v up", "Control_L up"}));
}

// Another key still down, such as the one of the shortcut that asked for the paste, holds the
// keystroke back until it is up; one that stays down past 1 s stops it: sent then, the
// keystroke would go to that key's grab, not to the application.
TEST_F(DesktopTest, AKeyStillDownHoldsTheKeystrokeBackOrStopsIt) {
  const struct {
    int polls;
    bool sent;
  } cases[] = {{3, true}, {1'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.polls);
    Desktop d{clipboard,
              [&] {
                auto k = std::make_unique<FakeKeys>(0, c.polls);
                keys = k.get();
                return k;
              },
              clock};
    ASSERT_TRUE(d.accessibility_granted());
    const auto start = clock.elapsed();
    EXPECT_EQ(d.keys_released(), c.sent);
    EXPECT_EQ(d.copy(), c.sent);
    EXPECT_EQ(clock.elapsed() - start, c.sent ? 30ms : 2s);
    EXPECT_EQ(keys->events().size(), c.sent ? 4u : 0u);
  }
}

TEST_F(DesktopTest, AModifierHeldForeverDelaysTheKeystrokeBy1s) {
  held_polls = 1'000'000;
  ASSERT_TRUE(desktop.accessibility_granted());
  EXPECT_TRUE(desktop.copy());
  EXPECT_EQ(clock.elapsed(), 1s);
  EXPECT_EQ(keys->events().size(), 4u);
}

TEST_F(DesktopTest, TerminalsCopyWithShiftAndGetNoUndo) {
  with_ws([](WsState& s) { s.apps[EDITOR].app_id = "konsole"; });
  ASSERT_TRUE(desktop.accessibility_granted());
  EXPECT_TRUE(desktop.copy());
  EXPECT_FALSE(desktop.undo());  // Control+Z would suspend the terminal's program
  EXPECT_EQ(keys->events(), (std::vector<std::string>{"Control_L down", "Shift_L down", "c down",
                                                      "c up", "Shift_L up", "Control_L up"}));
  with_ws([](WsState& s) { s.apps[EDITOR].app_id = "org.example.Editor"; });
  EXPECT_TRUE(desktop.undo());
  EXPECT_EQ(keys->events().back(), "Control_L up");
  EXPECT_EQ(keys->events()[7], "z down");
}

TEST_F(DesktopTest, XTermHasNoCopyKeyAndAnEditorItsOwn) {
  ASSERT_TRUE(desktop.accessibility_granted());
  // Control+Shift+C would reach the program running in xterm as Control+C.
  with_ws([](WsState& s) { s.apps[EDITOR].app_id = "XTerm"; });
  EXPECT_FALSE(desktop.copy());
  EXPECT_FALSE(desktop.undo());
  EXPECT_TRUE(keys->events().empty());
  desktop.paste();
  EXPECT_EQ(keys->events(),
            (std::vector<std::string>{"Shift_L down", "Insert down", "Insert up", "Shift_L up"}));
  // A code editor takes one line but copies and undoes as usual.
  with_ws([](WsState& s) { s.apps[EDITOR].app_id = "Code"; });
  EXPECT_TRUE(desktop.copy());
  EXPECT_TRUE(desktop.undo());
  EXPECT_EQ(keys->events()[5], "c down");
  EXPECT_EQ(keys->events()[9], "z down");
}

TEST_F(DesktopTest, TypingBindsSpareKeysAFewAtATimeAndPutsTheKeymapBack) {
  ASSERT_TRUE(desktop.accessibility_granted());
  keys->spare_keys = 2;
  // Five characters no key has, among keys the keyboard has; a line break of either kind is
  // Return, and other control characters are left out.
  ASSERT_TRUE(desktop.type_text("Grüße, Ünal!\r\nÇa va ☕\x07"));
  EXPECT_EQ(keys->typed(), "Grüße, Ünal!\nÇa va ☕");
  EXPECT_FALSE(keys->keymap_changed());
  const auto events = keys->events();
  auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  // ü and ß share the first two spare keys; Ü waits until the application has read them.
  EXPECT_LT(at("click ß"), at("bind Ü"));
  EXPECT_EQ(events.back(), "restore keymap");
  EXPECT_EQ(clock.elapsed(), 3 * 200ms);  // after each of three rounds of binding
  // Without a character to bind the keymap is left alone and nothing waits.
  ASSERT_TRUE(desktop.type_text("plain"));
  EXPECT_EQ(clock.elapsed(), 3 * 200ms);
}

// A program is named by what it was started as and by its executable file: st, started as "st",
// runs /usr/bin/stterm.
TEST(ExecutableNames, TheNameAProgramWasStartedByAndItsFile) {
  test::TempDir dir;
  const auto sleep = std::filesystem::canonical("/bin/sleep");
  std::filesystem::create_symlink(sleep, dir / "st");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl((dir / "st").c_str(), "st", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::vector<std::string> expected{"st", sleep.filename().string()};
  std::vector<std::string> names;
  // Until the child has run its exec, it is this test program.
  EXPECT_TRUE(test::eventually([&] { return (names = executable_names(pid)) == expected; }))
      << ::testing::PrintToString(names);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(executable_names(pid).empty());
  EXPECT_TRUE(executable_names(0).empty());
}

TEST_F(DesktopTest, WithoutAKeySimulatorNothingIsSent) {
  Desktop none(
      clipboard, [] { return nullptr; }, clock);
  EXPECT_FALSE(none.accessibility_granted());
  none.paste();
  EXPECT_FALSE(none.copy());
  EXPECT_FALSE(none.undo());
  EXPECT_FALSE(none.type_text("ls"));
}

TEST_F(DesktopTest, TextBeforeTheCaretCountsBytes) {
  auto text = desktop.focused_text();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->value, "Grüße aus Köln");
  EXPECT_EQ(text->caret, 7u);  // five characters, seven bytes
  EXPECT_EQ(desktop.before_caret(), "Grüße");

  with_ws([](WsState& s) { s.focus[EDITOR].selection = std::make_pair(0, 5); });
  EXPECT_FALSE(desktop.focused_text()->caret.has_value());
  EXPECT_FALSE(desktop.before_caret().has_value());

  with_ws([](WsState& s) {
    s.focus[EDITOR].selection.reset();
    s.focus[EDITOR].secure = true;
  });
  EXPECT_FALSE(desktop.focused_text().has_value());
  EXPECT_TRUE(desktop.focused_is_secure());
}

TEST_F(DesktopTest, SelectedTextHasThreeAnswers) {
  with_ws([](WsState& s) { s.focus[EDITOR].selection = std::make_pair(6, 9); });
  EXPECT_EQ(desktop.selected_text(), (SelectedText{SelectedText::Kind::text, "aus"}));
  with_ws([](WsState& s) { s.focus[EDITOR].selection.reset(); });
  EXPECT_EQ(desktop.selected_text().kind, SelectedText::Kind::nothing_selected);
  with_ws([](WsState& s) { s.focus[EDITOR].text_field = false; });
  EXPECT_EQ(desktop.selected_text().kind, SelectedText::Kind::unreadable);
}

TEST_F(DesktopTest, ApplicationNamesAreCheckedText) {
  EXPECT_EQ(desktop.focused_app_name(), "Editor");
  EXPECT_EQ(desktop.frontmost_app_id(), "org.example.Editor");
  with_ws([](WsState& s) {
    s.apps[EDITOR].name =
        "Ed\xff"
        "itor";
  });
  EXPECT_EQ(desktop.focused_app_name(), "Ed\uFFFDitor");
  // 255 bytes fit the buffer, 256 do not.
  with_ws([](WsState& s) { s.apps[EDITOR].name = std::string(255, 'n'); });
  EXPECT_TRUE(desktop.focused_app_name().has_value());
  with_ws([](WsState& s) { s.apps[EDITOR].name = std::string(256, 'n'); });
  EXPECT_FALSE(desktop.focused_app_name().has_value());
  with_ws([](WsState& s) { s.frontmost = 0; });
  EXPECT_FALSE(desktop.frontmost_app_id().has_value());
}

TEST_F(DesktopTest, RefocusBringsTheTargetBack) {
  FocusTarget target = desktop.focus_target();
  EXPECT_EQ(target.pid, EDITOR);
  EXPECT_EQ(target.selection_location, 5u);
  EXPECT_EQ(target.selection_length, 0u);
  ASSERT_TRUE(target.element);

  // Still there: nothing to do.
  EXPECT_TRUE(desktop.refocus(target));
  // Another application came to the front and the field lost its caret.
  with_ws([](WsState& s) {
    s.frontmost = OTHER;
    s.focus[EDITOR].caret = 0;
    s.activation_delay = 5;
  });
  EXPECT_TRUE(desktop.refocus(target));
  with_ws([](WsState& s) {
    EXPECT_EQ(s.frontmost, EDITOR);
    EXPECT_EQ(s.focus[EDITOR].caret, 5);
  });
  EXPECT_LT(clock.elapsed(), 500ms);
}

TEST_F(DesktopTest, RefocusGivesUp) {
  FocusTarget target = desktop.focus_target();
  // The application does not come to the front within 500 ms.
  with_ws([](WsState& s) {
    s.frontmost = OTHER;
    s.activation_delay = 1000;
  });
  EXPECT_FALSE(desktop.refocus(target));
  EXPECT_GE(clock.elapsed(), 500ms);
  // The user quit it.
  with_ws([](WsState& s) {
    s.activating = 0;
    s.apps[EDITOR].running = false;
  });
  EXPECT_FALSE(desktop.refocus(target));
}

TEST_F(DesktopTest, DroppingATargetReleasesItsElement) {
  {
    FocusTarget target = desktop.focus_target();
    with_ws([](WsState& s) { EXPECT_EQ(s.live_elements, 1); });
  }
  with_ws([](WsState& s) { EXPECT_EQ(s.live_elements, 0); });
}

TEST_F(DesktopTest, SelectPastedRefusesANul) {
  with_ws([](WsState& s) { s.focus[EDITOR].caret = 14; });
  EXPECT_FALSE(desktop.select_pasted(std::string("K\0ln", 4)));
  EXPECT_TRUE(desktop.select_pasted("Köln"));
  with_ws([](WsState& s) { EXPECT_EQ(s.focus[EDITOR].selection, std::make_pair(10, 14)); });
}

}  // namespace
}  // namespace quill::dictation
