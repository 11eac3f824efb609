/*
 * Checks the voice and answer shortcut registries without a keyboard. Most tests put a registry
 * over a fake registrar that records calls and keeps handlers by key, fire those handlers by hand,
 * and read what arrives on the event channel as a list of variant indexes. Two tests go through
 * OsRegistrar instead, over the shell's fake shortcuts or its session shortcuts, to cover the step
 * from the shell to the handlers. The registry tests first register the default keys and then
 * clear the recorded calls where only the calls of a later change matter.
 */
#include "dictation/voice_shortcuts.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "util/log.h"

namespace quill::dictation::voice_shortcuts {
namespace {

using util::Json;

// Refuses a key that is already registered (as the shell does) and any key in `taken`.
struct FakeRegistrar : Registrar {
  // Handlers in force by key; a refused key never gets in, so its size is the number of keys that
  // really work.
  std::map<std::string, ShortcutHandler> live;
  std::set<std::string> taken;
  // Attempts in order, "+" for register and "-" for unregister, refused ones included.
  std::vector<std::string> calls;

  std::expected<void, std::string> register_key(const std::string& key,
                                                ShortcutHandler handler) override {
    // Noted before the checks, so a refused attempt shows up too: a change that fails on F9 still
    // leaves "+F9" here.
    calls.push_back("+" + key);
    if (taken.contains(key)) return std::unexpected(std::string("held elsewhere"));
    // emplace leaves an existing entry alone, so the first holder keeps its handler when a second
    // registration is refused.
    if (!live.emplace(key, std::move(handler)).second)
      return std::unexpected(key + " is already registered");
    return {};
  }
  void unregister(const std::string& key) override {
    // Noted even when the key isn't live; the erase then does nothing, in line with the
    // interface's rule that failures are ignored.
    calls.push_back("-" + key);
    live.erase(key);
  }
  // Runs the handler on the calling thread and tells whether the key had one, so a test can also
  // assert that a key is gone.
  bool fire(const std::string& key, bool pressed) {
    auto it = live.find(key);
    if (it == live.end()) return false;
    it->second(pressed);
    return true;
  }
};

// Takes what is queued without waiting and keeps only the kind of each event, in order of arrival.
// It suits events sent by fire(), which are queued by the time it returns.
std::vector<std::size_t> drain(EventReceiver& rx) {
  std::vector<std::size_t> kinds;
  while (auto e = rx.try_recv()) kinds.push_back(e->index());
  return kinds;
}
// The indexes come from sample events, so reordering the alternatives of the variant doesn't break
// the comparisons.
constexpr std::size_t PRESS = Event(Event::Press{}).index();
constexpr std::size_t RELEASE = Event(Event::Release{}).index();
constexpr std::size_t PASTE_LAST = Event(Event::PasteLast{}).index();
constexpr std::size_t POLISH_LAST = Event(Event::PolishLast{}).index();
constexpr std::size_t POLISH_SELECTION = Event(Event::PolishSelection{}).index();

TEST(VoiceShortcuts, StartupRecordAndUpgrades) {
  const VoiceShortcuts defaults;
  struct Case {
    const char* name;
    std::optional<Json> stored;
    bool windows_defaults;
    VoiceShortcuts expected;
  };
  // Moved on by the start-up step: dictate (unless windows_defaults), pasteLast and
  // polishSelection. The polish key isn't an older default and stays as stored.
  const Json old = {{"dictate", "CommandOrControl+Shift+Space"},
                    {"pasteLast", "Control+Shift+L"},
                    {"polish", "Control+Alt+H"},
                    {"polishSelection", "CommandOrControl+Alt+P"}};
  // A record that can't be read falls back as a whole: with only dictate stored as F8, pasteLast
  // is missing and F8 is dropped too. A missing polish or polishSelection just takes its own
  // default, as in the array of two.
  const Case cases[] = {
      {"nothing stored", std::nullopt, false, defaults},
      {"unreadable", Json{{"dictate", "F8"}}, false, defaults},
      {"not a record", Json("F8"), false, defaults},
      {"older defaults",
       old,
       false,
       {"Control+Shift+Space", "CommandOrControl+Shift+L", "Control+Alt+H",
        "CommandOrControl+Alt+H"}},
      {"older defaults, interface moved them",
       old,
       true,
       {"CommandOrControl+Shift+Space", "CommandOrControl+Shift+L", "Control+Alt+H",
        "CommandOrControl+Alt+H"}},
      {"array of two",
       Json::array({"F7", "F8"}),
       false,
       {"F7", "F8", "Alt+1", "CommandOrControl+Alt+H"}},
      {"array of five", Json::array({"a", "b", "c", "d", "e"}), false, defaults},
      {"polishSelection Control+Alt+H",
       Json{{"dictate", "F7"}, {"pasteLast", "F8"}, {"polishSelection", "Control+Alt+H"}},
       false,
       {"F7", "F8", "Alt+1", "CommandOrControl+Alt+H"}},
      // An earlier sheet recorded the window's own keys; with Shift the keys are the user's.
      {"window keys",
       Json{{"dictate", "CommandOrControl+Q"},
            {"pasteLast", "Control+K"},
            {"polish", "Ctrl+\\"},
            {"polishSelection", "CommandOrControl+Shift+Q"}},
       false,
       {"Control+Shift+Space", "CommandOrControl+Shift+L", "Alt+1", "CommandOrControl+Shift+Q"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startup_shortcuts(c.stored, c.windows_defaults), c.expected) << c.name;
}

TEST(VoiceShortcuts, StartupRefusalsAreListedAndTheOthersWork) {
  auto reg = std::make_shared<FakeRegistrar>();
  reg->taken = {"Alt+1"};
  auto [tx, rx] = make_channel();
  Keys keys(tx, reg, VoiceShortcuts{});
  // The capture has to exist before register_all, which writes the refusal line.
  util::LogCapture log;
  keys.register_all();
  EXPECT_EQ(keys.refused(), std::vector<std::string>{"Alt+1"});
  EXPECT_TRUE(log.contains("voice: could not register Alt+1: held elsewhere"));
  EXPECT_TRUE(reg->fire("CommandOrControl+Shift+L", true));
  EXPECT_TRUE(reg->fire("CommandOrControl+Shift+L", false));
  EXPECT_TRUE(reg->fire("CommandOrControl+Alt+H", true));
  EXPECT_TRUE(reg->fire("CommandOrControl+Alt+H", false));
  // Four calls to fire but two events: these keys act on the press, and their release gives
  // nothing.
  EXPECT_EQ(drain(rx), (std::vector<std::size_t>{PASTE_LAST, POLISH_SELECTION}));
}

TEST(VoiceShortcuts, ChangeRegistersNewBeforeOldGoes) {
  auto reg = std::make_shared<FakeRegistrar>();
  auto [tx, rx] = make_channel();
  Keys keys(tx, reg, VoiceShortcuts{});
  keys.register_all();
  reg->calls.clear();
  auto next = keys.current();
  next.polish = "F9";
  next.dictate = "F8";
  ASSERT_TRUE(keys.set(next));
  // New keys go in the record's order, dictate before polish, not in the order assigned above. The
  // two unchanged keys are neither registered nor unregistered, so they have no moment without a
  // handler.
  EXPECT_EQ(reg->calls, (std::vector<std::string>{"+F8", "+F9", "-Control+Shift+Space", "-Alt+1"}));
  EXPECT_EQ(keys.current(), next);
  EXPECT_TRUE(reg->fire("F9", true));
  EXPECT_FALSE(reg->fire("Alt+1", true));
  EXPECT_EQ(drain(rx), std::vector<std::size_t>{POLISH_LAST});
}

// A key held elsewhere, or one of the window's own keys (refused before anything is registered,
// with the shortcut sheet's words), leaves the whole earlier set in force.
TEST(VoiceShortcuts, RefusedChangeLeavesEverythingInForce) {
  const struct {
    const char* polish;
    const char* error;
    // F8 is accepted, F9 is refused, and only F8 has to be taken back, because the old keys had
    // not been touched yet. The window key is caught earlier, hence no calls at all.
    std::vector<std::string> calls;
  } cases[] = {
      {"F9",
       "F9 couldn't be used. Another app may have it. (held elsewhere)",
       {"+F8", "+F9", "-F8"}},
      {"Control+Q",
       "Ctrl+Q is Quill's own window key (Quit Quill), so it can't be a shortcut for every app. "
       "Pick another.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.polish);
    auto reg = std::make_shared<FakeRegistrar>();
    reg->taken = {"F9"};
    auto [tx, rx] = make_channel();
    Keys keys(tx, reg, VoiceShortcuts{});
    keys.register_all();
    reg->calls.clear();
    auto next = keys.current();
    next.dictate = "F8";
    next.polish = c.polish;
    auto r = keys.set(next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(reg->calls, c.calls);
    EXPECT_EQ(keys.current(), VoiceShortcuts{});
    EXPECT_EQ(reg->live.size(), 4u);
    EXPECT_FALSE(reg->live.contains("F8"));
    EXPECT_FALSE(reg->live.contains("Control+Q"));
    // The old dictate key must still reach the channel, not merely be listed as live.
    EXPECT_TRUE(reg->fire("Control+Shift+Space", true));
    EXPECT_EQ(drain(rx), std::vector<std::size_t>{PRESS});
  }
}

TEST(VoiceShortcuts, SwappingTwoKeysIsRefusedOnTheFirst) {
  auto reg = std::make_shared<FakeRegistrar>();
  auto [tx, rx] = make_channel();
  Keys keys(tx, reg, VoiceShortcuts{});
  keys.register_all();
  auto next = keys.current();
  // Polish now asks for CommandOrControl+Alt+H, which the selection shortcut still holds because
  // old keys go last. The registrar refuses it as already registered, and polish is reported since
  // it comes before polish_selection.
  std::swap(next.polish, next.polish_selection);
  auto r = keys.set(next);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("CommandOrControl+Alt+H couldn't be used."));
  EXPECT_EQ(keys.current(), VoiceShortcuts{});
}

TEST(VoiceShortcuts, SameRecordOnlyPrunesTheRefusedList) {
  auto reg = std::make_shared<FakeRegistrar>();
  reg->taken = {"Alt+1", "CommandOrControl+Alt+H"};
  auto [tx, rx] = make_channel();
  Keys keys(tx, reg, VoiceShortcuts{});
  keys.register_all();
  reg->calls.clear();
  auto next = keys.current();
  ASSERT_TRUE(keys.set(next));
  // An equal record makes no new attempt, even for keys refused earlier.
  EXPECT_TRUE(reg->calls.empty());
  EXPECT_EQ(keys.refused().size(), 2u);
  reg->taken.clear();
  next.polish = "F9";
  ASSERT_TRUE(keys.set(next));
  // Alt+1 leaves the list because no shortcut uses it any more. CommandOrControl+Alt+H stays
  // although it is free by now: its value didn't change, so it wasn't tried again.
  EXPECT_EQ(keys.refused(), std::vector<std::string>{"CommandOrControl+Alt+H"});
}

TEST(VoiceShortcuts, PauseAndResume) {
  auto reg = std::make_shared<FakeRegistrar>();
  auto [tx, rx] = make_channel();
  Keys keys(tx, reg, VoiceShortcuts{});
  keys.register_all();
  keys.pause(true);
  EXPECT_TRUE(reg->live.empty());
  keys.pause(false);
  EXPECT_EQ(reg->live.size(), 4u);
  EXPECT_TRUE(reg->fire("Alt+1", true));
  EXPECT_EQ(drain(rx), std::vector<std::size_t>{POLISH_LAST});
}

TEST(VoiceShortcuts, DictatePerfLines) {
  util::LogCapture log;
  // No press yet in this process: held_ms is a plain 0.
  ASSERT_TRUE(dictate_event(false));
  EXPECT_TRUE(log.contains("perf: hotkey_up held_ms=0"));
  // The flag is shared by the whole process, so it is lowered here to show that this press raises
  // it.
  USER_WAITING = false;
  auto down = dictate_event(true);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->index(), PRESS);
  EXPECT_TRUE(USER_WAITING);
  EXPECT_TRUE(log.contains("perf: hotkey_down"));
  // Drops the earlier hotkey_up line, which would otherwise satisfy the next check.
  log.clear();
  auto up = dictate_event(false);
  EXPECT_EQ(up->index(), RELEASE);
  EXPECT_TRUE(log.contains("perf: hotkey_up held_ms="));
  EXPECT_FALSE(log.contains("held_ms=0\n"));
}

TEST(VoiceShortcuts, OsRegistrarOverTheShell) {
  auto shell_keys = std::make_shared<shell::FakeGlobalShortcuts>();
  OsRegistrar reg(shell_keys);
  std::vector<bool> seen;
  ASSERT_TRUE(reg.register_key("Control+Shift+Space", [&](bool p) { seen.push_back(p); }));
  EXPECT_FALSE(reg.register_key("Control+Shift+Space", [](bool) {}));
  EXPECT_FALSE(reg.register_key("Hyper+Q", [](bool) {}));
  shell_keys->press("Control+Shift+Space");
  shell_keys->release("Control+Shift+Space");
  // One press and one release, both from the first handler; the refused second registration didn't
  // replace it.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  reg.unregister("Control+Shift+Space");
  reg.unregister("never registered");
  EXPECT_FALSE(shell_keys->is_registered("Control+Shift+Space"));
}

// GNOME's custom shortcuts run `quill --shortcut <name>` at a press and at each key repeat,
// with no release. With the keyboard repeating, the dictate key is held while the repeats come
// and a press no repeat followed is a tap, whose end the worker takes as a tap however late it is
// told; with key repeat off it toggles hands-free dictation. The other keys act on the press, once
// however long they are held.
TEST(VoiceShortcuts, PressesWithoutAReleaseAreReadByTheKeyboardsRhythm) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    shell::RepeatRhythm rhythm;
    std::vector<std::size_t> kinds;
    // Stays empty when no Release comes, as with Toggle.
    std::optional<Event::Release::How> how;  // of the dictate key's last event
  };
  const std::size_t toggle = Event(Event::Toggle{}).index();
  const Case cases[] = {
      {"repeat off: press to start, press to stop",
       {false, 100ms, 20ms},
       {toggle, PASTE_LAST},
       std::nullopt},
      {"repeat on: a press no repeat followed is a tap",
       {true, 100ms, 20ms},
       {PRESS, PASTE_LAST, RELEASE},
       Event::Release::How::tap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::SessionShortcuts::Ways ways;
    ways.x11 = std::make_shared<shell::FakeGlobalShortcuts>();
    ways.rhythm = [r = c.rhythm] { return r; };
    auto keys = std::make_shared<shell::SessionShortcuts>(std::move(ways));
    auto [tx, rx] = make_channel();
    Keys voice(tx, std::make_shared<OsRegistrar>(keys), VoiceShortcuts{});
    voice.register_all();
    const auto start = std::chrono::steady_clock::now();
    // The command's spelling differs from the registered "Control+Shift+Space", and the result
    // tells that it was matched to a key all the same.
    ASSERT_TRUE(keys->command_press("ctrl+shift+space", start));
    ASSERT_TRUE(keys->command_press("ctrl+shift+l", start));
    std::vector<std::size_t> kinds;
    std::optional<Event::Release::How> how;
    // The tap's end comes once the rhythm's delay and slack have passed.
    while (kinds.size() < c.kinds.size()) {
      // The time limit turns a missing event into a failed comparison below instead of a hang.
      auto e = rx.recv_for(2s);
      if (!e) break;
      kinds.push_back(e->index());
      if (auto* r = std::get_if<event::Release>(&static_cast<event::Variant&>(*e))) how = r->how;
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(how, c.how);
    // Repeats of the paste-last press, late on their way, press nothing again.
    if (c.rhythm.repeat) {
      // The times given are those of the repeats, 100 and 120 ms after the press, though the calls
      // are made later. They must count as the same hold and not as a second paste.
      ASSERT_TRUE(keys->command_press("ctrl+shift+l", start + 100ms));
      ASSERT_TRUE(keys->command_press("ctrl+shift+l", start + 120ms));
    }
    // Silence is the result wanted: an extra paste or a second end of the tap would arrive within
    // this wait.
    EXPECT_FALSE(rx.recv_for(c.rhythm.repeat ? 500ms : 50ms).has_value());
  }
}

TEST(AnswerKeys, FailedKeysNamedTogetherOthersFire) {
  auto reg = std::make_shared<FakeRegistrar>();
  reg->taken = {"Alt+2", "Alt+5"};
  std::vector<std::string> emitted;
  AnswerKeys keys(reg, [&](std::string_view name) { emitted.emplace_back(name); });
  AnswerShortcuts next{"Alt+1", "Alt+2", "Alt+3", "Alt+4", "Alt+5"};
  auto r = keys.set(next);
  ASSERT_FALSE(r);
  // One error names both keys and leaves out the registrar's reason, unlike the voice keys' error.
  EXPECT_EQ(r.error(), "Alt+2, Alt+5 couldn't be used. Another app may have it.");
  EXPECT_EQ(keys.current(), next);
  for (auto k : {"Alt+1", "Alt+3", "Alt+4"}) {
    EXPECT_TRUE(reg->fire(k, true));
    EXPECT_TRUE(reg->fire(k, false));
  }
  // Each key emits once, on the press, under the field name used in the JSON record.
  EXPECT_EQ(emitted, (std::vector<std::string>{"prevPage", "pinAnswer", "regenerateAnswer"}));
  // A second call replaces all five.
  reg->taken.clear();
  reg->calls.clear();
  ASSERT_TRUE(keys.set({"F1", "F2", "F3", "F4", "F5"}));
  // Five keys unregistered and five registered: the two that had failed are unregistered as well,
  // without a check whether they were live.
  EXPECT_EQ(reg->calls.size(), 10u);
  EXPECT_EQ(reg->live.size(), 5u);
  EXPECT_TRUE(reg->live.contains("F5"));
}

TEST(AnswerKeys, RecordNeedsAllFive) {
  Json five{{"prevPage", "a"},
            {"nextPage", "b"},
            {"pinAnswer", "c"},
            {"regenerateAnswer", "d"},
            {"captureScreen", "e"}};
  EXPECT_TRUE(AnswerShortcuts::from_json(five));
  // None of the five has a default, so losing one makes the whole record unreadable.
  five.erase("captureScreen");
  EXPECT_FALSE(AnswerShortcuts::from_json(five));
}

}  // namespace
}  // namespace quill::dictation::voice_shortcuts
