/*
 * Carries out on the real desktop what dictation asks of its Os. Plain queries and keystrokes pass
 * straight to the Desktop, while pastes, selection reads and replacements go through the Inserter,
 * which also reports its clipboard restores so that clipboard_count can leave them out. Polish
 * requests run on the runtime's blocking pool and come back over a one-shot channel, with or
 * without a time limit. The shell, the history and the corrections watch may each be absent, and
 * calls that need them then do nothing or report failure.
 */
#include "dictation/system_os.h"

#include "dictation/dictation_log.h"
#include "dictation/focused_names.h"
#include "dictation/polish.h"
#include "dictation/polish_changes.h"
#include "platform/native/devices.h"
#include "platform/native/window_server.h"
#include "platform/overlay.h"
#include "shell/components.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quill::dictation {

// The inserter is built from *desktop_ and *this, so the desktop must not be null and has to stay
// declared before inserter_ in the class. data_dir only serves to name the marker file.
SystemOs::SystemOs(shell::App* app, std::shared_ptr<Desktop> desktop, EventSender sender,
                   std::filesystem::path data_dir, std::shared_ptr<HistoryWriter> history,
                   std::chrono::milliseconds restore_delay)
    : app_(app),
      desktop_(std::move(desktop)),
      sender_(std::move(sender)),
      prompted_marker_(data_dir / "accessibility-prompted"),
      history_(std::move(history)),
      inserter_(*desktop_, *this, restore_delay) {
  // The callback holds `this`, so the object must stay at one address. A restore that moves the
  // clipboard count from 7 to 8 adds 1 to restored_.
  inserter_.on_restored = [this](std::int64_t before, std::int64_t after) {
    restored_ += after - before;
  };
}

void SystemOs::bar(BarState state) {
  // A paste that could only copy says so, with the key to press, in place of "Pasted".
  if (state == BarState::pasted && inserter_.copied_key())
    state = *inserter_.copied_key() == paste_key_text(PasteKey::control_v)
                ? BarState::copied
                : BarState::copied_terminal;
  voice_bar().show_bar(state);
  if (state == BarState::polished_undo) emit("polish-selection-done", nullptr);
}

// The voice bar keeps the text even when it is not displayable; only the overlay page goes without
// it. As with a reason, the text goes out before the state that refers to it.
void SystemOs::unpasted(std::string text, bool displayable) {
  voice_bar().keep_unpasted(text);
  BAR_IN_USE = true;
  if (app_ && displayable)
    (void)platform::overlay::send(*app_, "voicebar", "voice-bar-unpasted", text);
  voice_bar().show_bar(BarState::unpasted);
}

void SystemOs::voice_unavailable(std::string reason) {
  // The reason goes first, so the state finds it there; a page not ready yet gets both again
  // when it reports ready.
  voice_bar().keep_reason(reason);
  if (app_) (void)platform::overlay::send(*app_, "voicebar", "voice-bar-reason", reason);
  voice_bar().show_bar(BarState::voice_unavailable);
}

// The desktop is asked again after the request, so a grant that takes effect at once already
// counts for this call. With the marker in place, later calls just report the current state, even
// if the one request failed.
bool SystemOs::accessibility_granted() {
  if (desktop_->accessibility_granted()) return true;
  // The one-time request: the marker keeps it from being asked again. Turning the session's
  // accessibility on is this desktop's prompt.
  if (mark_once(prompted_marker_)) {
    if (ws_request_accessibility())
      log()->info("dictation: asked the session to turn accessibility on");
    else
      log()->warn("dictation: could not ask the session to turn accessibility on");
    return desktop_->accessibility_granted();
  }
  return false;
}

// Escape is the product's global shortcuts' while a press runs: the X grab, and in a Wayland
// session the desktop's portal under Escape's own application id, given back at the end.
void SystemOs::claim_esc(bool claim) {
  auto shortcuts = shortcuts_;
  if (!shortcuts && app_) shortcuts = app_->component<shell::GlobalShortcuts>();
  if (!shortcuts) return;
  std::expected<void, std::string> r;
  if (claim) {
    // The handler gets its own copy of the sender and no pointer to this object, so it does not
    // depend on the object's lifetime.
    auto sender = sender_;
    r = shortcuts->register_shortcut("Escape", [sender](std::string_view, shell::ShortcutState s) {
      if (s == shell::ShortcutState::pressed) send(sender, Event::Esc{});
    });
  } else {
    r = shortcuts->unregister("Escape");
  }
  if (!r) log()->warn("dictation: Esc claim={} failed: {}", claim, r.error());
}

bool SystemOs::refocus(const FocusTarget& target) { return desktop_->refocus(target); }
SelectedText SystemOs::selected_text() { return desktop_->selected_text(); }
bool SystemOs::select_pasted(std::string_view text) { return desktop_->select_pasted(text); }
std::optional<std::string> SystemOs::before_caret() { return desktop_->before_caret(); }
std::optional<std::string> SystemOs::focused_app_name() { return desktop_->focused_app_name(); }

void SystemOs::part_lost() { emit("dictation-part-lost", nullptr); }

void SystemOs::write_clipboard(const ClipboardContent& content) {
  desktop_->write_clipboard(content);
}
bool SystemOs::copy() { return desktop_->copy(); }
bool SystemOs::undo() { return desktop_->undo(); }
void SystemOs::paste() { desktop_->paste(); }

void SystemOs::set_media_muted(OutputDevice device, bool muted) {
  dc_set_output_muted(device, muted);
}
void SystemOs::set_media_volume(OutputDevice device, float volume) {
  dc_set_output_volume(device, volume);
}
OutputDevice SystemOs::output_device() { return dc_output(); }
int SystemOs::output_muted(OutputDevice device) { return dc_output_muted(device); }
float SystemOs::output_volume(OutputDevice device) { return dc_output_volume(device); }

std::optional<std::int64_t> SystemOs::save_history(const NewDictation& dictation) {
  return history_ ? history_->save(dictation) : std::nullopt;
}

namespace {

// Runs one polish request on the runtime's blocking pool; the result arrives on the receiver.
util::OneShotReceiver<PolishResult> run_polish(shell::App* app, std::string text,
                                               std::uint64_t audio_ms, bool selection,
                                               net::StopFlag stop) {
  auto [tx, rx] = util::make_oneshot<PolishResult>();
  // Without a shell the failure is sent at once, so a waiting caller gets an answer and does not
  // sit out its limit.
  if (!app) {
    tx.send(std::unexpected(PolishFailure::failed));
    return std::move(rx);
  }
  // The shared pointer lets the job be copied although there is one sender. The job uses `app` by
  // plain pointer, so the shell must outlive it.
  auto sender = std::make_shared<util::OneShotSender<PolishResult>>(std::move(tx));
  (void)util::runtime().spawn_blocking(
      [app, text = std::move(text), audio_ms, selection, stop = std::move(stop), sender] {
        sender->send(ai::notes_cleanup::polish(*app, text, audio_ms, selection, stop));
      });
  // rx is a structured binding, which a return statement does not move by itself.
  return std::move(rx);
}

// Waits for the request until `limit` on `clock`; past it the request is stopped.
PolishResult wait_polish(shell::App* app, std::string text, std::uint64_t audio_ms, bool selection,
                         std::chrono::milliseconds limit, util::Clock& clock) {
  // The flag is shared because the job may still be running, and reading it, after this function
  // has returned.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto rx = run_polish(app, std::move(text), audio_ms, selection, stop);
  if (auto result = rx.wait_for(limit, clock)) return std::move(*result);
  // A closed channel without a result means the job went away without answering; that is a
  // failure, not a timeout.
  if (rx.is_closed()) return std::unexpected(PolishFailure::failed);
  // The job is told to stop but not waited for; a result that comes later goes nowhere, since rx
  // is gone by then.
  stop->store(true);
  return std::unexpected(PolishFailure::timed_out);
}

}  // namespace

void SystemOs::use_clock(util::Clock& clock) { clock_ = &clock; }

void SystemOs::warm_polish() {
  if (!app_) return;
  (void)util::runtime().spawn_blocking([app = app_] { ai::notes_cleanup::warm_polish(*app); });
}
PolishResult SystemOs::polish(std::string text, std::uint64_t audio_ms,
                              std::chrono::milliseconds limit) {
  return wait_polish(app_, std::move(text), audio_ms, false, limit, *clock_);
}
util::OneShotReceiver<PolishResult> SystemOs::start_polish(std::string text,
                                                           std::uint64_t audio_ms) {
  // The empty stop flag means that nothing here cuts this request short; the caller decides how
  // long to wait on the receiver.
  return run_polish(app_, std::move(text), audio_ms, false, {});
}
std::vector<std::string> SystemOs::focused_names() {
  return focused_names::read(desktop_->frontmost_pid());
}
PolishResult SystemOs::polish_selection(std::string text, std::uint64_t audio_ms,
                                        std::chrono::milliseconds limit) {
  return wait_polish(app_, std::move(text), audio_ms, true, limit, *clock_);
}
void SystemOs::polish_changes(std::string heard, std::string polished,
                              std::optional<std::int64_t> history_id) {
  if (!app_) return;
  polish_changes::show_card(*app_, ChangesCard{std::move(heard), std::move(polished), history_id},
                            *clock_);
}
void SystemOs::history_polished(std::int64_t history_id, std::string polished) {
  if (history_) history_->polished(history_id, polished);
}
void SystemOs::use_corrections(std::shared_ptr<corrections::Corrections> corrections) {
  corrections_ = std::move(corrections);
}
void SystemOs::watch_corrections(std::string pasted) {
  if (corrections_) corrections_->watch(std::move(pasted));
}

pid_t SystemOs::frontmost_pid() { return desktop_->frontmost_pid(); }
std::optional<std::string> SystemOs::frontmost_app_id() { return desktop_->frontmost_app_id(); }

std::vector<std::string> SystemOs::frontmost_executables() {
  return executable_names(desktop_->frontmost_pid());
}
bool SystemOs::focused_is_secure() { return desktop_->focused_is_secure(); }
FocusTarget SystemOs::focus_target() { return desktop_->focus_target(); }
void SystemOs::play_cue(bool start) { dc_play(start); }

void SystemOs::emit(std::string_view event, const util::Json& payload) {
  if (app_) app_->emit(event, payload);
}

void SystemOs::emit_bar(std::string_view event, const util::Json& payload) {
  if (app_) (void)platform::overlay::send(*app_, "voicebar", event, payload);
}

void SystemOs::show_main() {
  if (!app_) return;
  if (auto main = app_->get_window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
}

bool SystemOs::paste_text(std::string_view text) { return inserter_.paste_text(text); }

// The restore is settled before the due time is read, so the answer describes what is left to do
// after this tick.
std::optional<util::Clock::TimePoint> SystemOs::clipboard_tick(util::Clock::TimePoint now) {
  (void)inserter_.settle_restore(now, false);
  return inserter_.restore_due();
}

SelectionRead SystemOs::selection_or_copy() { return inserter_.selection_or_copy(); }

bool SystemOs::replace_pasted(const std::optional<PastedPlace>& place,
                              std::string_view replacement) {
  return inserter_.replace_pasted(place, replacement);
}

// Restores are the program's own changes and are taken out: if the desktop counts 12 and restores
// made 2 of those, the caller sees 10. Two counts can then be compared without taking a restore
// for a new copy.
std::int64_t SystemOs::clipboard_count() { return desktop_->clipboard_count() - restored_; }

}  // namespace quill::dictation
