#include "shell/key_rhythm.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace quill::shell {
namespace {

using namespace std::chrono_literals;
using R = KeyRhythm::Reading;

// A timeline of one key as the desktop tells it: presses (the first of a hold, then its
// repeats), perhaps a release, and what the rhythm reads in between.
struct Step {
  enum Kind { press, release, read } kind;
  int at_ms;
  bool new_press = false;  // press: whether it starts a press (else a repeat)
  R reading = R::held;     // read: what it reads then
};
Step pressed(int at, bool fresh) { return {Step::press, at, fresh}; }
Step let_go(int at) { return {Step::release, at}; }
Step reads(int at, R r) { return {Step::read, at, false, r}; }

// One repeat each 30 ms from `from` (the first after the delay) up to `to`.
std::vector<Step> repeats(int from, int to) {
  std::vector<Step> out;
  for (int t = from; t <= to; t += 30) out.push_back(pressed(t, false));
  return out;
}

struct Case {
  const char* name;
  RepeatRhythm rhythm;
  std::vector<Step> steps;
};

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(KeyRhythmTest, PressesInTheKeyboardsRhythmAreAHold) {
  const RepeatRhythm gnome{};  // GNOME's defaults: repeat on, 500 ms, then every 30 ms
  const int slack = static_cast<int>(KeyRhythm::SLACK.count());
  const Case cases[] = {
      {"a tap: one press, no repeat within the delay",
       gnome,
       {pressed(0, true), reads(100, R::held), reads(500 + slack - 1, R::held),
        reads(500 + slack, R::tap)}},
      {"a tap and its release",
       gnome,
       {pressed(0, true), let_go(90), reads(91, R::released), pressed(200, true)}},
      {"a hold with repeats, let go as usual", gnome,
       join({{pressed(0, true)},
             repeats(500, 1490),
             {reads(1490 + 30 + slack - 1, R::held), let_go(1500), reads(1501, R::released)}})},
      // The user let go of Ctrl before Space: GNOME's repeats stop and no release comes.
      {"repeats stopping without a release", gnome,
       join({{pressed(0, true)},
             repeats(500, 800),
             {reads(800 + 30 + slack - 1, R::held), reads(800 + 30 + slack, R::released),
              // A later press is a press of its own.
              pressed(2000, true), reads(2100, R::held)}})},
      {"a modifier let go before the first repeat",
       gnome,
       {pressed(0, true), reads(500 + slack, R::tap)}},
      // A repeat late on its way still belongs to the hold the rhythm saw end meanwhile.
      {"a late repeat",
       gnome,
       {pressed(0, true), pressed(500, false), reads(1000, R::released), pressed(529, false)}},
      {"a second press after a pause is no repeat",
       gnome,
       {pressed(0, true), let_go(100), pressed(130, true), pressed(131 + 500 + slack, true)}},
      {"repeat off: every press stands alone",
       {false, 500ms, 30ms},
       {pressed(0, true), reads(0, R::tap), pressed(30, true), reads(5000, R::tap)}},
      {"the user's own rhythm",
       {true, 250ms, 100ms},
       {pressed(0, true), reads(250 + slack - 1, R::held), pressed(250, false), pressed(350, false),
        reads(350 + 100 + slack - 1, R::held), reads(350 + 100 + slack, R::released)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRhythm rhythm(c.rhythm);
    const KeyRhythm::TimePoint start{};
    EXPECT_EQ(rhythm.read(start), R::released) << "nothing pressed yet";
    for (const auto& s : c.steps) {
      const auto at = start + std::chrono::milliseconds(s.at_ms);
      SCOPED_TRACE("at " + std::to_string(s.at_ms) + " ms");
      switch (s.kind) {
        case Step::press:
          EXPECT_EQ(rhythm.press(at), s.new_press);
          break;
        case Step::release:
          rhythm.release();
          break;
        case Step::read:
          EXPECT_EQ(rhythm.read(at), s.reading);
          // The time to look again is where the reading changes.
          if (s.reading == R::held) {
            ASSERT_TRUE(rhythm.held_until());
            EXPECT_GT(*rhythm.held_until(), at);
          }
          break;
      }
    }
  }
}

TEST(KeyRhythmTest, TheRhythmIsTheUsersKeyboardSettings) {
  // This process's own settings, before anything opened them.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(
                                         source, "org.gnome.desktop.peripherals.keyboard", TRUE)
                                   : nullptr;
  if (!schema) GTEST_SKIP() << "GNOME's keyboard settings schema is not installed";
  g_settings_schema_unref(schema);
  EXPECT_EQ(RepeatRhythm::from_gnome_settings(), RepeatRhythm{}) << "GNOME's defaults";
  GSettings* keyboard = g_settings_new("org.gnome.desktop.peripherals.keyboard");
  g_settings_set_boolean(keyboard, "repeat", FALSE);
  g_settings_set_uint(keyboard, "delay", 250);
  g_settings_set_uint(keyboard, "repeat-interval", 100);
  g_object_unref(keyboard);
  const RepeatRhythm r = RepeatRhythm::from_gnome_settings();
  EXPECT_EQ(r,
            (RepeatRhythm{false, std::chrono::milliseconds(250), std::chrono::milliseconds(100)}))
      << r.repeat << " " << r.delay.count() << " / " << r.interval.count();
}

}  // namespace
}  // namespace quill::shell
