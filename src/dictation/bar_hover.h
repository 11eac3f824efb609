// The voice bar's pointer side: the hover watcher, which makes the bar clickable only while the
// pointer is over its visible controls, tells the worker when the pointer rests on the bar (so a
// click can give the focus back) and keeps the resting bar on the display under the pointer; and
// the builder that makes the bar's window shortly after start.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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
  ~BarHoverWatcher();
  BarHoverWatcher(const BarHoverWatcher&) = delete;
  BarHoverWatcher& operator=(const BarHoverWatcher&) = delete;

  // One polling cycle without its sleep (reads the pointer, the window and the displays); the
  // sleep before the next one.
  std::chrono::milliseconds cycle();
  // Runs until stop(). Where the shell reports pointer movement, the thread sleeps until there
  // is news: a change of the shown state (with its window work done), or, while the shown state
  // has a hover box, movement of the pointer. Elsewhere it polls with cycle().
  void run();
  // Ends run() (from any thread).
  void stop();

  struct News;

 private:
  struct Look {
    std::shared_ptr<shell::Window> window;
    shell::WindowInfo info;
    std::optional<std::vector<shell::Monitor>> monitors;  // read when first needed
  };
  std::chrono::milliseconds sleep() const;
  // The cycle's work after its reads: follows the pointer with the resting bar, then decides,
  // emits and tells the hover at `pointer`. `resent`: the page was sent its state since the last
  // look, which clears its hover, so the hover goes out again even when it is unchanged.
  void apply(BarState state, shell::Point pointer, Look& look, bool resent);
  void run_on_events(std::unique_ptr<shell::App::PointerWatch> watch);

  shell::App& app_;
  EventSender sender_;
  util::Clock& clock_;
  std::shared_ptr<News> news_;
  BarState last_state_ = BarState::hidden;
  bool last_hover_ = false;
  bool told_ = false;
  std::optional<shell::Point> last_pointer_;
  std::optional<util::Clock::TimePoint> last_pass_;
  std::optional<std::pair<shell::Point, shell::Size>> placed_on_;
};

// The hover watcher's thread body (started once by the setup step); runs for the rest of the
// process.
void watch_bar_hover(shell::App& app, EventSender sender);
// The bar builder's thread body (started once after the main window shows): builds "voicebar"
// after a second and shows the resting bar when the user keeps it shown.
void build_bar_later(shell::App& app, util::Clock& clock = util::system_clock());

}  // namespace quill::dictation
