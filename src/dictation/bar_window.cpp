/*
 * Puts the voice bar on the screen through the overlay service and tells its page which state to
 * draw. For one state change shown() has to run before arrange(), because it sets the size and
 * leaves in resized_ whether that changed, which arrange() reads to decide if the bar must be
 * placed again. The window is looked up by name on each use; without one, arrange() does nothing.
 */
#include "dictation/bar_window.h"

#include <cmath>

#include "dictation/bar_events.h"
#include "platform/overlay.h"
#include "platform/window_utils.h"

namespace quill::dictation {

std::atomic<bool> UNPASTED_SIZE{false};

shell::Point bar_place(const shell::Monitor& d, shell::Size size) {
  const int x = d.work_position.x + (d.work_size.width - size.width) / 2;
  const int bottom = d.position.y + d.size.height;
  const int work_bottom = d.work_position.y + d.work_size.height;
  const double m = 24.0 * d.scale_factor;
  // Converting a NaN or infinite double to int is undefined, so such a scale gives no margin.
  const int margin = std::isfinite(m) ? static_cast<int>(m) : 0;
  // With a display 1080 high, a 48-pixel panel and scale 1, the gap is (48 + 24) / 2 = 36, so a
  // bar 52 high starts at 1080 - 36 - 52 = 992.
  const int y = bottom - (bottom - work_bottom + margin) / 2 - size.height;
  return {x, y};
}

std::optional<shell::Monitor> bar_display(shell::App& app, const shell::WindowInfo* window) {
  auto monitors = app.monitors();
  if (monitors.empty()) return std::nullopt;
  // X11 reports the pointer in physical pixels already; the primary display's scale is 1 there
  // unless the desktop scales, and the displays are in the same physical space.
  auto pointer = app.cursor_position();
  for (const auto& m : monitors)
    if (monitor_contains(m, pointer)) return m;
  if (window) {
    for (const auto& m : monitors)
      if (monitor_contains(m, window->outer_position)) return m;
  }
  return monitors.front();
}

OverlayBarView::OverlayBarView(shell::App& app, util::Clock& clock) : app_(app), clock_(clock) {}

std::shared_ptr<shell::Window> OverlayBarView::window() { return app_.get_window(BAR_WINDOW); }

bool OverlayBarView::exists() { return window() != nullptr; }

std::expected<void, std::string> OverlayBarView::build() {
  auto built = platform::overlay::ensure(app_, BAR_WINDOW, clock_);
  if (!built) return std::unexpected(built.error());
  return {};
}

void OverlayBarView::shown(BarState, BarState now) {
  const bool card = now == BarState::unpasted;
  // exchange() stores the new value and returns the old one in a single step, so going from card
  // to card is not a resize.
  resized_ = UNPASTED_SIZE.exchange(card) != card;
  auto w = window();
  if (resized_ && w) (void)w->set_size(BAR_WIDTH, card ? BAR_CARD_HEIGHT : BAR_HEIGHT);
  (void)platform::overlay::send(app_, BAR_WINDOW, "voice-bar", std::string(wire_name(now)));
}

void OverlayBarView::arrange(BarState previous, BarState now) {
  auto w = window();
  if (!w) return;
  if (now == BarState::hidden) {
    (void)w->hide();
    return;
  }
  auto info = w->info();
  // A visible bar of unchanged size stays put during a dictation, even if the pointer moves to
  // another display. Coming from hidden or idle to another state, it is placed afresh.
  const bool keep = !resized_ && info.visible &&
                    (now == previous ||
                     (previous != BarState::hidden && previous != BarState::idle));
  if (!keep) {
    // A width of 0 gives nothing to centre, so the position is then left as it is.
    if (auto display = bar_display(app_, &info); display && info.outer_size.width > 0) {
      auto at = bar_place(*display, info.outer_size);
      (void)w->set_position(at.x, at.y);
    }
  }
  switch (now) {
    case BarState::hands_free:
    case BarState::ending:
    case BarState::recording:
    case BarState::idle:
      break;  // the hover watcher decides
    case BarState::memo:
    case BarState::unpasted:
    case BarState::remember:
      (void)w->set_click_through(false);
      break;
    default:
      (void)w->set_click_through(true);
  }
  // Comes last, so the bar already has its place and click mode when it appears.
  platform::window_utils::show_without_focus(app_, w);
}

bool monitor_contains(const shell::Monitor& m, shell::Point p) {
  // The right and bottom edges are outside: x = 1920 belongs to the display that starts there, not
  // to a 1920-wide one at 0.
  return p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
         p.y < m.position.y + m.size.height;
}

}  // namespace quill::dictation
