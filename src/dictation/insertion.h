// Text insertion: dictated text reaches the other application through the clipboard and a
// simulated Control+V, or the paste key of the terminal in front: Control+Shift+V, or Shift+Insert
// with the text also set as the PRIMARY selection; where no paste key is known the text is typed.
// The user's clipboard (and PRIMARY selection) is saved first and put back a moment later unless
// someone changed it meanwhile; terminals get the text on one line; a selection is read with a
// Control+C fallback; the text a dictation pasted can be replaced.
//
// An Inserter is owned by the dictation worker and used on its thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/clipboard.h"
#include "dictation/desktop.h"
#include "dictation/os.h"
#include "util/clock.h"

namespace quill::dictation {

// What goes back on one selection after a paste, unless someone changed the selection meanwhile.
struct SelectionRestore {
  // The user's content. None: the selection is emptied (the clipboard when the dictated text was
  // a password and nothing was there to put back; PRIMARY whenever nothing could be read from it,
  // so the dictated text never stays there).
  ClipboardContent content;
  std::int64_t change_count = 0;  // right after the dictated text was written
};

// The user's clipboard and PRIMARY selection waiting to be put back after a paste.
struct PendingRestore {
  std::optional<SelectionRestore> clipboard;  // none: the clipboard stays as the paste left it
  std::optional<SelectionRestore> primary;    // none: the paste left PRIMARY alone
  util::Clock::TimePoint restore_at;
  std::chrono::nanoseconds read{0};
  std::chrono::nanoseconds write{0};
  std::chrono::nanoseconds send{0};
};

// What a pending restore passes on to a new paste: per selection the user's content (none
// inside: the selection is to be emptied), or nothing.
struct PassedOn {
  std::optional<ClipboardContent> clipboard;
  std::optional<ClipboardContent> primary;
};

// The text with its line breaks gone: each run of line breaks, with the white space around it,
// becomes one space; breaks at the start or end vanish. A terminal never receives a line feed
// that would run a command.
std::string one_line(std::string_view text);

// LARKWELL_PASTE_RESTORE_MS: whole milliseconds between a paste and the clipboard restore, with
// an optional leading "+"; unset or not such a number gives 1000 ms.
std::chrono::milliseconds restore_delay_from_env();

class Inserter {
 public:
  // `ui` shows the bar states and the unpasted card.
  Inserter(Desktop& desktop, Os& ui, std::chrono::milliseconds restore_delay);

  // Pastes into the frontmost application (types where it has no known paste key); true when
  // the keystroke was sent or the text typed.
  bool paste_text(std::string_view text);
  // paste_text, and when that fails the unpasted card (the text hidden for a password field).
  bool paste_or_keep(std::string_view text);
  // Replaces the text the last dictation put before the caret of `last`'s application.
  bool replace_pasted(const std::optional<PastedPlace>& last, std::string_view replacement);
  // The selected text for selection polish, with the Control+C fallback.
  SelectionRead selection_or_copy();

  // Decides the pending restore at `now`; `pasting` says a new paste is about to start. Returns
  // what is passed on to that paste.
  PassedOn settle_restore(util::Clock::TimePoint now, bool pasting);
  // When the pending restore is due (the worker wakes no later than this).
  std::optional<util::Clock::TimePoint> restore_due() const;
  const std::optional<PendingRestore>& pending() const { return pending_; }
  // After a paste_text that could only leave the text on the clipboard (a Wayland window and no
  // keyboard from the desktop): the paste key the user is to press; none otherwise.
  const std::optional<std::string>& copied_key() const { return copied_key_; }
  std::chrono::milliseconds restore_delay() const { return restore_delay_; }

  // Called after a restore moved the change count from `before` to `after`, so that a pending
  // selection undo does not take the restore for a copy or paste of the user.
  std::function<void(std::int64_t before, std::int64_t after)> on_restored;

 private:
  void report(const PendingRestore& p, const std::string& restore, bool slow);
  // Decides PRIMARY's part of a restore; returns what is passed on.
  std::optional<ClipboardContent> settle_primary(SelectionRestore restore, bool pasting);
  // Writes the text to the selection, once more after 50 ms when that fails.
  bool write_twice(const std::string& text, bool secret, Selection s);
  // Where no paste key is known: the text typed key by key.
  bool type_into(std::string_view text);

  Desktop& desktop_;
  Os& ui_;
  std::chrono::milliseconds restore_delay_;
  std::optional<PendingRestore> pending_;
  std::optional<std::string> copied_key_;
};

}  // namespace quill::dictation
