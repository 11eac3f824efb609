// The system half of dictation's Os on the desktop: the clipboard and the PRIMARY selection, the
// key simulator and the focus functions (the ws_ family). SystemOs delegates its clipboard, key
// and focus operations here; clipboard reads and writes may come from any thread, key and focus
// work from the dictation worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/app_lists.h"
#include "dictation/clipboard.h"
#include "dictation/focus.h"
#include "dictation/keys.h"
#include "util/clock.h"

namespace quill::shell {
class RemoteKeyboard;
class DesktopSession;
}  // namespace quill::shell

namespace quill::dictation {

// The paste key as the user presses it ("Ctrl+V", "Ctrl+Shift+V", "Shift+Insert").
std::string_view paste_key_text(PasteKey key);

// The names process `pid` is known by as a program: the base name it was started by (its first
// argument) and the base name of its executable file, each once; empty for a process that is
// gone or not this user's.
std::vector<std::string> executable_names(pid_t pid);

// Whether the X side has no window with the keyboard (its input focus is none or the root):
// under Wayland, a Wayland window has it then.
bool x11_front_is_none();

// Under Wayland the X side hears no key of a Wayland window and can press none into it.
struct WaylandWay {
  std::shared_ptr<shell::RemoteKeyboard> keyboard;  // the desktop's keyboard, asked for once
  std::function<bool()> front_is_wayland;           // the window in front is no X window
  std::shared_ptr<shell::DesktopSession> session;   // told when the keyboard is refused
  // How long a paste waits for the user to answer the desktop's dialog (by the keyboard's
  // clock): then its text stays on the clipboard, and a later yes serves the next pastes.
  std::chrono::milliseconds answer_wait{30'000};
};

class Desktop {
 public:
  using KeysFactory = std::function<std::unique_ptr<KeySimulator>()>;

  // `primary` is the PRIMARY selection (none: it can't be read or written).
  Desktop(std::shared_ptr<Clipboard> clipboard, KeysFactory make_keys,
          util::Clock& clock = util::system_clock(), std::shared_ptr<Clipboard> primary = nullptr);
  // The X11 clipboard and PRIMARY selection and XTest; the selections are absent without a
  // display (reads then give nothing and writes fail).
  static std::shared_ptr<Desktop> linux_desktop();

  util::Clock& clock() { return clock_; }

  // --- Keys -------------------------------------------------------------------------------
  // Whether key events can be sent: creates the key simulator the first time it can be had
  // and keeps it for the rest of the run.
  bool accessibility_granted();
  // Waits until no key is held (see wait_keys_released); false when a key other than a modifier
  // is still down, or without the key simulator: what is sent then would not arrive.
  bool keys_released();
  // How the frontmost application takes pasted text: by its window class or application id;
  // else typed (no paste key known) when it is terminal-like: a never-read terminal by its id, a
  // window named like a terminal or whose process runs a shell, or a focused element that is a
  // terminal; else the ordinary Control+V.
  PasteWay paste_way();
  // The frontmost application's paste key (see paste_way); nothing without the key simulator,
  // nor where no paste key is known.
  void paste();
  void paste(PasteKey key);
  // Its copy key, Control+C (Control+Shift+C where it pastes with Control+Shift+V), and
  // Control+Z. Both answer whether the key simulator exists, and false where the application
  // has no such key: a terminal without a known copy key, and no terminal for Control+Z (it
  // would suspend the program running there).
  bool copy();
  bool undo();
  // Types the text key by key; false, with a warning, when nothing could be typed.
  bool type_text(std::string_view text);

  // --- Wayland windows ---------------------------------------------------------------------
  void use_wayland(WaylandWay way);
  // Whether the window in front is a Wayland window (false outside a Wayland session).
  bool front_is_wayland();
  // How a Wayland window takes pasted text: Control+Shift+V in a terminal (by its accessible
  // role), else Control+V.
  PasteWay wayland_paste_way();
  // Presses the paste key through the desktop's keyboard, first asking the desktop for it when
  // this run has not. While the desktop's dialog waits for the user, `asking` tells them why and
  // what to press there (before the dialog, and again every few seconds so it stays in view).
  // False when nothing was pressed: the keyboard can't be had, the dialog got no answer within
  // answer_wait, or after the dialog the application the paste was for is no longer in front.
  bool paste_wayland(PasteKey key, const std::function<void()>& asking);

  // --- Clipboard ---------------------------------------------------------------------------
  // A snapshot taken on a thread of its own, waited for at most 300 ms; a late reader's result
  // is dropped.
  std::optional<ClipboardSnapshot> read_clipboard_timed(Selection s = Selection::clipboard);
  // Plain text (marked secret for password fields); false, with a warning, when it failed.
  bool write_clipboard_text(std::string_view text, bool secret = false,
                            Selection s = Selection::clipboard);
  // Puts a snapshot back, or empties the selection; a failure is logged.
  void write_clipboard(const ClipboardContent& content, Selection s = Selection::clipboard);
  std::int64_t clipboard_count(Selection s = Selection::clipboard);
  // Whether nothing is on the selection (see Clipboard::empty); false without one.
  bool clipboard_empty(Selection s = Selection::clipboard);

  // --- Focus -------------------------------------------------------------------------------
  pid_t frontmost_pid();
  std::optional<std::string> frontmost_app_id();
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
  // Sends the chord when the key simulator exists; false when it does not, or when a key stayed
  // down so that nothing was sent.
  bool send(Chord chord);
  const std::shared_ptr<Clipboard>& selection(Selection s) const;
  // Before a paste key goes to a Wayland window: waits until the compositor has taken what this
  // process last wrote to the clipboard up.
  void wait_for_clipboard_takeover();

  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<Clipboard> primary_;
  KeysFactory make_keys_;
  util::Clock& clock_;
  std::mutex keys_mutex_;
  std::unique_ptr<KeySimulator> keys_;
  WaylandWay wayland_;
  // The compositor was seen to take the clipboard up without reading its contents.
  std::atomic<bool> wayland_keeps_no_copy_{false};
};

}  // namespace quill::dictation
