#include "dictation/bar_window.h"

#include <gtest/gtest.h>

#include <limits>

namespace quill::dictation {
namespace {

shell::Monitor display(shell::Point at, shell::Size size, shell::Point work_at,
                       shell::Size work, double scale) {
  shell::Monitor m;
  m.position = at;
  m.size = size;
  m.work_position = work_at;
  m.work_size = work;
  m.scale_factor = scale;
  return m;
}

TEST(BarPlacement, CentresAboveTheBottomOfTheWorkArea) {
  struct Case {
    shell::Monitor display;
    shell::Size bar;
    shell::Point at;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : {
           // No panel at the bottom: 12 points above the display's edge.
           Case{display({0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0), {460, 52}, {730, 1016}},
           // A 48-pixel panel: halfway between the display's edge and 24 px above the panel.
           Case{display({0, 0}, {1920, 1080}, {0, 0}, {1920, 1032}, 1.0), {460, 52}, {730, 992}},
           // Scale 2 on a second display to the right; the card height.
           Case{display({1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1440}, 2.0), {920, 300},
                {1920 + 820, 1440 - 24 - 300}},
           // Odd widths truncate toward zero; a scale that is not a number gives no margin.
           Case{display({0, 0}, {1001, 800}, {0, 0}, {1001, 800}, nan), {460, 52}, {270, 748}},
       }) {
    auto at = bar_place(c.display, c.bar);
    EXPECT_EQ(at.x, c.at.x);
    EXPECT_EQ(at.y, c.at.y);
  }
}

}  // namespace
}  // namespace quill::dictation
