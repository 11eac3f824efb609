// A page's report of what it draws, and the shape rectangles made from it.
#include "shell/drawn_area.h"

#include <gtest/gtest.h>

namespace quill::shell {
namespace {

TEST(DrawnArea, ReadsBoxesRoundedAndHeldToTheirLimits) {
  struct Case {
    const char* report;
    std::vector<DrawnBox> boxes;
  };
  const Case cases[] = {
      {"[]", {}},
      {"[[212, 40, 36, 8, 4]]", {{212, 40, 36, 8, 4}}},
      {"[[1.4, 2.6, 3, 4, 0.5]]", {{1, 3, 3, 4, 0.5}}},
      // A radius beyond half the shorter side is that half (a pill); none below zero.
      {"[[0, 0, 36, 8, 3.4e38]]", {{0, 0, 36, 8, 4}}},
      {"[[0, 0, 36, 8, -2]]", {{0, 0, 36, 8, 0}}},
      // Empty boxes draw nothing.
      {"[[5, 5, 0, 9, 0], [5, 5, 9, 0, 0]]", {}},
      // The X protocol's coordinates are 16 bits.
      {"[[-100000, 0, 10, 10, 0]]", {{-32768, 0, 10, 10, 0}}},
      {"[[32760, 0, 100, 10, 0]]", {{32760, 0, 7, 10, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto got = read_drawn_area(c.report);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.boxes);
  }
}

TEST(DrawnArea, RefusesWhatIsNotAListOfBoxes) {
  struct Case {
    std::string report;
    std::string error;
  };
  const Case cases[] = {
      {"{\"x\": 1}", "not a list of boxes"},
      {"[[1, 2, 3", "not JSON"},
      {"[[1, 2, 3, 4]]", "box 0: not [x, y, width, height, radius]"},
      {"[[0, 0, 1, 1, 0], 7]", "box 1: not [x, y, width, height, radius]"},
      {"[[1, \"2\", 3, 4, 0]]", "box 0: not a number"},
      {"[[1, 2, 3, 4, null]]", "box 0: not a number"},
      {"[[1, 2, 3, -4, 0]]", "box 0: a negative size"},
      {"[" + std::string(MAX_DRAWN_REPORT, ' ') + "]", "a report of 65538 bytes is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.substr(0, 40));
    auto got = read_drawn_area(c.report);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(DrawnArea, TooManyBoxesReadAsTheOneThatBoundsThemAll) {
  std::string report = "[";
  for (std::size_t i = 0; i <= MAX_DRAWN_BOXES; ++i)
    report += (i ? "," : "") + std::string("[") + std::to_string(10 + i) + ", 5, 2, 3, 1]";
  report += ",[4, 40, 1, 1, 0]]";
  auto got = read_drawn_area(report);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<DrawnBox>{{4, 5, 10 + int(MAX_DRAWN_BOXES) + 2 - 4, 36, 0}}));
}

TEST(DrawnArea, ARoundedBoxLeavesOutItsCornersPixelCentres) {
  // A 36 × 8 pill: the outer rows narrow where the corner circles pass the pixels' centres.
  auto rects = shape_rectangles({{10, 20, 36, 8, 4}}, 460, 52);
  EXPECT_EQ(
      rects,
      (std::vector<ShapeRect>{
          {12, 20, 32, 1}, {11, 21, 34, 1}, {10, 22, 36, 4}, {11, 26, 34, 1}, {12, 27, 32, 1}}));
  // Square corners: one rectangle.
  EXPECT_EQ(shape_rectangles({{10, 20, 36, 8, 0}}, 460, 52),
            (std::vector<ShapeRect>{{10, 20, 36, 8}}));
}

TEST(DrawnArea, BoxesAreCutToTheWindow) {
  // Hanging over the left and bottom edges; one wholly outside; an overlap stays as given.
  auto rects = shape_rectangles(
      {{-5, 45, 20, 20, 0}, {500, 0, 10, 10, 0}, {0, 0, 4, 4, 0}, {2, 2, 4, 4, 0}}, 460, 52);
  EXPECT_EQ(rects, (std::vector<ShapeRect>{{0, 45, 15, 7}, {0, 0, 4, 4}, {2, 2, 4, 4}}));
  EXPECT_TRUE(shape_rectangles({{0, 0, 10, 10, 5}}, 0, 0).empty());
}

}  // namespace
}  // namespace quill::shell
