/*
 * Keeps what the voice bar shows, the steady state beneath it and the time a notice stays up.
 * Showing a state updates the bar under mutex_, passes the change to the view, starts a timer
 * thread if the state has a display time, and then calls the listeners. When the timer is due, the
 * bar goes back to its base, unless a later set has raised the generation number meanwhile. The
 * timer list and the closing flag have a lock of their own, and so do the listeners.
 */
#include "dictation/bar.h"

#include <array>
#include <utility>

#include "dictation/dictation_log.h"
#include "util/log.h"

namespace quill::dictation {
namespace {

using std::chrono::milliseconds;

// What a set does to the base: a steady state becomes the base; a notice either hides what was
// underneath or leaves it.
enum class Base { self, hidden, unchanged };

// Without a shown_for no timer is started, and the state stays until another set replaces it.
struct StateInfo {
  std::string_view wire;
  Base base;
  std::optional<milliseconds> shown_for;  // notices
};

// Rows are found by the enumerator's numeric value, so their order must be that of BarState. The
// Base::self rows have no display time, so returning to a base never starts another timer.
constexpr std::array<StateInfo, BAR_STATE_COUNT> STATES{{
    {"hidden", Base::self, std::nullopt},
    {"getting-ready", Base::unchanged, milliseconds(2000)},
    {"holding", Base::self, std::nullopt},
    {"hands-free", Base::self, std::nullopt},
    {"ending", Base::self, std::nullopt},
    {"processing", Base::self, std::nullopt},
    {"pasted", Base::hidden, milliseconds(800)},
    {"recording", Base::self, std::nullopt},
    {"memo", Base::self, std::nullopt},
    {"already-recording", Base::unchanged, milliseconds(2000)},
    {"polish-failed", Base::hidden, milliseconds(2000)},
    {"nothing-to-polish", Base::hidden, milliseconds(2000)},
    {"nothing-selected", Base::hidden, milliseconds(2000)},
    {"already-reads-well", Base::hidden, milliseconds(2000)},
    {"needs-accessibility", Base::hidden, milliseconds(4000)},
    {"switched-apps", Base::hidden, milliseconds(2000)},
    {"cloud-off", Base::hidden, milliseconds(4000)},
    {"polish-off", Base::hidden, milliseconds(4000)},
    {"too-long", Base::hidden, milliseconds(4000)},
    {"polished-undo", Base::hidden, milliseconds(4000)},
    {"undone", Base::hidden, milliseconds(2000)},
    {"no-sound", Base::hidden, milliseconds(2000)},
    {"unpasted", Base::hidden, std::nullopt},  // a held notice: stays until closed or replaced
    {"idle", Base::self, std::nullopt},
    {"remember", Base::unchanged, milliseconds(8000)},
    {"sign-in", Base::unchanged, milliseconds(2000)},
    {"part-lost", Base::hidden, milliseconds(2000)},
    {"voice-unavailable", Base::unchanged, milliseconds(4000)},
    {"keyboard-ask", Base::unchanged, milliseconds(8000)},
    {"copied", Base::hidden, milliseconds(5000)},
    {"copied-terminal", Base::hidden, milliseconds(5000)},
}};

const StateInfo& info(BarState state) { return STATES[static_cast<std::size_t>(state)]; }

}  // namespace

std::atomic<bool> BAR_IN_USE{false};

std::string_view wire_name(BarState state) { return info(state).wire; }

// The match is exact, and an unknown name gives nullopt.
std::optional<BarState> bar_state_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < STATES.size(); ++i)
    if (STATES[i].wire == name) return static_cast<BarState>(i);
  return std::nullopt;
}

// The recording and memo states are steady too, but don't count here.
bool holds_bar(BarState base) {
  return base == BarState::holding || base == BarState::hands_free || base == BarState::ending ||
         base == BarState::processing;
}

// Each set raises the generation, even for the same state, which makes earlier timers stale. With
// holding as base, getting_ready shows for 2000 ms and leaves holding to return to; pasted shows
// for 800 ms and leaves hidden.
Bar::SetResult Bar::set(BarState state) {
  ++generation;
  if (state != BarState::unpasted) unpasted.reset();
  if (state != BarState::voice_unavailable) reason.reset();
  const StateInfo& i = info(state);
  switch (i.base) {
    case Base::self:
      base = state;
      break;
    case Base::hidden:
      base = BarState::hidden;
      break;
    case Base::unchanged:
      break;
  }
  // Only the shown state turns into idle; the base stays hidden, which set_show_bar_always relies
  // on.
  shown = state == BarState::hidden && show_always ? BarState::idle : state;
  return {generation, i.shown_for};
}

VoiceBar::VoiceBar(util::Clock& clock) : clock_(clock) {}

VoiceBar::~VoiceBar() {
  {
    std::lock_guard lock(timers_mutex_);
    closing_ = true;
  }
  timers_cv_.notify_all();
  // Joined without timers_mutex_, which each timer thread needs to finish. The list can't change
  // meanwhile, because start_timer adds nothing once closing_ is set.
  for (auto& t : timers_)
    if (t->thread.joinable()) t->thread.join();
}

void VoiceBar::set_view(std::shared_ptr<BarView> view) {
  std::lock_guard lock(mutex_);
  view_ = std::move(view);
}

void VoiceBar::show_bar(BarState state) {
  std::shared_ptr<BarView> view;
  bool show_always = false;
  {
    std::lock_guard lock(mutex_);
    view = view_;
    show_always = bar_.show_always;
  }
  if (!view || !view->exists()) {
    if (state == BarState::hidden && !show_always) {
      // No window is built just to hide it.
      {
        std::lock_guard lock(mutex_);
        bar_.set(BarState::hidden);
      }
      tell_shown();
      return;
    }
    // A failed build returns before the set, so state, generation and listeners are left
    // untouched.
    auto built = view ? view->build() : std::unexpected(std::string("no voice-bar window"));
    if (!built) {
      log()->warn("voice bar: not built: {}", built.error());
      return;
    }
  }
  BarState previous, now;
  Bar::SetResult result;
  {
    std::lock_guard lock(mutex_);
    previous = bar_.shown;
    result = bar_.set(state);
    now = bar_.shown;
    // Called under mutex_, so the view hears of changes in the order they were made; it must not
    // call back into a method that takes this lock.
    view->shown(previous, now);
  }
  view->arrange(previous, now);
  if (result.display_time) start_timer(result.generation, *result.display_time);
  tell_shown();
}

void VoiceBar::on_shown(std::function<void()> fn) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(fn));
}

void VoiceBar::tell_shown() {
  std::lock_guard lock(listeners_mutex_);
  // Runs under listeners_mutex_, so a listener must not register another or show a state itself.
  for (auto& fn : listeners_) fn();
}

void VoiceBar::return_to_base(BarState base) {
  BAR_IN_USE = holds_bar(base);
  show_bar(base);
}

void VoiceBar::expire(std::uint64_t generation) {
  BarState base;
  {
    std::lock_guard lock(mutex_);
    if (bar_.generation != generation) return;  // a later set replaced the notice
    base = bar_.base;
  }
  return_to_base(base);
}

// The notice's timer keeps running, but finds a newer generation when it is due and does nothing.
void VoiceBar::clear_bar_notice(BarState notice) {
  BarState base;
  {
    std::lock_guard lock(mutex_);
    if (bar_.shown != notice) return;
    base = bar_.base;
  }
  return_to_base(base);
}

void VoiceBar::set_show_bar_always(bool on) {
  bool resting = false;
  std::shared_ptr<BarView> view;
  {
    std::lock_guard lock(mutex_);
    bar_.show_always = on;
    resting = bar_.base == BarState::hidden;
    view = view_;
  }
  // Without a window the builder shows the resting bar once the window exists.
  if (resting && view && view->exists())
    show_bar(BarState::hidden);
  else
    tell_shown();
}

// Setting any state but unpasted drops the text, so no other state may come between this call and
// showing that notice.
void VoiceBar::keep_unpasted(std::string text) {
  std::lock_guard lock(mutex_);
  bar_.unpasted = std::move(text);
}

// Lasts only until a state other than voice_unavailable is set.
void VoiceBar::keep_reason(std::string reason) {
  std::lock_guard lock(mutex_);
  bar_.reason = std::move(reason);
}

std::optional<std::string> VoiceBar::take_unpasted() {
  std::lock_guard lock(mutex_);
  return std::exchange(bar_.unpasted, std::nullopt);
}

// A timer counts as idle when it has ended or is waiting for a later deadline. With a deadline at
// 2000 it is idle at 1500, but busy from 2000 until its thread sets done.
bool VoiceBar::notice_timers_idle() {
  std::lock_guard lock(timers_mutex_);
  const auto now = clock_.now();
  for (const auto& t : timers_)
    if (!t->done && !(t->waiting && t->deadline > now)) return false;
  return true;
}

void VoiceBar::start_timer(std::uint64_t generation, std::chrono::milliseconds after) {
  std::lock_guard lock(timers_mutex_);
  if (closing_) return;
  // Timers that have ended are joined here, so the list stays short.
  std::erase_if(timers_, [](const std::shared_ptr<Timer>& t) {
    if (!t->done) return false;
    // This can't deadlock: done is set in the thread's last locked section, so that thread no
    // longer needs the lock held here.
    t->thread.join();
    return true;
  });
  auto timer = std::make_shared<Timer>();
  timer->deadline = clock_.deadline_after(after);
  // The new thread first waits for the lock held here, so its handle is in the list before it can
  // finish.
  auto thread = util::spawn_thread("bar-notice", 256 * 1024, [this, generation, timer] {
    bool due;
    {
      std::unique_lock wait(timers_mutex_);
      timer->waiting = true;
      clock_.wait_until(wait, timers_cv_, timer->deadline, [this] { return closing_; });
      timer->waiting = false;
      due = !closing_;
    }
    // Runs with timers_mutex_ released, since showing a state may take that lock.
    if (due) util::catch_and_log("voice bar: a notice did not end", [&] { expire(generation); });
    std::lock_guard finished(timers_mutex_);
    timer->done = true;
  });
  if (!thread) {
    log()->warn("voice bar: notice timer not started: {}", thread.error());
    return;
  }
  timer->thread = std::move(*thread);
  timers_.push_back(std::move(timer));
}

VoiceBar& voice_bar() {
  static VoiceBar* bar = new VoiceBar;  // notice timers may still run while the process exits
  return *bar;
}

}  // namespace quill::dictation
