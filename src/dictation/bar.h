// Voice-bar states: the 31 things the voice bar can show, the one process-wide record of what
// it shows (behind the bar lock), and the rule that turns a requested state into what is shown.
// Steady states stay until replaced; notices end by themselves after a fixed time and give way
// to the state underneath (the base).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/thread.h"

namespace quill::dictation {

enum class BarState : std::uint8_t {
  hidden,
  getting_ready,
  holding,
  hands_free,
  ending,
  processing,
  pasted,
  recording,
  memo,
  already_recording,
  polish_failed,
  nothing_to_polish,
  nothing_selected,
  already_reads_well,
  needs_accessibility,
  switched_apps,
  cloud_off,
  polish_off,
  too_long,
  polished_undo,
  undone,
  no_sound,
  unpasted,
  idle,
  remember,
  sign_in,
  part_lost,
  // A press found voice failed or not available; the reason is sent with it
  // (Os::voice_unavailable).
  voice_unavailable,
  // Before the desktop's keyboard dialog: why Quill asks for it (a Wayland window in front).
  keyboard_ask,
  // The text could only go on the clipboard: "Copied: press Ctrl+V" (a terminal: Ctrl+Shift+V).
  copied,
  copied_terminal,
};

inline constexpr std::size_t BAR_STATE_COUNT = 31;

// The state's name on the wire ("hands-free", ...); the "voice-bar" event carries it alone.
std::string_view wire_name(BarState state);
std::optional<BarState> bar_state_from_wire(std::string_view name);

// True while dictation holds the bar; read by call detection and the meeting controller.
extern std::atomic<bool> BAR_IN_USE;

// BAR_IN_USE for a bar that returns to `base` when a notice ends: held only by the states of a
// running dictation.
bool holds_bar(BarState base);

// The one record of the bar. Every read and write happens under the bar lock.
struct Bar {
  std::optional<std::string> unpasted;  // the text of the last failed paste
  std::optional<std::string> reason;    // why voice isn't set up, while "voice-unavailable" shows
  std::uint64_t generation = 0;         // bumped by every set; a notice timer acts only on a match
  bool show_always = false;             // "showBarAlways"
  BarState base = BarState::hidden;     // where a notice returns to
  BarState shown = BarState::hidden;

  struct SetResult {
    std::uint64_t generation = 0;
    std::optional<std::chrono::milliseconds> display_time;  // notices only
  };
  // The set rule: the caller holds the bar lock.
  SetResult set(BarState state);
};

// The voice-bar window as the bar needs it; the window code implements it.
class BarView {
 public:
  virtual ~BarView() = default;
  virtual bool exists() = 0;
  // Builds the window (waiting a bounded time); the error text on failure.
  virtual std::expected<void, std::string> build() = 0;
  // Called under the bar lock right after a set, so the page receives states in set order:
  // resize for the unpasted card and emit "voice-bar" with `now`.
  virtual void shown(BarState previous, BarState now) = 0;
  // Called after the lock is released: hide, or place, set click-through and show.
  virtual void arrange(BarState previous, BarState now) = 0;
};

// The process's voice bar: the record behind its lock, the view, and the notice timers, which
// wait on the injectable clock.
class VoiceBar {
 public:
  explicit VoiceBar(util::Clock& clock = util::system_clock());
  ~VoiceBar();  // wakes and joins the notice timers still waiting
  VoiceBar(const VoiceBar&) = delete;
  VoiceBar& operator=(const VoiceBar&) = delete;

  void set_view(std::shared_ptr<BarView> view);

  // The only way a state reaches the screen: records it (building the window first unless it
  // would only be hidden), shows it and starts the notice timer.
  void show_bar(BarState state);
  // Ends `notice` early when it is still the one shown.
  void clear_bar_notice(BarState notice);
  // Stores "showBarAlways" and redraws the resting bar when nothing else shows.
  void set_show_bar_always(bool on);
  // Keeps the text of a failed paste for the unpasted card and for copying it later.
  void keep_unpasted(std::string text);
  // Takes the kept unpasted text out (leaving none).
  std::optional<std::string> take_unpasted();
  // Keeps why voice isn't set up for the "voice-unavailable" notice that follows (a page that
  // reports ready is sent it again with the state).
  void keep_reason(std::string reason);

  // Runs `fn` with the record under the bar lock.
  template <class F>
  auto with_bar(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(bar_);
  }

  // `fn` runs (on the calling thread) after every show_bar() has done its window work, after a
  // change of "showBarAlways" and after tell_shown(); it must only hand the news on. For the
  // life of the bar.
  void on_shown(std::function<void()> fn);
  // Runs the on_shown listeners: for a page that was sent the shown state again without a
  // show_bar() (it reported ready), as that state clears what the page knew of the pointer.
  void tell_shown();
  // True when no notice timer is due or busy: each has ended or waits for a time still to
  // come (tests advance their clock, then wait for this).
  bool notice_timers_idle();

 private:
  void start_timer(std::uint64_t generation, std::chrono::milliseconds after);
  void expire(std::uint64_t generation);
  void return_to_base(BarState base);

  util::Clock& clock_;
  std::mutex listeners_mutex_;
  std::vector<std::function<void()>> listeners_;
  std::mutex mutex_;  // the bar lock
  Bar bar_;
  std::shared_ptr<BarView> view_;

  std::mutex timers_mutex_;
  std::condition_variable_any timers_cv_;
  bool closing_ = false;
  struct Timer {
    util::Clock::TimePoint deadline;
    bool waiting = false;  // guarded by timers_mutex_
    bool done = false;     // guarded by timers_mutex_
    util::Thread thread;
  };
  std::vector<std::shared_ptr<Timer>> timers_;
};

// The process-wide voice bar.
VoiceBar& voice_bar();

}  // namespace quill::dictation
