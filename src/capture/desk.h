// What the meeting capture asks of the desktop side (voice bar, dictation, tray, application
// activation) and of the notes pass. The subsystems that own these plug their functions in; a
// default-made Desk does nothing and answers "hidden", "not dictating" and success.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quill::notes {

enum class TrayState : int { Idle = 0, Recording = 1, Finishing = 2 };

struct Desk {
  // Sets the voice bar's state ("hidden", "getting-ready", "recording", "memo",
  // "already-recording"), building its window when needed.
  std::function<void(std::string_view state)> show_bar;
  // The voice bar's current state.
  std::function<std::string()> bar_state;
  // Shows "voice-unavailable" on the voice bar with the reason under it.
  std::function<void(std::string_view reason)> show_voice_unavailable;
  // Whether a dictation is held, recorded or processed now.
  std::function<bool()> dictation_active;
  // The tray's meeting item: state and elapsed ms.
  std::function<void(TrayState state, std::int64_t elapsed_ms)> set_recording;
  // Gives up being the active application; the caller has already moved to the main thread.
  std::function<void()> deactivate_app;
  // The notes pass of a finished meeting (runs on the async runtime's thread that calls it).
  std::function<std::expected<void, std::string>(std::int64_t note_id)> finalize_note;
  // The same for a too-short meeting the user kept: its still-raw lines are cleaned first.
  std::function<std::expected<void, std::string>(std::int64_t note_id)> finalize_kept;

  void bar(std::string_view state) const {
    if (show_bar) show_bar(state);
  }
  void voice_unavailable(std::string_view reason) const {
    if (show_voice_unavailable) show_voice_unavailable(reason);
  }
  std::string current_bar() const { return bar_state ? bar_state() : std::string("hidden"); }
  bool dictating() const { return dictation_active && dictation_active(); }
  void tray(TrayState state, std::int64_t elapsed_ms) const {
    if (set_recording) set_recording(state, elapsed_ms);
  }
  void deactivate() const {
    if (deactivate_app) deactivate_app();
  }
  std::expected<void, std::string> finalize(std::int64_t note_id) const {
    if (!finalize_note) return {};
    return finalize_note(note_id);
  }
  std::expected<void, std::string> finalize_kept_note(std::int64_t note_id) const {
    if (finalize_kept) return finalize_kept(note_id);
    return finalize(note_id);
  }
};

}  // namespace quill::notes
