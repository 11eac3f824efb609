// Simulated key presses: the key-event simulator (XTest on Linux) and the shortcuts dictation
// sends with it. On Linux Control stands for Command; terminals take Ctrl+Shift+V and
// Ctrl+Shift+C.
#pragma once

#include <cstdint>
#include <memory>

#include "util/clock.h"

namespace quill::dictation {

class KeySimulator {
 public:
  virtual ~KeySimulator() = default;
  // Whether Shift, Control, Alt (Option) or Super (Command) is held down now.
  virtual bool modifiers_held() = 0;
  // Presses or releases the key of an X keysym; false when the event could not be sent.
  virtual bool key(std::uint32_t keysym, bool down) = 0;
};

// The simulator over XTest; null when the display does not answer or has no XTest.
std::unique_ptr<KeySimulator> make_xtest_keys();

enum class Shortcut { paste, copy, undo };

// Waits until no modifier is held (polling every 10 ms, at most 1 s, then goes on regardless),
// so the keys of a still-held shortcut stay out of the keystroke; then presses Control (and
// Shift for a terminal's paste or copy), clicks the key and releases them. Single key failures
// are ignored.
void send_shortcut(KeySimulator& keys, util::Clock& clock, Shortcut shortcut, bool terminal);

}  // namespace quill::dictation
