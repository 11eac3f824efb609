// The voice bar's pointer side: the hover watcher, which makes the bar clickable only while the
// pointer is over its visible controls, tells the worker when the pointer rests on the bar (so a
// click can give the focus back) and keeps the resting bar on the display under the pointer; and
// the builder that makes the bar's window shortly after start.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "dictation/bar.h"
#include "dictation/event.h"
#include "shell/shell.h"
#include "util/clock.h"

namespace quill::dictation {

// The hover box (width, height in logical points) of a shown state; none: never over the bar.
// `over`: the pointer was over the bar at the last look.
std::optional<std::pair<double, double>> hover_box(BarState shown, bool over);
// Whether `pointer` lies in `box` centred at the bottom edge of the window, bounds included.
bool in_hover_box(const shell::WindowInfo& window, shell::Point pointer,
                  std::pair<double, double> box);

class BarHoverWatcher {
 public:
  BarHoverWatcher(shell::App& app, EventSender sender, util::Clock& clock = util::system_clock());
  // One cycle without its sleep; the sleep before the next one.
  std::chrono::milliseconds cycle();
  // Cycles for the rest of the process.
  [[noreturn]] void run();

 private:
  shell::App& app_;
  EventSender sender_;
  util::Clock& clock_;
  BarState last_state_ = BarState::hidden;
  bool last_hover_ = false;
  bool told_ = false;
  std::optional<shell::Point> last_pointer_;
  std::optional<util::Clock::TimePoint> last_pass_;
  std::optional<std::pair<shell::Point, shell::Size>> placed_on_;
};

// The hover watcher's thread body (started once by the setup step).
[[noreturn]] void watch_bar_hover(shell::App& app, EventSender sender);
// The bar builder's thread body (started once after the main window shows): builds "voicebar"
// after a second and shows the resting bar when the user keeps it shown.
void build_bar_later(shell::App& app, util::Clock& clock = util::system_clock());

}  // namespace quill::dictation
