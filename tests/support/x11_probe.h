// Reads what the window manager and the X server say about top-level windows, over a connection
// of its own: names, window types, states, input hints, input and bounding shapes, frames and
// stacking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quill::test {

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XRect&) const = default;
};
std::string to_string(const XRect& r);

class X11Probe {
 public:
  // Connects to $DISPLAY; none when that fails.
  static std::unique_ptr<X11Probe> connect();
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  // The client windows the window manager manages (_NET_CLIENT_LIST_STACKING, bottom first).
  std::vector<std::uint32_t> stacking();
  // The first client window, top-most first, of process `pid` (0: any) titled `title`; 0: none.
  std::uint32_t find(const std::string& title, pid_t pid = 0);
  // Every top-level window (children of the root, mapped or not) titled `title`, including those
  // the window manager does not manage yet.
  std::vector<std::uint32_t> find_unmanaged(const std::string& title);

  std::uint32_t active_window();
  std::string name(std::uint32_t window);
  // Names of the atoms of an ATOM[] property (_NET_WM_WINDOW_TYPE, _NET_WM_STATE).
  std::vector<std::string> atoms(std::uint32_t window, const std::string& property);
  std::vector<std::uint32_t> cardinals(std::uint32_t window, const std::string& property);
  // WM_HINTS' input field; none when the hint is missing.
  std::optional<bool> accepts_input(std::uint32_t window);
  // The client area in root coordinates.
  std::optional<XRect> client_rect(std::uint32_t window);
  // The client area with the window manager's frame (_NET_FRAME_EXTENTS) around it.
  std::optional<XRect> frame_rect(std::uint32_t window);
  // The rectangles of the window's input shape; none when the server can't say.
  std::optional<std::vector<XRect>> input_shape(std::uint32_t window);
  // The rectangles of the window's bounding shape (the whole window when it has none).
  std::optional<std::vector<XRect>> bounding_shape(std::uint32_t window);
  bool viewable(std::uint32_t window);

 private:
  X11Probe() = default;
  std::optional<std::vector<XRect>> shape_rectangles(std::uint32_t window, std::uint8_t kind);
  struct Conn;
  std::unique_ptr<Conn> c_;
};

}  // namespace quill::test
