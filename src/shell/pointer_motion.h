// Pointer movement from the X server as events. One connection of its own selects XInput2 raw
// motion on the root window only while someone listens, and one thread sleeps in poll() between
// events; each burst of motion costs one pointer query, at most one per MIN_GAP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "shell/shell.h"

namespace quill::shell {

class X11PointerMotion {
 public:
  static constexpr std::chrono::milliseconds MIN_GAP{20};

  // Null when the display can't be opened or has no XInput 2 (`display`: null for $DISPLAY).
  static std::shared_ptr<X11PointerMotion> open(const char* display = nullptr);
  ~X11PointerMotion();
  X11PointerMotion(const X11PointerMotion&) = delete;
  X11PointerMotion& operator=(const X11PointerMotion&) = delete;

  // `moved` runs on the motion thread with the pointer's root position (physical pixels): once
  // soon after the watch starts, then after each burst of movement. Dropping the handle ends it.
  std::unique_ptr<App::PointerWatch> watch(std::function<void(Point)> moved);

  struct Impl;

 private:
  explicit X11PointerMotion(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quill::shell
