// SystemOs: dictation's Os on this desktop. The bar goes through the voice bar, the clipboard,
// keys and focus through the Desktop, output devices through the dc_ functions, the history
// through the HistoryWriter, events and the main window through the shell, polish through the
// cloud on the runtime, the changes card through the "polishchanges" overlay, focused names
// through the accessibility tree of the frontmost window, the corrections watch through the
// `corrections::Corrections` handed to use_corrections (none: nothing is watched).
#pragma once

#include <filesystem>
#include <memory>

#include "dictation/corrections_watch.h"
#include "dictation/desktop.h"
#include "dictation/event.h"
#include "dictation/history_writer.h"
#include "dictation/insertion.h"
#include "dictation/os.h"
#include "shell/shell.h"

namespace quill::shell {
class GlobalShortcuts;
}

namespace quill::dictation {

class SystemOs : public Os {
 public:
  // `app` may be null (tests and the test host without a shell): events and windows are then
  // skipped. `sender` feeds Escape presses back to the worker.
  SystemOs(shell::App* app, std::shared_ptr<Desktop> desktop, EventSender sender,
           std::filesystem::path data_dir, std::shared_ptr<HistoryWriter> history,
           std::chrono::milliseconds restore_delay);

  // The clock polish waits on (the system clock unless a test gives another).
  void use_clock(util::Clock& clock);
  // Where claim_esc registers Escape without a shell (tests): the app's component otherwise.
  void use_shortcuts(std::shared_ptr<shell::GlobalShortcuts> shortcuts) {
    shortcuts_ = std::move(shortcuts);
  }
  // Where watch_corrections starts its watchers; without it no paste is watched.
  void use_corrections(std::shared_ptr<corrections::Corrections> corrections);
  // The time between a paste and the restore of the user's clipboard.
  std::chrono::milliseconds restore_delay() const { return inserter_.restore_delay(); }

  void bar(BarState state) override;
  void voice_unavailable(std::string reason) override;
  void unpasted(std::string text, bool displayable) override;
  bool accessibility_granted() override;
  void claim_esc(bool claim) override;
  bool refocus(const FocusTarget& target) override;
  SelectedText selected_text() override;
  bool select_pasted(std::string_view text) override;
  std::optional<std::string> before_caret() override;
  std::optional<std::string> focused_app_name() override;
  void part_lost() override;
  void write_clipboard(const ClipboardContent& content) override;
  bool copy() override;
  bool undo() override;
  void paste() override;
  void set_media_muted(OutputDevice device, bool muted) override;
  void set_media_volume(OutputDevice device, float volume) override;
  std::optional<std::int64_t> save_history(const NewDictation& dictation) override;
  void warm_polish() override;
  PolishResult polish(std::string text, std::uint64_t audio_ms,
                      std::chrono::milliseconds limit) override;
  util::OneShotReceiver<PolishResult> start_polish(std::string text,
                                                   std::uint64_t audio_ms) override;
  std::vector<std::string> focused_names() override;
  PolishResult polish_selection(std::string text, std::uint64_t audio_ms,
                                std::chrono::milliseconds limit) override;
  void polish_changes(std::string heard, std::string polished,
                      std::optional<std::int64_t> history_id) override;
  void history_polished(std::int64_t history_id, std::string polished) override;
  void watch_corrections(std::string pasted) override;
  pid_t frontmost_pid() override;
  std::optional<std::string> frontmost_app_id() override;
  std::vector<std::string> frontmost_executables() override;
  bool focused_is_secure() override;
  FocusTarget focus_target() override;
  void play_cue(bool start) override;
  void emit(std::string_view event, const util::Json& payload) override;
  void emit_bar(std::string_view event, const util::Json& payload) override;
  void show_main() override;
  bool paste_text(std::string_view text) override;
  std::optional<util::Clock::TimePoint> clipboard_tick(util::Clock::TimePoint now) override;
  OutputDevice output_device() override;
  int output_muted(OutputDevice device) override;
  float output_volume(OutputDevice device) override;
  SelectionRead selection_or_copy() override;
  bool replace_pasted(const std::optional<PastedPlace>& place,
                      std::string_view replacement) override;
  std::int64_t clipboard_count() override;

 private:
  shell::App* app_;
  std::shared_ptr<Desktop> desktop_;
  EventSender sender_;
  std::filesystem::path prompted_marker_;
  std::shared_ptr<HistoryWriter> history_;
  // How far the restores of the user's clipboard moved its change count.
  std::int64_t restored_ = 0;
  Inserter inserter_;
  util::Clock* clock_ = &util::system_clock();
  std::shared_ptr<corrections::Corrections> corrections_;
  std::shared_ptr<shell::GlobalShortcuts> shortcuts_;
};

}  // namespace quill::dictation
