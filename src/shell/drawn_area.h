// What the page of a transparent window draws, for screens without a compositing manager. There
// the transparent parts of a window can't show what lies below it, so a transparent window
// without a frame (an overlay) is cut to the boxes its page draws (its bounding shape, X Shape
// extension); a framed window just keeps an ordinary background. A script the shell puts into
// such an overlay measures the page's drawn elements whenever the page changes and reports their
// boxes, but only while the window is cut; this module reads the reports and turns the rounded
// boxes into a shape's rectangles.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quill::shell {

// A box the page draws, in the page's pixels (the window's logical pixels), and the radius of its
// rounded corners.
struct DrawnBox {
  int x = 0, y = 0, width = 0, height = 0;
  double radius = 0;
  bool operator==(const DrawnBox&) const = default;
};

struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// The name of the page's message channel for its reports.
inline constexpr std::string_view DRAWN_AREA_CHANNEL = "quillDrawn";
// A report longer than this is refused; more boxes than MAX_DRAWN_BOXES read as the one box
// that bounds them all.
inline constexpr std::size_t MAX_DRAWN_REPORT = 64 * 1024;
inline constexpr std::size_t MAX_DRAWN_BOXES = 256;

// Reads a report: a JSON array of [x, y, width, height, radius] arrays. Coordinates are held to
// the X protocol's 16-bit range, a radius to half the box's shorter side. Errors say what is
// wrong.
std::expected<std::vector<DrawnBox>, std::string> read_drawn_area(std::string_view report);

// The rectangles that together cover `boxes` inside a `width` × `height` window: a rounded corner
// leaves out the pixels whose centres lie outside its circle. A box's rows with the same span
// come as one rectangle; boxes may overlap.
std::vector<ShapeRect> shape_rectangles(const std::vector<DrawnBox>& boxes, int width, int height);

// Whether a window is cut to what its page draws on a screen without compositing: a transparent
// window without a frame. A framed window's page paints its own background anyway.
constexpr bool cut_to_drawn_area(bool transparent, bool decorations) {
  return transparent && !decorations;
}

// The page side: while on, posts a report on DRAWN_AREA_CHANNEL whenever what the page draws
// changes, measured at most once per frame and not while the page is hidden; while off (as it
// starts) it does nothing at all.
std::string drawn_area_script();
// A script that switches a loaded page's reporter on or off (run in the reporter's world).
std::string drawn_area_switch(bool active);
// The script world the reporter runs in, apart from the page's own scripts.
inline constexpr std::string_view DRAWN_AREA_WORLD = "quill-drawn-area";

}  // namespace quill::shell
