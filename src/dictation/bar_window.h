// The voice-bar window: the "voicebar" overlay at the bottom of the screen under the pointer,
// 460 points wide, 52 high (150 for the unpasted card), shown without taking the focus and
// click-through except for the states the user clicks on.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "dictation/bar.h"
#include "shell/shell.h"
#include "util/clock.h"

namespace quill::dictation {

inline constexpr int BAR_WIDTH = 460;
inline constexpr int BAR_HEIGHT = 52;
inline constexpr int BAR_CARD_HEIGHT = 150;

// Whether the window was last given the card height.
extern std::atomic<bool> UNPASTED_SIZE;

// The outer top-left corner for a window of `size` (physical pixels) on `display`: centred in
// the work area, its bottom edge halfway between the display's bottom and a line 24 points
// above the bottom of the work area.
shell::Point bar_place(const shell::Monitor& display, shell::Size size);

// The display the bar goes on: the one under the pointer, else the one the window is on, else
// the primary one; none when there is none.
std::optional<shell::Monitor> bar_display(shell::App& app, const shell::WindowInfo* window);

// The BarView over the overlay service and the shell's window.
class OverlayBarView : public BarView {
 public:
  explicit OverlayBarView(shell::App& app, util::Clock& clock = util::system_clock());
  bool exists() override;
  std::expected<void, std::string> build() override;
  void shown(BarState previous, BarState now) override;
  void arrange(BarState previous, BarState now) override;

 private:
  std::shared_ptr<shell::Window> window();
  shell::App& app_;
  util::Clock& clock_;
  bool resized_ = false;  // the last shown() changed the size
};

// Whether a monitor holds a point (both in the same pixels).
bool monitor_contains(const shell::Monitor& m, shell::Point p);

}  // namespace quill::dictation
