/*
 * Drives the Inserter against fake clipboards, a fake key simulator, a fake window server and a
 * fake clock, and checks how dictated text reaches the application in front and how the user's own
 * clipboard returns. A test sets the window state, calls the inserter, then compares clipboard
 * content, key events, log lines and UI calls. Time moves only when a test moves it: `wake_at`
 * plays the worker that settles a due restore, and `run_waiting` is for calls that sleep on the
 * clock. The tests share one fixture, whose desktop builds its key simulator through a factory
 * that can be told to give none.
 */
#include "dictation/insertion.h"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "dictation/fake/fake_os.h"
#include "platform/native/fake/window_server_fake.h"
#include "util/log.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using native::fake::Field;
using native::fake::with_ws;
using native::fake::WsState;

constexpr pid_t FOCUSED_EDITOR = 100;
constexpr pid_t TERMINAL = 200;
constexpr pid_t XTERM = 300;
constexpr pid_t WEZTERM = 400;

// The key events of one ordinary paste: Control goes down before the letter and comes up after it,
// so the application sees the letter with Control held.
const std::vector<std::string> CTRL_V = {"Control_L down", "v down", "v up", "Control_L up"};

class InsertionTest : public ::testing::Test {
 protected:
  // One test also calls this by hand between its cases. It puts back the window server and the
  // content of both clipboards, but not the log, the clock, the recorded keys or a clipboard's
  // unreadable flag.
  void SetUp() override {
    native::fake::reset_ws();
    with_ws([](WsState& s) {
      s.apps[FOCUSED_EDITOR] = {"org.gnome.Evolution", "Evolution"};
      s.apps[TERMINAL] = {"org.gnome.Terminal", "Terminal"};
      s.apps[XTERM] = {"XTerm", "xterm"};
      s.apps[WEZTERM] = {"org.wezfurlong.wezterm", "wezterm-gui"};
      s.frontmost = FOCUSED_EDITOR;
      s.focus[FOCUSED_EDITOR] = Field{};
      s.focus[TERMINAL] = Field{};
    });
    // These are the first change of each clipboard, so the write of a first paste is change 2. The
    // log lines with "count 2" below depend on that.
    clipboard->set(std::string("user text"));
    primary->set(std::string("user selection"));
  }

  Inserter& inserter() { return *inserter_; }
  // Replaces the inserter, so call it before the first paste: a restore the old one had pending is
  // not carried over.
  void with_delay(std::chrono::milliseconds d) {
    inserter_ = std::make_unique<Inserter>(desktop, ui, d);
  }
  // Settles the pending restore the way the worker does when it wakes.
  void wake_at(std::chrono::milliseconds after) {
    // `after` is added to the present time, it is no absolute time: 999 ms followed by 1 ms ends
    // at 1000 ms.
    clock.advance(after);
    inserter().settle_restore(clock.now(), false);
  }
  // `keys` is null until the desktop first asks for a simulator. An empty list then lets a test
  // check that no key was sent, whether or not a simulator exists.
  std::vector<std::string> key_events() {
    return keys ? keys->events() : std::vector<std::string>{};
  }
  // Runs `fn` on another thread, moving the clock by `step` whenever it waits, until it is done.
  template <class F>
  auto run_waiting(F fn, std::chrono::milliseconds step) {
    // A sleep on the fake clock ends only when somebody moves the clock, so the call under test
    // needs a thread of its own while this one does the moving.
    auto result = std::async(std::launch::async, fn);
    // The 1 ms is real time. The clock moves only while someone sleeps on it, so fake time stands
    // still as long as the call is busy working.
    while (result.wait_for(1ms) != std::future_status::ready)
      if (clock.sleepers() > 0) clock.advance(step);
    return result.get();
  }

  util::LogCapture log;
  util::FakeClock clock;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeClipboard> primary = std::make_shared<FakeClipboard>();
  // Does not own the simulator; the factory below hands that to its caller and keeps only this
  // pointer for the tests. Null until the factory has made one.
  FakeKeys* keys = nullptr;
  // Read when the factory runs, so it has an effect only if it is cleared before the desktop asks
  // for its simulator.
  bool keyboard = true;
  int other_held_polls = 0;  // polls for which a key other than a modifier is down
  // The factory reads the members above, and the inserter below is built on this desktop and `ui`.
  // The order of declaration matters: the inserter is built last and destroyed first.
  Desktop desktop{clipboard,
                  [this]() -> std::unique_ptr<KeySimulator> {
                    if (!keyboard) return nullptr;
                    auto k = std::make_unique<FakeKeys>(0, other_held_polls);
                    keys = k.get();
                    return k;
                  },
                  clock, primary};
  FakeOs ui;
  std::unique_ptr<Inserter> inserter_ = std::make_unique<Inserter>(desktop, ui, 1000ms);
};

TEST_F(InsertionTest, PastesThenPutsTheUsersClipboardBackAfterTheDelay) {
  ASSERT_TRUE(inserter().paste_text("dictated words"));
  EXPECT_EQ(describe(clipboard->content()), "text:dictated words");
  EXPECT_EQ(key_events(), CTRL_V);
  EXPECT_TRUE(log.contains("dictation: pasting into org.gnome.Evolution"));
  EXPECT_TRUE(log.contains("perf: dictation_paste read_ms="));
  ASSERT_TRUE(inserter().restore_due().has_value());
  // The clock has not moved since the paste, so the due time is exactly one delay from now. The
  // wakes below then test both sides of it, at 999 ms and at 1000 ms.
  EXPECT_EQ(*inserter().restore_due(), clock.now() + 1000ms);

  wake_at(999ms);
  EXPECT_EQ(describe(clipboard->content()), "text:dictated words");
  wake_at(1ms);
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
  EXPECT_FALSE(inserter().pending().has_value());
  // The durations are 0 because the fake clock stood still during each step. Count 2 is the
  // paste's own write after the one in SetUp; it is still the latest, so the restore may go ahead.
  EXPECT_TRUE(
      log.contains("dictation: paste read 0 ms, write 0 ms, send 0 ms, restore 0 ms (count 2)"))
      << ::testing::PrintToString(log.lines());
}

// At the second paste the clipboard holds "first", the dictation's own text. The snapshot from
// before the first paste is handed on, because a new one would bring back "first" instead of the
// user's text.
TEST_F(InsertionTest, QuickSuccessivePastesBringBackTheClipboardFromBeforeTheFirst) {
  ASSERT_TRUE(inserter().paste_text("first"));
  clock.advance(300ms);
  ASSERT_TRUE(inserter().paste_text("second"));
  EXPECT_TRUE(log.contains("restore passed to the next paste (count 2)"));
  EXPECT_EQ(describe(clipboard->content()), "text:second");
  // The second paste came at 300 ms, so the restore is due at 1300 ms. This wake is at 1299 ms,
  // well after the first paste's own due time of 1000 ms.
  wake_at(999ms);  // the delay counts from the second paste
  EXPECT_EQ(describe(clipboard->content()), "text:second");
  wake_at(1ms);
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
}

// The restore compares the clipboard's change count with the one its paste left. The user's copy
// raises it from 2 to 3, so even at the due time, 200 + 800 ms, the clipboard is left alone.
TEST_F(InsertionTest, AUserCopyAfterThePasteStays) {
  ASSERT_TRUE(inserter().paste_text("dictated"));
  clock.advance(200ms);
  clipboard->set(std::string("copied by the user"));
  wake_at(800ms);
  EXPECT_EQ(describe(clipboard->content()), "text:copied by the user");
  EXPECT_TRUE(log.contains("restore skipped (changed, count 2 then 3)"));
}

TEST_F(InsertionTest, ImagesComeBackToo) {
  // An image of 2 by 1 pixels at four bytes each gives the eight bytes. The whole value is
  // compared at the end, so a changed size or pixel would show.
  ClipboardImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  clipboard->set(image);
  ASSERT_TRUE(inserter().paste_text("dictated"));
  wake_at(1000ms);
  ASSERT_TRUE(clipboard->content().has_value());
  EXPECT_EQ(std::get<ClipboardImage>(*clipboard->content()), image);
}

// With no delay the restore happens inside `paste_text` itself. No wake is needed, and nothing is
// pending when the call returns.
TEST_F(InsertionTest, ZeroDelayRestoresRightAfterTheKeystroke) {
  with_delay(0ms);
  ASSERT_TRUE(inserter().paste_text("dictated"));
  EXPECT_EQ(key_events(), CTRL_V);
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
  EXPECT_FALSE(inserter().pending().has_value());
}

TEST_F(InsertionTest, TheLongestDelayWaitsWithoutOverflowing) {
  with_delay(std::chrono::milliseconds::max());
  ASSERT_TRUE(inserter().paste_text("dictated"));
  // Adding the largest delay to the present time would overflow the time point, so the due time
  // stops at the maximum. An overflow could land in the past and restore at once; here the text is
  // still there a day later.
  EXPECT_EQ(inserter().restore_due(), util::Clock::TimePoint::max());
  wake_at(24h);
  EXPECT_EQ(describe(clipboard->content()), "text:dictated");
}

// A key that stays down (the shortcut that asked for the paste still held, see
// wait_keys_released) pastes nothing and says so, leaving the clipboard as it was.
TEST_F(InsertionTest, AKeyThatStaysDownPastesNothing) {
  // `wait_keys_released` polls every 10 ms for one second, about a hundred times, so a million
  // polls outlast it. Set this before the paste, since the factory copies the number into the
  // simulator.
  other_held_polls = 1'000'000;
  EXPECT_FALSE(run_waiting([this] { return inserter().paste_text("dictated"); }, 10ms));
  EXPECT_TRUE(key_events().empty());
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
  EXPECT_FALSE(inserter().pending().has_value());
  EXPECT_TRUE(
      log.contains("dictation: nothing pasted into org.gnome.Evolution: a key stays held down"))
      << ::testing::PrintToString(log.lines());
  // The "pasting into" line must not appear for a paste that was given up, or the log would claim
  // both outcomes.
  EXPECT_FALSE(log.contains("dictation: pasting into"));
}

// A clipboard that can't be read is not the same as an empty one: what it held is unknown, so
// there is nothing to put back. The paste goes ahead, and the dictated text is still there long
// after the usual delay.
TEST_F(InsertionTest, AnUnreadableClipboardIsNotRestored) {
  clipboard->set_unreadable(true);
  ASSERT_TRUE(inserter().paste_text("dictated"));
  EXPECT_TRUE(log.contains(
      "dictation: clipboard read gave no answer in 0 ms, pasted without restoring the old "
      "clipboard"));
  EXPECT_TRUE(log.contains("restore skipped"));
  EXPECT_FALSE(inserter().pending().has_value());
  wake_at(2s);
  EXPECT_EQ(describe(clipboard->content()), "text:dictated");
}

// An empty clipboard is empty again after the restore delay, also after quick pastes that pass
// the restore on; what another program copies meanwhile stays.
TEST_F(InsertionTest, AnEmptyClipboardIsEmptyAgain) {
  // No content is a valid answer to the read, so the snapshot is "nothing" and the restore empties
  // the clipboard.
  clipboard->set(std::nullopt);
  ASSERT_TRUE(inserter().paste_text("dictated"));
  EXPECT_EQ(describe(clipboard->content()), "text:dictated");
  EXPECT_FALSE(log.contains("clipboard read gave no answer"));
  wake_at(999ms);
  EXPECT_EQ(describe(clipboard->content()), "text:dictated");
  wake_at(1ms);
  EXPECT_EQ(describe(clipboard->content()), "nothing");

  ASSERT_TRUE(inserter().paste_text("first"));
  // This wake comes too early, 300 ms into a delay of 1000 ms, and must leave the restore pending
  // so that the second paste can take it over.
  wake_at(300ms);
  ASSERT_TRUE(inserter().paste_text("second"));
  wake_at(1000ms);
  EXPECT_EQ(describe(clipboard->content()), "nothing");

  ASSERT_TRUE(inserter().paste_text("third"));
  clipboard->set(std::string("copied meanwhile"));
  wake_at(1000ms);
  EXPECT_EQ(describe(clipboard->content()), "text:copied meanwhile");
}

TEST_F(InsertionTest, AClipboardThatNeverAnswersIsGivenUpAfter300Ms) {
  // The step equals the read's time limit, so one move of the clock ends the wait and the log can
  // name 300 ms. The paste still succeeds, only without a snapshot.
  clipboard->hang_reads(true);
  EXPECT_TRUE(run_waiting([this] { return inserter().paste_text("dictated"); }, 300ms));
  clipboard->hang_reads(false);
  EXPECT_TRUE(log.contains("clipboard read gave no answer in 300 ms"));
  EXPECT_EQ(describe(clipboard->content()), "text:dictated");
}

TEST_F(InsertionTest, OneFailedWriteIsRetried) {
  // Uses up the first of the two attempts. The pause before the second runs on the fake clock,
  // which is why the call goes through `run_waiting`.
  clipboard->fail_writes(1);
  EXPECT_TRUE(run_waiting([this] { return inserter().paste_text("dictated"); }, 50ms));
  EXPECT_TRUE(log.contains("dictation: clipboard write failed: the clipboard refused the write"));
  EXPECT_EQ(describe(clipboard->content()), "text:dictated");
}

// After the second failure no key may be sent: the clipboard still holds the user's text, and
// Control+V would paste that instead of the dictation.
TEST_F(InsertionTest, TwoFailedWritesPasteNothing) {
  clipboard->fail_writes(2);
  EXPECT_FALSE(run_waiting([this] { return inserter().paste_text("dictated"); }, 50ms));
  EXPECT_TRUE(log.contains("dictation: clipboard write failed, nothing pasted"));
  EXPECT_TRUE(key_events().empty());
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
  EXPECT_FALSE(inserter().pending().has_value());
}

TEST_F(InsertionTest, APassedOnSnapshotSurvivesTwoFailedWrites) {
  ASSERT_TRUE(inserter().paste_text("first"));
  clock.advance(300ms);
  // The second paste has taken over the snapshot of "user text" when its writes fail. It must keep
  // it pending, because the clipboard holds "first" and the user's text exists nowhere else.
  clipboard->fail_writes(2);
  EXPECT_FALSE(run_waiting([this] { return inserter().paste_text("second"); }, 50ms));
  // The clipboard still holds the first dictation; the user's text waits to go back.
  EXPECT_EQ(describe(clipboard->content()), "text:first");
  ASSERT_TRUE(inserter().pending().has_value());
  wake_at(1000ms);
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
}

TEST_F(InsertionTest, TerminalsGetOneLineAndControlShiftV) {
  with_ws([](WsState& s) { s.frontmost = TERMINAL; });
  ASSERT_TRUE(inserter().paste_text("ls -la\nrm -rf build\n"));
  // In a terminal a line feed could run the command. The break between the lines becomes one space
  // and the one at the end is dropped.
  EXPECT_EQ(describe(clipboard->content()), "text:ls -la rm -rf build");
  // Shift goes down inside Control, and the keys come up in the reverse order, as `send_chord`
  // sends them.
  EXPECT_EQ(key_events(), (std::vector<std::string>{"Control_L down", "Shift_L down", "v down",
                                                    "v up", "Shift_L up", "Control_L up"}));
  // Elsewhere the line feed stays.
  with_ws([](WsState& s) { s.frontmost = FOCUSED_EDITOR; });
  ASSERT_TRUE(inserter().paste_text("Dear Anna,\nthanks\n"));
  EXPECT_EQ(describe(clipboard->content()), "text:Dear Anna,\nthanks\n");
}

const std::vector<std::string> SHIFT_INSERT = {"Shift_L down", "Insert down", "Insert up",
                                               "Shift_L up"};

// xterm's Shift+Insert pastes the PRIMARY selection, not the clipboard. The text is written to
// both, and each gets its own content back at the restore time.
TEST_F(InsertionTest, XTermGetsThePrimarySelectionThroughShiftInsert) {
  with_ws([](WsState& s) { s.frontmost = XTERM; });
  ASSERT_TRUE(inserter().paste_text("make test\n"));
  EXPECT_EQ(describe(primary->content()), "text:make test");
  EXPECT_EQ(describe(clipboard->content()), "text:make test");
  EXPECT_EQ(key_events(), SHIFT_INSERT);
  wake_at(1000ms);
  EXPECT_EQ(describe(primary->content()), "text:user selection");
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
  EXPECT_TRUE(log.contains("dictation: primary selection restore 0 ms (count 2)"));
}

// Whatever happens, the dictated text does not stay the PRIMARY selection unless someone else
// put it there.
TEST_F(InsertionTest, ThePrimarySelectionComesBackOrIsEmptied) {
  // Each case starts from a fresh SetUp with xterm in front. `before` runs after that, so it can
  // change the window state as well as the selection.
  struct Case {
    std::string name;
    std::function<void()> before;  // before the paste
    std::function<void()> after;   // 200 ms after it
    std::string primary;           // PRIMARY after the restore
  };
  // In the first two cases there is no selection to bring back, so PRIMARY ends up empty. That
  // differs from the clipboard, where the pasted text stays if the old content could not be read.
  const std::vector<Case> cases = {
      {"no owner before", [&] { primary->set(std::nullopt); }, [] {}, "nothing"},
      {"unreadable before", [&] { primary->set_unreadable(true); }, [] {}, "nothing"},
      {"a selection made after the paste stays", [] {},
       [&] { primary->set(std::string("selected later")); }, "text:selected later"},
      {"a password's too", [&] { with_ws([](WsState& s) { s.focus[XTERM].secure = true; }); },
       [] {}, "text:user selection"},
      {"a second paste elsewhere passes it on", [] {},
       [&] {
         // A paste into the editor goes through Control+V and has no use for PRIMARY, yet the
         // PRIMARY snapshot of the first paste must still be restored after it.
         with_ws([](WsState& s) { s.frontmost = FOCUSED_EDITOR; });
         ASSERT_TRUE(inserter().paste_text("second"));
       },
       "text:user selection"},
      {"a second paste into the terminal passes it on", [] {},
       [&] { ASSERT_TRUE(inserter().paste_text("second")); }, "text:user selection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what the previous case changed, including the secure field and the application in
    // front. The unreadable flag is not part of it and is cleared on its own.
    SetUp();
    primary->set_unreadable(false);
    with_ws([](WsState& s) { s.frontmost = XTERM; });
    c.before();
    ASSERT_TRUE(inserter().paste_text("hunter2"));
    clock.advance(200ms);
    c.after();
    // This is 1200 ms after the first paste and exactly 1000 ms after a second one made in
    // `after`, so the restore is due in every case.
    wake_at(1000ms);
    EXPECT_EQ(describe(primary->content()), c.primary);
    EXPECT_FALSE(inserter().pending().has_value());
  }
}

TEST_F(InsertionTest, APrimarySelectionThatCantBeWrittenPastesNothing) {
  with_ws([](WsState& s) { s.frontmost = XTERM; });
  // Two failures use up the first attempt and its retry. Neither the clipboard nor the selection
  // may be left changed by the failed paste.
  primary->fail_writes(2);
  EXPECT_FALSE(run_waiting([this] { return inserter().paste_text("dictated"); }, 50ms));
  EXPECT_TRUE(log.contains("dictation: primary selection write failed, nothing pasted"));
  // Shift+Insert would have pasted the user's own selection.
  EXPECT_TRUE(key_events().empty());
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
  EXPECT_EQ(describe(primary->content()), "text:user selection");
}

TEST_F(InsertionTest, WhereNoPasteKeyIsKnownTheTextIsTyped) {
  // A paste before leaves the user's clipboard waiting to go back.
  ASSERT_TRUE(inserter().paste_text("earlier"));
  // Typing sleeps on the clock too. With auto advance those sleeps end by themselves, so the calls
  // can run on the test's own thread.
  clock.set_auto_advance(true);
  with_ws([](WsState& s) { s.frontmost = WEZTERM; });
  ASSERT_TRUE(inserter().paste_text("git status\n"));
  // The line feed at the end is dropped as for other terminals. That leaves the ten characters the
  // log line counts.
  EXPECT_EQ(keys->typed(), "git status");
  // No Control key went with it, and the clipboard is the user's again.
  EXPECT_EQ(key_events()[4], "click g");
  // Typing does not need the clipboard, so the restore of the earlier paste is settled at once and
  // not after its delay.
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
  EXPECT_FALSE(inserter().pending().has_value());
  EXPECT_TRUE(log.contains("dictation: typed 10 characters, no paste key is known there"));
  EXPECT_TRUE(log.contains("perf: dictation_type type_ms="));
}

// A window is typed into either because its application class is known as a terminal or because
// the focused field says it is a terminal screen. An unknown application without such a field gets
// Control+V.
TEST_F(InsertionTest, TerminalLikeWindowsAreTypedIntoOthersGetControlV) {
  clock.set_auto_advance(true);
  ASSERT_TRUE(desktop.accessibility_granted());
  struct Case {
    std::string name;
    native::fake::App app;
    bool terminal_screen;
    bool typed;
  };
  const std::vector<Case> cases = {
      {"a never-read terminal by its class", {"mate-terminal", "MATE Terminal"}, false, true},
      {"a focused terminal screen", {"org.example.Shell", "Shell"}, true, true},
      {"an ordinary application", {"org.example.Notes", "Notes"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_ws([&](WsState& s) {
      // The same process becomes another application in each case, so the application in front
      // need not change.
      s.apps[FOCUSED_EDITOR] = c.app;
      s.focus[FOCUSED_EDITOR].terminal = c.terminal_screen;
    });
    // One simulator serves all the cases and its events pile up. The count from before the call
    // marks where this case's events begin.
    const std::size_t before = key_events().size();
    ASSERT_TRUE(inserter().paste_text("ls"));
    // `key_events` returns a new vector on each call, so both iterators below have to come from
    // this one copy.
    const auto events = key_events();
    const std::vector<std::string> sent(events.begin() + static_cast<std::ptrdiff_t>(before),
                                        events.end());
    const std::vector<std::string> typed = {"click l", "click s"};
    EXPECT_EQ(sent, c.typed ? typed : CTRL_V);
  }
}

TEST_F(InsertionTest, TextThatCantBeTypedGoesToTheCard) {
  clock.set_auto_advance(true);
  with_ws([](WsState& s) { s.frontmost = WEZTERM; });
  // Asking for access makes the desktop build its simulator. Without this call `keys` would still
  // be null on the next line.
  ASSERT_TRUE(desktop.accessibility_granted());
  // With no spare key, "é" can't be typed. The first three letters could be, but the text is
  // refused as a whole, so that no "caf" is left in the window.
  keys->spare_keys = 0;
  EXPECT_FALSE(inserter().paste_or_keep("café"));
  EXPECT_EQ(keys->typed(), "");
  EXPECT_TRUE(log.contains("dictation: no key types U+00E9, nothing typed"));
  EXPECT_EQ(ui.calls(), (std::vector<std::string>{"unpasted shown: café"}));
}

TEST(OneLine, LineBreaksBecomeOneSpace) {
  // A run of white space that contains a line break becomes one space, or nothing at the start or
  // end of the text. The two spaces before "first line" stay because no break is next to them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  first line  \r\n\n  second line\n", "  first line second line"},
      {"\n\nleading", "leading"},
      {"trailing\n\n", "trailing"},
      {"a\tb  c", "a\tb  c"},  // white space away from line breaks stays
      {"one\u2003\nTwo", "one Two"},
      {"\n \n", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(one_line(in), out) << ::testing::PrintToString(in);
}

TEST_F(InsertionTest, APasswordLeavesTheClipboardAtTheRestoreTime) {
  with_ws([](WsState& s) { s.focus[FOCUSED_EDITOR].secure = true; });
  clipboard->set(std::nullopt);  // nothing to snapshot
  ASSERT_TRUE(inserter().paste_text("hunter2"));
  // Text for a secure field is marked as secret on the clipboard. With an empty clipboard before
  // the paste, the restore has to empty it again, or the password would stay there.
  EXPECT_TRUE(clipboard->secret());
  EXPECT_EQ(describe(clipboard->content()), "text:hunter2");
  wake_at(1000ms);
  EXPECT_EQ(describe(clipboard->content()), "nothing");

  // With a snapshot the user's text replaces it as usual.
  clipboard->set(std::string("user text"));
  ASSERT_TRUE(inserter().paste_text("hunter2"));
  wake_at(1000ms);
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
}

TEST_F(InsertionTest, APasswordIsNeverSnapshottedByTheNextPaste) {
  with_ws([](WsState& s) { s.focus[FOCUSED_EDITOR].secure = true; });
  clipboard->set(std::nullopt);
  ASSERT_TRUE(inserter().paste_text("hunter2"));
  clock.advance(200ms);
  with_ws([](WsState& s) { s.focus[FOCUSED_EDITOR].secure = false; });
  // The clipboard holds the password at this point. This paste takes over the empty state from
  // before the first one, and its own write no longer carries the secret mark.
  ASSERT_TRUE(inserter().paste_text("hello"));
  EXPECT_FALSE(clipboard->secret());
  wake_at(1000ms);
  EXPECT_EQ(describe(clipboard->content()), "nothing");
}

TEST_F(InsertionTest, WithoutKeyboardAccessNothingIsPastedAndTheCardKeepsTheText) {
  // Cleared before the desktop has asked for a simulator, so the factory returns null and no paste
  // can send keys.
  keyboard = false;
  EXPECT_FALSE(inserter().paste_text("dictated"));
  EXPECT_TRUE(log.contains("dictation: no keyboard access, nothing pasted"));
  EXPECT_EQ(describe(clipboard->content()), "text:user text");

  EXPECT_FALSE(inserter().paste_or_keep("dictated"));
  with_ws([](WsState& s) { s.focus[FOCUSED_EDITOR].secure = true; });
  // In a secure field the card is told to hide the text. The field is looked at even though no
  // paste can be made.
  EXPECT_FALSE(inserter().paste_or_keep("secret"));
  EXPECT_EQ(ui.calls(),
            (std::vector<std::string>{"unpasted shown: dictated", "unpasted hidden: secret"}));
}

TEST_F(InsertionTest, ReplacePastedRefusals) {
  with_ws([](WsState& s) {
    s.focus[FOCUSED_EDITOR].text = "Hello wrold";
    // The text is eleven characters long, so the caret stands at its end and "wrold" takes up
    // positions 6 to 11 just before it.
    s.focus[FOCUSED_EDITOR].caret = 11;
  });
  // No record.
  EXPECT_FALSE(inserter().replace_pasted(std::nullopt, "world"));
  EXPECT_TRUE(ui.calls().empty());
  // Another application is in front.
  with_ws([](WsState& s) { s.frontmost = TERMINAL; });
  EXPECT_FALSE(inserter().replace_pasted(PastedPlace{FOCUSED_EDITOR, "wrold"}, "world"));
  with_ws([](WsState& s) { s.frontmost = FOCUSED_EDITOR; });
  // The text moved: it no longer stands before the caret.
  EXPECT_FALSE(inserter().replace_pasted(PastedPlace{FOCUSED_EDITOR, "Hello"}, "world"));
  // A NUL can't be selected.
  EXPECT_FALSE(
      inserter().replace_pasted(PastedPlace{FOCUSED_EDITOR, std::string("wr\0ld", 5)}, "world"));
  // A missing record is refused without a word to the user. The other three refusals show the bar
  // once each and log one line each.
  EXPECT_EQ(ui.calls(), (std::vector<std::string>(3, "bar nothing-to-polish")));
  EXPECT_EQ(log.count("polish changes: left as is, another app is in front or the text moved"), 3u);
  EXPECT_TRUE(key_events().empty());
}

TEST_F(InsertionTest, ReplacePastedSelectsAndPastesOver) {
  with_ws([](WsState& s) {
    s.focus[FOCUSED_EDITOR].text = "Hello wrold";
    s.focus[FOCUSED_EDITOR].caret = 11;
  });
  EXPECT_TRUE(inserter().replace_pasted(PastedPlace{FOCUSED_EDITOR, "wrold"}, "world"));
  // The start is counted back from the caret: 11 less the five characters of "wrold" is 6. The
  // paste then replaces just that range.
  with_ws([](WsState& s) { EXPECT_EQ(s.focus[FOCUSED_EDITOR].selection, std::make_pair(6, 11)); });
  EXPECT_EQ(describe(clipboard->content()), "text:world");
  EXPECT_EQ(key_events(), CTRL_V);

  // Selected, but the paste fails.
  with_ws([](WsState& s) { s.focus[FOCUSED_EDITOR].selection.reset(); });
  keyboard = false;
  // The fixture's desktop already has a working simulator from the paste above. A second desktop
  // whose factory gives none makes the paste fail after the text has been selected.
  Desktop no_keys(
      clipboard, [] { return nullptr; }, clock);
  Inserter without(no_keys, ui, 1000ms);
  EXPECT_FALSE(without.replace_pasted(PastedPlace{FOCUSED_EDITOR, "wrold"}, "world"));
  EXPECT_EQ(ui.calls(), (std::vector<std::string>{"bar polish-failed"}));
}

TEST_F(InsertionTest, SelectionFromTheFieldOrItsAnswer) {
  with_ws([](WsState& s) {
    s.focus[FOCUSED_EDITOR].text = "pick these words";
    // The end is exclusive: positions 5 to 10 of "pick these words" are "these".
    s.focus[FOCUSED_EDITOR].selection = std::make_pair(5, 10);
  });
  auto read = inserter().selection_or_copy();
  EXPECT_EQ(read.text, "these");
  EXPECT_EQ(read.source, "text");
  EXPECT_EQ(read.note, "copy fallback did not run");

  // The field can still be read and has no selection. That answer is enough, so no copy keys are
  // sent and the clipboard is not touched.
  with_ws([](WsState& s) { s.focus[FOCUSED_EDITOR].selection.reset(); });
  read = inserter().selection_or_copy();
  EXPECT_FALSE(read.text.has_value());
  EXPECT_EQ(read.source, "empty");
  EXPECT_TRUE(key_events().empty());
}

TEST_F(InsertionTest, CopyFallbackCopiesThenPutsTheClipboardBack) {
  // A field that gives no text leaves the selection unknown, and this is what starts the copy
  // fallback.
  with_ws([](WsState& s) { s.focus[FOCUSED_EDITOR].has_text = false; });
  ASSERT_TRUE(desktop.accessibility_granted());
  // Plays the application: the selection lands on the clipboard when "c" goes down. The release is
  // ignored, so one chord makes one copy.
  keys->on_key = [this](std::uint32_t key, bool down) {
    if (key == 'c' && down) clipboard->set(std::string("sélected words"));
  };
  // A pending restore goes back first, so the user's own text is what is saved again.
  ASSERT_TRUE(inserter().paste_text("dictated"));
  auto read = inserter().selection_or_copy();
  EXPECT_EQ(read.text, "sélected words");
  EXPECT_EQ(read.source, "unreadable");
  // Characters are counted, not bytes: "sélected words" has 14 characters but 15 bytes in UTF-8.
  EXPECT_EQ(read.note, "copy fallback ran, copied 14 chars");
  EXPECT_EQ(describe(clipboard->content()), "text:user text");
  EXPECT_FALSE(inserter().pending().has_value());
}

TEST_F(InsertionTest, CopyFallbackThatCopiesNothing) {
  with_ws([](WsState& s) { s.focus[FOCUSED_EDITOR].has_text = false; });
  ASSERT_TRUE(desktop.accessibility_granted());
  auto read = run_waiting([this] { return inserter().selection_or_copy(); }, 10ms);
  EXPECT_FALSE(read.text.has_value());
  EXPECT_EQ(read.note, "copy fallback ran, nothing copied");
  // Nobody changes the clipboard here, so the fallback waits out its limit of at least 300 ms
  // before it reports that nothing was copied.
  EXPECT_GE(clock.elapsed(), 300ms);
  EXPECT_EQ(describe(clipboard->content()), "text:user text");

  keyboard = false;
  Desktop no_keys(
      clipboard, [] { return nullptr; }, clock);
  Inserter without(no_keys, ui, 1000ms);
  EXPECT_EQ(without.selection_or_copy().note, "copy fallback: not sent (no keyboard access)");
}

TEST(RestoreDelay, FromTheEnvironment) {
  // Only digits with at most one leading plus are taken; anything else gives the default of 1000
  // ms. The largest unsigned 64-bit number still parses but is too long for a signed count of
  // milliseconds, so it is cut to the maximum. One more no longer parses and gives the default.
  const std::vector<std::pair<const char*, std::chrono::milliseconds>> cases = {
      {nullptr, 1000ms},
      {"0", 0ms},
      {"250", 250ms},
      {"+250", 250ms},
      {"soon", 1000ms},
      {"-5", 1000ms},
      {"", 1000ms},
      {"+", 1000ms},
      {"-", 1000ms},
      {"++5", 1000ms},
      {" 5", 1000ms},
      {"5ms", 1000ms},
      {"18446744073709551616", 1000ms},  // does not fit 64 bits
      {"18446744073709551615", std::chrono::milliseconds::max()},
  };
  for (const auto& [value, delay] : cases) {
    // A null value means the variable is unset, since `setenv` can't take null. The environment
    // belongs to the whole process, so the variable is removed again after the loop.
    if (value)
      ::setenv("LARKWELL_PASTE_RESTORE_MS", value, 1);
    else
      ::unsetenv("LARKWELL_PASTE_RESTORE_MS");
    EXPECT_EQ(restore_delay_from_env(), delay) << (value ? value : "unset");
  }
  ::unsetenv("LARKWELL_PASTE_RESTORE_MS");
}

}  // namespace
}  // namespace quill::dictation
