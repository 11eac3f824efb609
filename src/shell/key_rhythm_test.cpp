#include "shell/key_rhythm.h"

#include <algorithm>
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

// A shortcut told by presses alone, as GNOME's custom shortcuts tell it: a timeline of the
// presses' times, looked at every 5 ms as Quill's timer would, and what it tells when. Presses may
// reach Quill late and out of order (each one is a program started by the desktop): `arrive`
// gives the order and the moment each is handed over.
struct Press {
  int at_ms;       // the key event
  int arrives_ms;  // when Quill hears of it
};
struct Told {
  PressReading::Told what;
  int at_ms;
};
std::string told_name(PressReading::Told t) {
  switch (t) {
    case PressReading::Told::pressed:
      return "pressed";
    case PressReading::Told::released:
      return "released";
    case PressReading::Told::tap_ended:
      return "tap";
    case PressReading::Told::press_only:
      break;
  }
  return "press-only";
}
std::string describe(const std::vector<Told>& told) {
  std::string out;
  for (const auto& t : told) out += told_name(t.what) + "@" + std::to_string(t.at_ms) + " ";
  return out;
}

// A key held from `down` to `up` (ms): its press, and one repeat each interval from the delay on.
std::vector<Press> held_key(int down, int up, int delay = 500, int interval = 30, int late = 0) {
  std::vector<Press> out{{down, down + late}};
  for (int t = down + delay; t < up; t += interval) out.push_back({t, t + late});
  return out;
}

std::vector<Told> read_timeline(std::vector<Press> presses, RepeatRhythm rhythm, int until_ms) {
  PressReading reading([rhythm] { return rhythm; });
  std::stable_sort(presses.begin(), presses.end(),
                   [](const Press& a, const Press& b) { return a.arrives_ms < b.arrives_ms; });
  const KeyRhythm::TimePoint start{};
  std::vector<Told> out;
  std::size_t next = 0;
  for (int now = 0; now <= until_ms; now += 5) {
    for (; next < presses.size() && presses[next].arrives_ms <= now; ++next)
      for (auto t : reading.press(start + std::chrono::milliseconds(presses[next].at_ms)))
        out.push_back({t, now});
    if (auto t = reading.look(start + std::chrono::milliseconds(now))) out.push_back({*t, now});
  }
  return out;
}

TEST(PressReadingTest, PressesAloneAreReadAsTheKeyWasHeld) {
  using T = PressReading::Told;
  const RepeatRhythm gnome{};  // 500 ms, then every 30 ms
  const int slack = static_cast<int>(KeyRhythm::SLACK.count());
  // The user's rhythm jittered: each press a few ms off, heard 40 to 130 ms after it, some
  // overtaking the one before.
  std::vector<Press> jittered = held_key(0, 1500);
  int latest = 0;
  for (std::size_t i = 0; i < jittered.size(); ++i) {
    const int off = i == 0 ? 0 : static_cast<int>((i * 37) % 41) - 20;  // -20..20 ms
    jittered[i].at_ms += off;
    jittered[i].arrives_ms = jittered[i].at_ms + 40 + static_cast<int>((i * 53) % 91);
    latest = std::max(latest, jittered[i].at_ms);
  }
  // Each press seen on time, and heard again 400 ms later when the program the desktop started
  // for it hands it over.
  std::vector<Press> twice = held_key(0, 1500);
  for (const auto& p : held_key(0, 1500)) twice.push_back({p.at_ms, p.at_ms + 400});
  struct Case {
    const char* name;
    std::vector<Press> presses;
    RepeatRhythm rhythm;
    // What it tells, and when it can first be known.
    std::vector<std::pair<T, int>> want;
  };
  const auto last_repeat = [](int up, int delay = 500, int interval = 30) {
    int t = delay;
    while (t + interval < up) t += interval;
    return t;
  };
  const Case cases[] = {
      {"a hold of 0.3 s: no repeat within the delay, a tap",
       held_key(0, 300),
       gnome,
       {{T::pressed, 0}, {T::tap_ended, 500 + slack}}},
      {"a hold of 1.5 s",
       held_key(0, 1500),
       gnome,
       {{T::pressed, 0}, {T::released, last_repeat(1500) + 30 + slack}}},
      {"a hold of 5 s",
       held_key(0, 5000),
       gnome,
       {{T::pressed, 0}, {T::released, last_repeat(5000) + 30 + slack}}},
      {"a double tap: the second press before the first could repeat",
       {{0, 0}, {250, 250}},
       gnome,
       {{T::pressed, 0}, {T::tap_ended, 250}, {T::pressed, 250}, {T::tap_ended, 250 + 500 + slack}}},
      {"the user's own rhythm (250 ms, then every 100 ms), a hold of 1.5 s",
       held_key(0, 1500, 250, 100),
       {true, std::chrono::milliseconds(250), std::chrono::milliseconds(100)},
       {{T::pressed, 0}, {T::released, last_repeat(1500, 250, 100) + 100 + slack}}},
      {"repeat off: each press stands alone",
       {{0, 0}, {2000, 2000}},
       {false, std::chrono::milliseconds(500), std::chrono::milliseconds(30)},
       {{T::press_only, 0}, {T::press_only, 2000}}},
      {"presses jittered and out of order: one hold",
       jittered,
       gnome,
       {{T::pressed, 40}, {T::released, latest + 30 + slack}}},
      {"presses heard twice, the second time after the hold ended: nothing more",
       twice,
       gnome,
       {{T::pressed, 0}, {T::released, last_repeat(1500) + 30 + slack}}},
      {"a hold, then a new press after a pause",
       [] {
         auto p = held_key(0, 1000);
         p.push_back({2000, 2000});
         return p;
       }(),
       gnome,
       {{T::pressed, 0},
        {T::released, last_repeat(1000) + 30 + slack},
        {T::pressed, 2000},
        {T::tap_ended, 2000 + 500 + slack}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto told = read_timeline(c.presses, c.rhythm, 8000);
    ASSERT_EQ(told.size(), c.want.size()) << describe(told);
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].what, c.want[i].first) << describe(told);
      // Told within a look (5 ms) of when it can be known, never before.
      EXPECT_GE(told[i].at_ms, c.want[i].second) << describe(told);
      EXPECT_LE(told[i].at_ms, c.want[i].second + 5) << describe(told);
    }
  }
}

// The keyboard's settings changed while Quill runs: the next press of its own goes by them.
TEST(PressReadingTest, EachPressOfItsOwnTakesTheRhythmAsItIsThen) {
  RepeatRhythm now{};
  PressReading reading([&] { return now; });
  const KeyRhythm::TimePoint start{};
  auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  EXPECT_EQ(reading.press(at(0)), std::vector{PressReading::Told::pressed});
  now = {true, std::chrono::milliseconds(200), std::chrono::milliseconds(50)};
  // The press down keeps the rhythm it began with.
  EXPECT_FALSE(reading.look(at(700)));
  EXPECT_EQ(reading.look(at(800)), PressReading::Told::tap_ended);
  EXPECT_EQ(reading.press(at(1000)), std::vector{PressReading::Told::pressed});
  EXPECT_EQ(reading.rhythm().delay, std::chrono::milliseconds(200));
  EXPECT_TRUE(reading.press(at(1200)).empty());
  EXPECT_EQ(reading.look(at(1200 + 50 + 300)), PressReading::Told::released);
  now.repeat = false;
  EXPECT_EQ(reading.press(at(3000)), std::vector{PressReading::Told::press_only});
  EXPECT_FALSE(reading.down());
  EXPECT_FALSE(reading.next_look());
}

}  // namespace
}  // namespace quill::shell
