/*
 * Checks a clock whose time moves when the test says so, and ends with one check of the real
 * system clock. The threaded tests share a pattern: start a thread that sleeps or waits on the
 * clock, wait until the clock counts it as a sleeper, then advance the time or notify, and join.
 * That count is the handshake between the two threads.
 */
#include "util/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace quill::util {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  FakeClock clock;
  std::atomic<bool> woke = false;
  auto start = clock.now();
  std::thread sleeper([&] {
    clock.sleep_for(5min);
    woke = true;
  });
  // The thread must be asleep before time moves: a sleep begun after the 4 minutes would end at
  // minute 9, past the last advance, and join() would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4min);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1min);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, 5min);
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClockTest, SeveralSleepersWakeInDeadlineOrder) {
  FakeClock clock;
  std::atomic<int> order = 0;
  int first = 0, second = 0;
  std::thread a([&] {
    clock.sleep_for(2s);
    second = ++order;
  });
  std::thread b([&] {
    clock.sleep_for(1s);
    first = ++order;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(1s);
  // Joining b before the next advance makes sure its ++order is done while a is still asleep, so
  // the numbers 1 and 2 can't swap.
  b.join();
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1s);
  a.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST(FakeClockTest, AutoAdvanceRunsRetryLoopsInstantly) {
  FakeClock clock;
  clock.set_auto_advance(true);
  auto start = clock.now();
  for (int attempt = 0; attempt < 5; ++attempt) clock.sleep_for(10min);
  EXPECT_EQ(clock.now() - start, 50min);
  EXPECT_EQ(clock.elapsed(), 50min);
}

// A thread that went to sleep before auto-advance was turned on wakes then, at its deadline,
// instead of waiting for an advance that never comes.
TEST(FakeClockTest, AutoAdvanceWakesThoseAlreadyAsleep) {
  FakeClock clock;
  std::thread sleeper([&] {
    clock.sleep_for(5s);
    clock.sleep_for(2s);  // auto-advanced
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  clock.set_auto_advance(true);
  sleeper.join();
  // 1s by hand, the 4s left of the first sleep, then 2s for the second: 7s.
  EXPECT_EQ(clock.elapsed(), 7s);
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClockTest, WallTimeFollowsAdvanceAndCanBeSet) {
  FakeClock clock;
  auto wall0 = clock.wall_now();
  EXPECT_EQ(now_ms_since_epoch(clock), 1'700'000'000'000);
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_now() - wall0, 1500ms);
  clock.set_wall(Clock::WallTime(std::chrono::seconds(100)));
  EXPECT_EQ(now_ms_since_epoch(clock), 100'000);
  clock.advance(1s);
  EXPECT_EQ(now_ms_since_epoch(clock), 101'000);
}

TEST(FakeClockTest, TimedWaitEndsOnConditionOrDeadline) {
  FakeClock clock;
  std::mutex m;
  std::condition_variable_any cv;
  bool flag = false;
  // Starts as true, so the false checked below must come from the wait that timed out.
  bool result = true;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    result = clock.wait_for(lock, cv, 10s, [&] { return flag; });
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  waiter.join();
  EXPECT_FALSE(result);

  std::thread waiter2([&] {
    std::unique_lock lock(m);
    result = clock.wait_for(lock, cv, 10s, [&] { return flag; });
  });
  // Time stands still from here on, so a true result can come from the flag and not from the
  // deadline.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  {
    std::lock_guard lock(m);
    flag = true;
  }
  cv.notify_all();
  waiter2.join();
  EXPECT_TRUE(result);
}

TEST(SystemClockTest, DeadlineAfterSaturates) {
  auto& clock = system_clock();
  // Adding hours::max() to the present would overflow, so the deadline stops at the largest time
  // point.
  EXPECT_EQ(clock.deadline_after(std::chrono::hours::max()), Clock::TimePoint::max());
  auto past = clock.deadline_after(-1s);
  EXPECT_LE(past, clock.now());
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  EXPECT_FALSE(clock.wait_for(lock, cv, 0ms, [] { return false; }));
}

}  // namespace
}  // namespace quill::util
