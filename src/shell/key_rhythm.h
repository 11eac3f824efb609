// A held key told by its presses alone. A desktop that hears a shortcut for Quill may say only
// that it was pressed, again at each key repeat while it is held (GNOME's shortcut portal does,
// and says nothing when the user lets go of a modifier before the key; GNOME's own custom
// shortcuts give nothing but presses). Repeats come at the keyboard's rhythm: the first after the
// repeat delay, then one each repeat interval. So while they keep that rhythm the key is held;
// once they stop for longer than it allows, it was let go; and a single press that no repeat
// follows within the delay was a tap (or a hold too short to tell from one).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace quill::shell {

// How this desktop repeats a held key.
struct RepeatRhythm {
  bool repeat = true;
  std::chrono::milliseconds delay{500};
  std::chrono::milliseconds interval{30};

  // GNOME's keyboard settings (org.gnome.desktop.peripherals.keyboard: repeat, delay,
  // repeat-interval), which mutter repeats keys by; the defaults above, which are GNOME's own,
  // where the schema is not installed.
  static RepeatRhythm from_gnome_settings();
  bool operator==(const RepeatRhythm&) const = default;
};

class KeyRhythm {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Reading { held, released, tap };
  // What a busy desktop may add to the rhythm between two repeats on their way to Quill. Generous:
  // a hold ended too early cuts the user off, one ended late only runs on a moment.
  static constexpr std::chrono::milliseconds SLACK{300};
  // The first repeat of a press comes at the repeat delay; a press this much sooner than that
  // can't be one (a clock read in whole ticks and a repeat on its way are late, never early): it
  // is the key pressed anew, the press before it a tap.
  static constexpr std::chrono::milliseconds EARLY{100};
  // No one presses a key twice within this: a press that close to the last is the same one, told
  // twice.
  static constexpr std::chrono::milliseconds SAME{50};

  explicit KeyRhythm(RepeatRhythm rhythm = {}) : rhythm_(rhythm) {}

  // A press at `at`, the time of its key event. True when it starts a new press; false when it
  // is the key repeating: it came within the rhythm of the presses before it (also when Quill
  // has already ended that hold, for a repeat that was late on its way, or one that overtook
  // another on the way).
  bool press(TimePoint at);
  // A release was heard: the next press starts anew.
  void release();
  // What the presses say at `now` (the clock of `at`): held while a repeat may still come;
  // released once repeats came and stopped; tap for a single press that no repeat followed
  // within the delay, and at once where the keyboard doesn't repeat; released before any press.
  Reading read(TimePoint now) const;
  // When read() stops saying held unless a press comes first; none when it doesn't say held.
  std::optional<TimePoint> held_until() const;
  // The repeats of the press going on (or of the last one).
  int repeats() const { return repeats_; }
  const RepeatRhythm& rhythm() const { return rhythm_; }
  // Takes the keyboard's rhythm as it is now, for the presses to come.
  void set_rhythm(RepeatRhythm rhythm) { rhythm_ = rhythm; }

 private:
  RepeatRhythm rhythm_;
  std::optional<TimePoint> last_;
  int repeats_ = 0;
};

// A shortcut told by its presses alone, read as a keyboard would tell it: GNOME's own custom
// shortcuts run a command at each press and again at each key repeat while it is held, and say
// nothing of the release. The first press goes down at once (a dictation starts with the key);
// presses at the keyboard's rhythm hold it; it comes up once they stop for longer than the rhythm
// allows, or as a tap when no repeat followed within the delay or the key was pressed anew
// before its first repeat could come (a double tap). Where the keyboard doesn't repeat, every
// press stands alone: press-only.
class PressReading {
 public:
  using TimePoint = KeyRhythm::TimePoint;
  enum class Told {
    pressed,     // the key went down
    released,    // held, and let go
    tap_ended,   // it came up before its repeat could show a hold: a tap
    press_only,  // a press no release will follow (the keyboard doesn't repeat)
  };
  // The keyboard's rhythm as it is now, asked at each press of its own (the user may change it).
  using RhythmSource = std::function<RepeatRhythm()>;
  explicit PressReading(RhythmSource rhythm) : source_(std::move(rhythm)) {}

  // A press whose key event was at `at` (a repeat late on its way, or out of order, too): what it
  // tells.
  std::vector<Told> press(TimePoint at);
  // What the presses tell at `now` with no press since: the end of the one down, or nothing.
  std::optional<Told> look(TimePoint now);
  // When look() may tell something; none while no press is down.
  std::optional<TimePoint> next_look() const;
  bool down() const { return down_; }
  const RepeatRhythm& rhythm() const { return rhythm_.rhythm(); }

 private:
  Told end() const { return rhythm_.repeats() > 0 ? Told::released : Told::tap_ended; }
  RhythmSource source_;
  KeyRhythm rhythm_;
  bool down_ = false;
};

}  // namespace quill::shell
