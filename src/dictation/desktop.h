// The system half of dictation's Os on the desktop: the clipboard, the key simulator and the
// focus functions (the ws_ family). SystemOs delegates its clipboard, key and focus operations
// here; clipboard reads and writes may come from any thread, key and focus work from the
// dictation worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/clipboard.h"
#include "dictation/focus.h"
#include "dictation/keys.h"
#include "util/clock.h"

namespace quill::dictation {

class Desktop {
 public:
  using KeysFactory = std::function<std::unique_ptr<KeySimulator>()>;

  Desktop(std::shared_ptr<Clipboard> clipboard, KeysFactory make_keys,
          util::Clock& clock = util::system_clock());
  // The X11 clipboard and XTest; the clipboard is absent without a display (reads then give
  // nothing and writes fail).
  static std::shared_ptr<Desktop> linux_desktop();

  util::Clock& clock() { return clock_; }

  // --- Keys -------------------------------------------------------------------------------
  // Whether key events can be sent: creates the key simulator the first time it can be had
  // and keeps it for the rest of the run.
  bool accessibility_granted();
  // Control+V, Control+C, Control+Z for the frontmost application (with Shift for a terminal's
  // paste and copy); nothing without the key simulator. Copy and undo answer whether it exists.
  void paste();
  bool copy();
  bool undo();

  // --- Clipboard ---------------------------------------------------------------------------
  // A snapshot taken on a thread of its own, waited for at most 300 ms; a late reader's result
  // is dropped.
  std::optional<ClipboardSnapshot> read_clipboard_timed();
  // Plain text (marked secret for password fields); false, with a warning, when it failed.
  bool write_clipboard_text(std::string_view text, bool secret = false);
  // Puts a snapshot back, or empties the clipboard; a failure is logged.
  void write_clipboard(const ClipboardContent& content);
  std::int64_t clipboard_count();

  // --- Focus -------------------------------------------------------------------------------
  pid_t frontmost_pid();
  std::optional<std::string> frontmost_bundle_id();
  // At most 255 bytes; bytes that are not UTF-8 become U+FFFD.
  std::optional<std::string> focused_app_name();
  bool focused_is_secure();
  FocusTarget focus_target();
  bool focus_is(const FocusTarget& target);
  // Brings the target back: its application to the front (waiting up to 500 ms for it), then
  // its element with its selection.
  bool refocus(const FocusTarget& target);
  // Selects the text just before the caret; false for a text holding a NUL character.
  bool select_pasted(std::string_view text);
  SelectedText selected_text();
  std::optional<FocusedText> focused_text();
  // The focused field's text up to the caret; none when it can't be read or the caret lies
  // beyond the text or inside a character.
  std::optional<std::string> before_caret();

 private:
  void shortcut(Shortcut s);

  std::shared_ptr<Clipboard> clipboard_;
  KeysFactory make_keys_;
  util::Clock& clock_;
  std::mutex keys_mutex_;
  std::unique_ptr<KeySimulator> keys_;
};

}  // namespace quill::dictation
