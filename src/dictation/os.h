// dictation::Os: every operation the dictation worker needs of the system (the voice bar, the
// focused application, the clipboard, key events, output devices, the history, the cloud
// polish). The worker touches the system only through it, so its press logic runs against any
// implementation; SystemOs is the real one and FakeOs (fake/fake_os.h) records calls for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/bar.h"
#include "dictation/clipboard.h"
#include "dictation/focus.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"

namespace quill::dictation {

// A sound output device (the desktop integration's device id).
using OutputDevice = std::uint32_t;

// A finished dictation for the history.
struct NewDictation {
  std::string text;  // as pasted (without a leading space) or kept in the unpasted card
  std::optional<std::string> app_name;
  std::optional<std::string> app_id;
  std::optional<std::string> heard;  // before polish, only when polish changed the words
  std::uint64_t words = 0;
  std::uint64_t speaking_ms = 0;
  std::uint64_t latency_ms = 0;
  bool operator==(const NewDictation&) const = default;
};

// Why polish gave no text; every caller keeps the unpolished text.
enum class PolishFailure { failed, cloud_disabled, timed_out };
// "failed", "Cloud is disabled" or "timed out".
std::string_view polish_failure_text(PolishFailure failure);
// The polished text, or why there is none.
using PolishResult = std::expected<std::string, PolishFailure>;

// What reading the selection found: the text (optional), where it came from ("text", "empty" or
// "unreadable") and a note on the Control+C fallback.
struct SelectionRead {
  std::optional<std::string> text;
  std::string source;
  std::string note;
};

// Where the last polished dictation went: the process it was pasted into and the text that now
// stands before the caret there.
struct PastedPlace {
  std::optional<pid_t> pid;
  std::string text;
};

class Os {
 public:
  virtual ~Os() = default;

  // Shows the state on the voice bar and marks whether dictation holds the bar.
  virtual void bar(BarState state) = 0;
  // Keeps the text for copying and shows the "unpasted" card (with the text when `displayable`).
  virtual void unpasted(std::string text, bool displayable) = 0;
  // Shows "voice-unavailable" with the reason under it ("Voice isn't set up" and why).
  virtual void voice_unavailable(std::string reason) = 0;
  // Whether key events may be sent to other applications (the key simulator exists).
  virtual bool accessibility_granted() = 0;
  // While claimed, every press of Escape becomes Event::Esc.
  virtual void claim_esc(bool claim) = 0;
  // Brings the target's application (and element) back to the front and focus.
  virtual bool refocus(const FocusTarget& target) = 0;
  virtual SelectedText selected_text() = 0;
  // Selects that text just before the caret of the focused field.
  virtual bool select_pasted(std::string_view text) = 0;
  virtual std::optional<std::string> before_caret() = 0;
  virtual std::optional<std::string> focused_app_name() = 0;
  // Tells the interface that part of a dictation was lost.
  virtual void part_lost() = 0;
  // Writes text, an image or nothing to the clipboard.
  virtual void write_clipboard(const ClipboardContent& content) = 0;
  // Control+C, Control+Z (true when the key simulator exists) and Control+V.
  virtual bool copy() = 0;
  virtual bool undo() = 0;
  virtual void paste() = 0;
  virtual void set_media_muted(OutputDevice device, bool muted) = 0;
  virtual void set_media_volume(OutputDevice device, float volume) = 0;
  // The new history row's id; none when nothing was saved.
  virtual std::optional<std::int64_t> save_history(const NewDictation& dictation) = 0;
  virtual void warm_polish() = 0;
  virtual PolishResult polish(std::string text, std::uint64_t audio_ms,
                              std::chrono::milliseconds limit) = 0;
  // Starts polishing one batch while the user still speaks.
  virtual util::OneShotReceiver<PolishResult> start_polish(std::string text,
                                                           std::uint64_t audio_ms) = 0;
  // Names shown in the focused window, for the engine's vocabulary.
  virtual std::vector<std::string> focused_names() = 0;
  virtual PolishResult polish_selection(std::string text, std::uint64_t audio_ms,
                                        std::chrono::milliseconds limit) = 0;
  virtual void polish_changes(std::string heard, std::string polished,
                              std::optional<std::int64_t> history_id) = 0;
  virtual void history_polished(std::int64_t history_id, std::string polished) = 0;
  virtual void watch_corrections(std::string pasted) = 0;

  // --- The press and the finish -----------------------------------------------------------
  // The frontmost application: process id (0 or less when unknown) and application id
  // (_GTK_APPLICATION_ID, else the WM_CLASS class).
  virtual pid_t frontmost_pid() = 0;
  virtual std::optional<std::string> frontmost_app_id() = 0;
  // The frontmost application's program as a list of names matches it: the name it was started
  // by and its executable file's name (st is started as "st" and runs /usr/bin/stterm). A window
  // can carry any class and name, its program stays the same.
  virtual std::vector<std::string> frontmost_executables() = 0;
  // Whether the focused field is a password field.
  virtual bool focused_is_secure() = 0;
  // Where the user is typing now.
  virtual FocusTarget focus_target() = 0;
  // The start cue (true) or the end cue.
  virtual void play_cue(bool start) = 0;
  // An event to every window ("dictation-state", ...); a failed send is ignored.
  virtual void emit(std::string_view event, const util::Json& payload) = 0;
  // An event to the voice bar only ("voice-level", ...).
  virtual void emit_bar(std::string_view event, const util::Json& payload) = 0;
  // Shows the main window and gives it the focus.
  virtual void show_main() = 0;
  // Pastes into the frontmost application (clipboard and Control+V); false when it could not.
  virtual bool paste_text(std::string_view text) = 0;
  // Puts the user's clipboard back once due; returns when the next restore is due, if any.
  virtual std::optional<util::Clock::TimePoint> clipboard_tick(util::Clock::TimePoint now) = 0;
  // The default output device and its state (muted: 1, unmuted: 0, unknown: negative).
  virtual OutputDevice output_device() = 0;
  virtual int output_muted(OutputDevice device) = 0;
  virtual float output_volume(OutputDevice device) = 0;

  // --- Polish in place ----------------------------------------------------------------------
  // The selected text, with the Control+C fallback (the clipboard put back afterwards).
  virtual SelectionRead selection_or_copy() = 0;
  // Replaces the text standing before the caret of `place`'s application with `replacement`;
  // shows nothing-to-polish or polish-failed itself when it can't.
  virtual bool replace_pasted(const std::optional<PastedPlace>& place,
                              std::string_view replacement) = 0;
  // The clipboard's change count, not counting the restores of the user's own clipboard.
  virtual std::int64_t clipboard_count() = 0;
};

}  // namespace quill::dictation
