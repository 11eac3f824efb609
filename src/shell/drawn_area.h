// What the page of a transparent window draws, for screens without a compositing manager. There
// the transparent parts of a window can't show what lies below it, so the window is cut to the
// boxes its page draws (its bounding shape, X Shape extension). A script the shell puts into every
// transparent window measures the page's drawn elements whenever the page changes and reports
// their boxes; this module reads the reports and turns the rounded boxes into a shape's
// rectangles.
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

// The page side: posts a report on DRAWN_AREA_CHANNEL whenever what the page draws changes.
std::string_view drawn_area_script();

}  // namespace quill::shell
