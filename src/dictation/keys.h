// Simulated key presses: the key-event simulator (XTest on Linux), the shortcuts dictation sends
// with it (on Linux Control stands for Command), and typing a text key by key for applications
// that have no paste key dictation knows.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace quill::dictation {

// What the keyboard holds down now.
struct HeldKeys {
  bool modifiers = false;  // Shift, Control, Alt (Option) or Super (Command)
  bool others = false;     // any other key
};

class KeySimulator {
 public:
  virtual ~KeySimulator() = default;
  virtual HeldKeys held() = 0;
  // Presses or releases the key of an X keysym; false when the event could not be sent.
  virtual bool key(std::uint32_t keysym, bool down) = 0;

  // Typing. `prepare` makes the keysyms typable from the first on: those no key of the keyboard
  // produces get a spare key (one without keysyms) for as long as spare keys last.
  struct Prepared {
    std::size_t ready = 0;  // how many of the keysyms, from the first, can be typed now
    bool bound = false;     // whether a spare key was given a keysym
  };
  virtual Prepared prepare(std::span<const std::uint32_t> keysyms) = 0;
  // Clicks the key of a prepared keysym, holding Shift when the keysym is on its shifted level.
  virtual bool click(std::uint32_t keysym) = 0;
  // Gives the spare keys their empty mapping back.
  virtual void restore_keymap() = 0;
};

// The simulator over XTest; null when the display does not answer or has no XTest.
std::unique_ptr<KeySimulator> make_xtest_keys();

// A key with the modifiers held around it.
struct Chord {
  bool control = false;
  bool shift = false;
  std::uint32_t keysym = 0;
  bool operator==(const Chord&) const = default;
};

inline constexpr Chord CONTROL_V{true, false, 'v'};
inline constexpr Chord CONTROL_SHIFT_V{true, true, 'v'};
inline constexpr Chord SHIFT_INSERT{false, true, 0xff63};
inline constexpr Chord CONTROL_C{true, false, 'c'};
inline constexpr Chord CONTROL_SHIFT_C{true, true, 'c'};
inline constexpr Chord CONTROL_Z{true, false, 'z'};

// Waits until no key is held (polling every 10 ms, at most 1 s), so the keys of a still-held
// shortcut stay out of what is sent next. Its modifiers would change the keys sent; and on X11 the
// shortcut's own key, as long as it is down, keeps the shortcut's grab active, which takes every
// key sent meanwhile away from the application. A tap can let that key up last, after Quill has
// already seen the shortcut. False when a key other than a modifier is still down after the
// wait: nothing sent then would arrive. Modifiers still held after 1 s are let be.
bool wait_keys_released(KeySimulator& keys, util::Clock& clock);

// Waits for the keys to be released, then presses the chord's modifiers, clicks its key and
// releases them. Single key failures are ignored; false when nothing was sent (a key stayed
// down).
bool send_chord(KeySimulator& keys, util::Clock& clock, Chord chord);

// The keysym that types a character: Return for a line feed (and a carriage return), Tab, the
// Latin-1 keysyms, else the Unicode keysym; 0 for other control characters, which are left out.
std::uint32_t keysym_for(char32_t c);

// Types the text after the keys are released (fails when a key stays down). Characters no key
// produces are bound to spare keys, as many at a time as there are spare keys; before a spare key
// is bound again, and before the keymap is put back at the end, the application gets 200 ms to read
// the keys already sent (it looks keys up when it reads them). Fails before typing anything when
// some character can't be typed at all (no spare key); the error names it.
std::expected<void, std::string> type_text(KeySimulator& keys, util::Clock& clock,
                                           std::string_view text);

}  // namespace quill::dictation
