/*
 * Works out whether the pointer is over the voice bar's controls and passes the answer to the
 * bar's page, the dictation worker and the window's click-through setting. Looks are started
 * either by polling through cycle() or by news that wakes run_on_events(), and both end in
 * apply(), which compares with the previous look. The watcher's own fields belong to the thread
 * that runs it; other threads reach it only through the mutex-guarded News. A separate routine
 * builds the bar's window after a delay.
 */
#include "dictation/bar_hover.h"

#include <condition_variable>
#include <mutex>

#include "dictation/bar_events.h"
#include "dictation/bar_window.h"
#include "dictation/dictation_log.h"
#include "platform/overlay.h"
#include "util/log.h"

namespace quill::dictation {

using namespace std::chrono_literals;

namespace {

// Narrower than the states with a hover box: while `holding` shows, the page still hears the
// hover, but the worker is not told of it and click-through is left alone.
bool pointer_driven(BarState s) {
  return s == BarState::hands_free || s == BarState::ending || s == BarState::recording ||
         s == BarState::idle;
}

bool same(shell::Point a, shell::Point b) { return a.x == b.x && a.y == b.y; }
bool same(shell::Size a, shell::Size b) { return a.width == b.width && a.height == b.height; }

}  // namespace

// The idle box grows once the pointer is inside, which stops flicker at its edge. With the
// window's bottom at y 1052, the small box starts at 1040 and the large one at 1025, so a pointer
// at 1030 keeps a hover but can't start one.
std::optional<std::pair<double, double>> hover_box(BarState shown, bool over) {
  switch (shown) {
    case BarState::holding:
    case BarState::hands_free:
    case BarState::ending:
    case BarState::recording:
      return std::pair{126.0, 27.0};
    case BarState::idle:
      return over ? std::pair{70.5, 27.0} : std::pair{48.0, 12.0};
    default:
      return std::nullopt;
  }
}

// The box is in logical points, the window and pointer in physical pixels, hence the scaling. At
// scale 1.5, 126 x 27 becomes 189 x 40.5; in a 690 x 78 window at the origin it starts at x 250.5,
// y 37.5.
bool in_hover_box(const shell::WindowInfo& window, shell::Point pointer,
                  std::pair<double, double> box) {
  const double s = window.scale_factor;
  const double w = box.first * s;
  const double h = box.second * s;
  const double x0 = window.outer_position.x + (window.outer_size.width - w) / 2;
  const double y0 = window.outer_position.y + window.outer_size.height - h;
  return pointer.x >= x0 && pointer.x <= x0 + w && pointer.y >= y0 && pointer.y <= y0 + h;
}

// What wakes the event-driven watcher: shared with the bar's and the pointer's listeners, which
// may outlive the watcher.
struct BarHoverWatcher::News {
  std::mutex mutex;
  std::condition_variable cv;
  // The page was sent its state (or "showBarAlways" changed): the first look reads everything.
  bool shown = true;
  // Holds just the newest position, so a burst of movement costs the watcher one look rather than
  // a queue of them.
  std::optional<shell::Point> pointer;
  bool stop = false;

  void tell_shown() {
    {
      std::lock_guard lock(mutex);
      shown = true;
    }
    cv.notify_one();
  }
  void tell_pointer(shell::Point p) {
    {
      std::lock_guard lock(mutex);
      pointer = p;
    }
    cv.notify_one();
  }
};

BarHoverWatcher::BarHoverWatcher(shell::App& app, EventSender sender, util::Clock& clock)
    : app_(app), sender_(std::move(sender)), clock_(clock), news_(std::make_shared<News>()) {}

BarHoverWatcher::~BarHoverWatcher() = default;

std::chrono::milliseconds BarHoverWatcher::sleep() const {
  return last_state_ == BarState::idle && !last_hover_ ? 100ms : 50ms;
}

std::chrono::milliseconds BarHoverWatcher::cycle() {
  auto window = app_.get_window(BAR_WINDOW);
  // Returns before taking the `shown` flag, so that news is still there for the first cycle that
  // finds a window.
  if (!window) return sleep();
  const BarState state = voice_bar().with_bar([](Bar& b) { return b.shown; });
  const shell::Point pointer = app_.cursor_position();
  const auto now = clock_.now();
  bool resent = false;
  {
    std::lock_guard lock(news_->mutex);
    resent = std::exchange(news_->shown, false);
  }
  // An unchanged look is skipped for under a second after the last full pass; at exactly one
  // second it runs again, which picks up a moved window or changed displays.
  if (!resent && state == last_state_ && last_pointer_ && same(*last_pointer_, pointer) &&
      last_pass_ && now - *last_pass_ < 1s)
    return sleep();
  last_pass_ = now;
  Look look{window, window->info(), std::nullopt};
  apply(state, pointer, look, resent);
  return sleep();
}

void BarHoverWatcher::apply(BarState state, shell::Point pointer, Look& look, bool resent) {
  auto& window = look.window;
  // The resting bar follows the pointer to another display.
  if (state == BarState::idle) {
    if (!look.monitors) look.monitors = app_.monitors();
    for (const auto& m : *look.monitors) {
      if (!monitor_contains(m, pointer)) continue;
      std::pair area{m.work_position, m.work_size};
      if (!placed_on_ || !same(placed_on_->first, area.first) ||
          !same(placed_on_->second, area.second)) {
        auto at = bar_place(m, look.info.outer_size);
        // The window was measured before the move, so the position is corrected here for the box
        // test below. Remembering the work area keeps each pointer move on the same display from
        // placing the bar again.
        if (window->set_position(at.x, at.y)) look.info.outer_position = at;
        placed_on_ = area;
      }
      break;
    }
  }

  bool hover = false;
  if (auto box = hover_box(state, last_hover_)) hover = in_hover_box(look.info, pointer, *box);
  const bool changed = state != last_state_ || hover != last_hover_;
  if (!changed && !resent) {
    last_pointer_ = pointer;
    return;
  }
  // Checking and sending under the bar lock keeps this hover from following a newer state to the
  // page, as states are sent under that lock too. If the state has been replaced, the remembered
  // state and hover stay untouched for the next look.
  const bool current = voice_bar().with_bar([&](Bar& b) {
    if (b.shown != state) return false;
    (void)platform::overlay::send(app_, BAR_WINDOW, "voice-bar-hover", hover);
    return true;
  });
  if (!current) {
    last_pointer_ = pointer;
    return;
  }
  const bool tell = hover && pointer_driven(state);
  // `told_` limits the worker to changes: going from hands_free to ending under a resting pointer
  // sends nothing, while going on to holding sends false.
  if (tell && !told_) {
    send(sender_, Event::BarHover{true});
    told_ = true;
  } else if (!tell && told_) {
    send(sender_, Event::BarHover{false});
    told_ = false;
  }
  if (changed && pointer_driven(state)) (void)window->set_click_through(!hover);
  last_state_ = state;
  last_hover_ = hover;
  last_pointer_ = pointer;
}

void BarHoverWatcher::run() {
  auto news = news_;
  // The bar keeps this listener for its whole life, so it captures the shared News and not the
  // watcher, which may be gone by then.
  voice_bar().on_shown([news] { news->tell_shown(); });
  auto probe = app_.watch_pointer([news](shell::Point p) { news->tell_pointer(p); });
  if (probe) {
    run_on_events(std::move(probe));
    return;
  }
  // The shell can't report movement: look again and again.
  for (;;) {
    {
      std::lock_guard lock(news->mutex);
      if (news->stop) return;
    }
    // Nothing waits on the condition variable here, so a stop or a new state is noticed only after
    // this sleep.
    clock_.sleep_for(cycle());
  }
}

void BarHoverWatcher::run_on_events(std::unique_ptr<shell::App::PointerWatch> watch) {
  auto news = news_;
  std::optional<Look> look;
  std::optional<shell::Point> heard;  // the last position the pointer watch reported
  for (;;) {
    bool shown = false;
    std::optional<shell::Point> moved;
    {
      std::unique_lock lock(news->mutex);
      // `shown` starts out true, so the first pass doesn't wait.
      news->cv.wait(lock, [&] { return news->stop || news->shown || news->pointer; });
      if (news->stop) return;
      shown = std::exchange(news->shown, false);
      moved = std::exchange(news->pointer, std::nullopt);
    }
    if (moved) heard = moved;
    const BarState state = voice_bar().with_bar([](Bar& b) { return b.shown; });
    // The pointer matters only while the shown state has a box; otherwise nothing listens to
    // it, so a hidden bar costs nothing when the pointer moves.
    const bool boxed = hover_box(state, true).has_value();
    if (boxed && !watch) {
      watch = app_.watch_pointer([news](shell::Point p) { news->tell_pointer(p); });
    } else if (!boxed && watch) {
      watch.reset();
      // Without a watch this position goes stale; dropping it makes the next state with a box ask
      // for the cursor afresh.
      heard.reset();
    }
    // Movement alone reuses the window's measurements and display list; news of a shown state
    // reads them again.
    if (shown || !look) {
      auto window = app_.get_window(BAR_WINDOW);
      if (!window) {
        look.reset();
        continue;
      }
      look = Look{window, window->info(), std::nullopt};
    }
    shell::Point pointer{};
    if (heard)
      pointer = *heard;
    else if (boxed)
      pointer = app_.cursor_position();
    else if (last_pointer_)
      pointer = *last_pointer_;
    apply(state, pointer, *look, shown);
  }
}

void BarHoverWatcher::stop() {
  {
    // Setting the flag under the mutex means the watcher can't miss it between testing its
    // condition and going to sleep.
    std::lock_guard lock(news_->mutex);
    news_->stop = true;
  }
  news_->cv.notify_one();
}

void watch_bar_hover(shell::App& app, EventSender sender) {
  BarHoverWatcher watcher(app, std::move(sender));
  watcher.run();
}

void build_bar_later(shell::App& app, util::Clock& clock) {
  clock.sleep_for(1s);
  if (!app.get_window(BAR_WINDOW)) {
    auto built = platform::overlay::ensure(app, BAR_WINDOW, clock);
    if (!built) {
      log()->warn("voice bar: not built: {}", built.error());
      return;
    }
  }
  const bool rest =
      voice_bar().with_bar([](Bar& b) { return b.show_always && b.shown == BarState::hidden; });
  // Called after with_bar() has returned, because show_bar() takes the same non-recursive lock.
  // With `show_always` set, asking for hidden brings up the resting bar.
  if (rest) voice_bar().show_bar(BarState::hidden);
}

}  // namespace quill::dictation
