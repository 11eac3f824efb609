// Text insertion: dictated text reaches the other application through the clipboard and a
// simulated Control+V. The user's clipboard is saved first and put back a moment later unless
// someone changed the clipboard meanwhile; terminals get the text on one line; a selection is
// read with a Control+C fallback; the text a dictation pasted can be replaced.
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

// The user's clipboard waiting to be put back after a paste.
struct PendingRestore {
  // None: nothing to put back, but the dictated text was a password and must leave the
  // clipboard at the restore time.
  ClipboardContent snapshot;
  util::Clock::TimePoint restore_at;
  std::chrono::nanoseconds read{0};
  std::chrono::nanoseconds write{0};
  std::chrono::nanoseconds send{0};
  std::int64_t change_count = 0;  // right after the dictated text was written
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

  // Pastes into the frontmost application; true when the keystroke was sent.
  bool paste_text(std::string_view text);
  // paste_text, and when that fails the unpasted card (the text hidden for a password field).
  bool paste_or_keep(std::string_view text);
  // Replaces the text the last dictation put before the caret of `last`'s application.
  bool replace_pasted(const std::optional<PastedPlace>& last, std::string_view replacement);
  // The selected text for selection polish, with the Control+C fallback.
  SelectionRead selection_or_copy();

  // Decides the pending restore at `now`; `pasting` says a new paste is about to start. Returns
  // what is passed on to that paste: the user's snapshot, or nothing when the clipboard is to be
  // emptied (the text before was a password).
  std::optional<ClipboardContent> settle_restore(util::Clock::TimePoint now, bool pasting);
  // When the pending restore is due (the worker wakes no later than this).
  std::optional<util::Clock::TimePoint> restore_due() const;
  const std::optional<PendingRestore>& pending() const { return pending_; }
  std::chrono::milliseconds restore_delay() const { return restore_delay_; }

  // Called after a restore moved the change count from `before` to `after`, so that a pending
  // selection undo does not take the restore for a copy or paste of the user.
  std::function<void(std::int64_t before, std::int64_t after)> on_restored;

 private:
  void report(const PendingRestore& p, const std::string& restore, bool slow);

  Desktop& desktop_;
  Os& ui_;
  std::chrono::milliseconds restore_delay_;
  std::optional<PendingRestore> pending_;
};

}  // namespace quill::dictation
