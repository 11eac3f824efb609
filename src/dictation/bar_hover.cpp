#include "dictation/bar_hover.h"

#include "dictation/bar_window.h"
#include "platform/overlay.h"
#include "util/log.h"

namespace quill::dictation {

using namespace std::chrono_literals;

namespace {

auto log() { return util::logger("dictation"); }

constexpr std::string_view LABEL = "voicebar";

bool pointer_driven(BarState s) {
  return s == BarState::hands_free || s == BarState::ending || s == BarState::recording ||
         s == BarState::idle;
}

bool contains(const shell::Monitor& m, shell::Point p) {
  return p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
         p.y < m.position.y + m.size.height;
}

bool same(shell::Point a, shell::Point b) { return a.x == b.x && a.y == b.y; }
bool same(shell::Size a, shell::Size b) { return a.width == b.width && a.height == b.height; }

}  // namespace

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

bool in_hover_box(const shell::WindowInfo& window, shell::Point pointer,
                  std::pair<double, double> box) {
  const double s = window.scale_factor;
  const double w = box.first * s;
  const double h = box.second * s;
  const double x0 = window.outer_position.x + (window.outer_size.width - w) / 2;
  const double y0 = window.outer_position.y + window.outer_size.height - h;
  return pointer.x >= x0 && pointer.x <= x0 + w && pointer.y >= y0 && pointer.y <= y0 + h;
}

BarHoverWatcher::BarHoverWatcher(shell::App& app, EventSender sender, util::Clock& clock)
    : app_(app), sender_(std::move(sender)), clock_(clock) {}

std::chrono::milliseconds BarHoverWatcher::cycle() {
  auto sleep = [&] {
    return last_state_ == BarState::idle && !last_hover_ ? 100ms : 50ms;
  };
  auto window = app_.get_window(LABEL);
  if (!window) return sleep();
  const BarState state = voice_bar().with_bar([](Bar& b) { return b.shown; });
  const shell::Point pointer = app_.cursor_position();
  const auto now = clock_.now();
  if (state == last_state_ && last_pointer_ && same(*last_pointer_, pointer) && last_pass_ &&
      now - *last_pass_ < 1s)
    return sleep();
  last_pass_ = now;

  // The resting bar follows the pointer to another display.
  if (state == BarState::idle) {
    for (const auto& m : app_.monitors()) {
      if (!contains(m, pointer)) continue;
      std::pair area{m.work_position, m.work_size};
      if (!placed_on_ || !same(placed_on_->first, area.first) ||
          !same(placed_on_->second, area.second)) {
        auto at = bar_place(m, window->info().outer_size);
        (void)window->set_position(at.x, at.y);
        placed_on_ = area;
      }
      break;
    }
  }

  bool hover = false;
  if (auto box = hover_box(state, last_hover_)) hover = in_hover_box(window->info(), pointer, *box);
  if (state == last_state_ && hover == last_hover_) {
    last_pointer_ = pointer;
    return sleep();
  }
  const bool current = voice_bar().with_bar([&](Bar& b) {
    if (b.shown != state) return false;
    (void)platform::overlay::send(app_, LABEL, "voice-bar-hover", hover);
    return true;
  });
  if (!current) {
    last_pointer_ = pointer;
    return sleep();
  }
  const bool tell = hover && pointer_driven(state);
  if (tell && !told_) {
    send(sender_, Event::BarHover{true});
    told_ = true;
  } else if (!tell && told_) {
    send(sender_, Event::BarHover{false});
    told_ = false;
  }
  if (pointer_driven(state)) (void)window->set_click_through(!hover);
  last_state_ = state;
  last_hover_ = hover;
  last_pointer_ = pointer;
  return sleep();
}

void BarHoverWatcher::run() {
  while (true) clock_.sleep_for(cycle());
}

void watch_bar_hover(shell::App& app, EventSender sender) {
  BarHoverWatcher watcher(app, std::move(sender));
  watcher.run();
}

void build_bar_later(shell::App& app, util::Clock& clock) {
  clock.sleep_for(1s);
  if (!app.get_window(LABEL)) {
    auto built = platform::overlay::ensure(app, LABEL, clock);
    if (!built) {
      log()->warn("voice bar: not built: {}", built.error());
      return;
    }
  }
  const bool rest = voice_bar().with_bar(
      [](Bar& b) { return b.show_always && b.shown == BarState::hidden; });
  if (rest) voice_bar().show_bar(BarState::hidden);
}

}  // namespace quill::dictation
