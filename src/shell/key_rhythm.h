// A held key told by its presses alone. A desktop that hears a shortcut for Quill may say only
// that it was pressed, again at each key repeat while it is held (GNOME's shortcut portal does,
// and says nothing when the user lets go of a modifier before the key; GNOME's own custom
// shortcuts give nothing but presses). Repeats come at the keyboard's rhythm: the first after the
// repeat delay, then one each repeat interval. So while they keep that rhythm the key is held;
// once they stop for longer than it allows, it was let go; and a single press that no repeat
// follows within the delay was a tap (or a hold too short to tell from one).
#pragma once

#include <chrono>
#include <optional>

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

  explicit KeyRhythm(RepeatRhythm rhythm = {}) : rhythm_(rhythm) {}

  // A press at `at`, the time of its key event. True when it starts a new press; false when it
  // is the key repeating: it came within the rhythm of the presses before it (also when Quill
  // has already ended that hold, for a repeat that was late on its way).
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

}  // namespace quill::shell
