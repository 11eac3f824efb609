// Pointer movement as events on a private X display, the pointer moved with XTest.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "shell/pointer_motion.h"
#include "support/eventually.h"
#include "support/xvfb.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace quill::shell {
namespace {

class Heard {
 public:
  std::function<void(Point)> fn() {
    return [this](Point p) {
      std::lock_guard lock(mutex_);
      points_.push_back(p);
    };
  }
  std::vector<Point> points() {
    std::lock_guard lock(mutex_);
    return points_;
  }
  bool last_is(int x, int y) {
    auto p = points();
    return !p.empty() && p.back().x == x && p.back().y == y;
  }

 private:
  std::mutex mutex_;
  std::vector<Point> points_;
};

class PointerMotionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    name = test::shared_display().display();
    display = XOpenDisplay(name.c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
  }

  std::string name;
  Display* display = nullptr;
};

TEST_F(PointerMotionE2E, AWatchHearsWhereThePointerIsAndWhereItGoes) {
  move(40, 50);
  auto motion = X11PointerMotion::open(name.c_str());
  ASSERT_TRUE(motion);
  Heard heard;
  auto watch = motion->watch(heard.fn());
  // Told where the pointer rests, without any movement.
  EXPECT_TRUE(test::eventually([&] { return heard.last_is(40, 50); }));
  move(300, 200);
  EXPECT_TRUE(test::eventually([&] { return heard.last_is(300, 200); }));
  // A burst of motion ends on its last position.
  for (int x = 301; x <= 340; ++x) move(x, 210);
  EXPECT_TRUE(test::eventually([&] { return heard.last_is(340, 210); }));

  // A dropped watch hears nothing more; a second one starts from where the pointer is.
  watch.reset();
  const auto before = heard.points().size();
  move(500, 400);
  Heard second;
  auto again = motion->watch(second.fn());
  EXPECT_TRUE(test::eventually([&] { return second.last_is(500, 400); }));
  move(510, 410);
  EXPECT_TRUE(test::eventually([&] { return second.last_is(510, 410); }));
  EXPECT_EQ(heard.points().size(), before);
}

}  // namespace
}  // namespace quill::shell
