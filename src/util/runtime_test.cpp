/*
 * Checks the runtime's worker tasks, blocking jobs, timers and shutdown by their visible effects:
 * values sent back over channels, futures, kernel thread names and a count of reported panics. The
 * fixture puts a counting panic hook in place for each test that uses it and restores the old one
 * afterwards. Receives that are expected to succeed are capped at ten seconds, so a task that
 * never runs makes the test fail rather than hang.
 */
#include "util/runtime.h"

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <pthread.h>

#include "util/channel.h"
#include "util/clock.h"
#include "util/thread.h"

namespace quill::util {
namespace {

using namespace std::chrono_literals;

std::string kernel_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook runs on whichever thread reports a failure, hence the atomic counter. The hook slot
    // is process-wide, so the previous one is kept for TearDown.
    previous_ = set_panic_hook([this](std::string_view, std::string_view) { ++panics_; });
  }
  void TearDown() override { set_panic_hook(std::move(previous_)); }

  std::atomic<int> panics_ = 0;
  PanicHook previous_;
};

TEST_F(RuntimeTest, TasksRunOnNamedWorkersAndSurviveAFailingTask) {
  Runtime rt(2);
  EXPECT_EQ(rt.worker_count(), 2u);
  auto [tx, rx] = make_channel<std::string>();
  rt.spawn([] { throw std::runtime_error("task failed"); });
  for (int i = 0; i < 4; ++i) rt.spawn([tx] { tx.send(kernel_thread_name()); });
  for (int i = 0; i < 4; ++i) {
    auto name = rx.recv_for(10s);
    ASSERT_TRUE(name.has_value());
    EXPECT_TRUE(name->starts_with("quill-rt-")) << *name;
  }
  // The count is read only after shutdown: with two workers, the four names can arrive while the
  // failing task is still being reported.
  rt.shutdown();
  EXPECT_EQ(panics_, 1);
}

TEST_F(RuntimeTest, RunBlockingGivesTheResultOrTheFailure) {
  Runtime rt(1);
  auto name = rt.run_blocking([] { return kernel_thread_name(); });
  EXPECT_EQ(name.get(), "quill-blk");

  auto failed = rt.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  // A failure handed over through the future is expected to reach the panic hook too.
  EXPECT_EQ(panics_, 1);
}

TEST_F(RuntimeTest, BlockingWorkThatWaitsOnOtherBlockingWorkDoesNotDeadlock) {
  Runtime rt(1, 8);
  // The outer job holds its thread while it waits for the two inner ones, so three jobs are in
  // flight at once, and the waiter can only return 3 once the sender has run.
  auto outer = rt.run_blocking([&rt] {
    // Both inner jobs need their own thread at the same time.
    auto [tx, rx] = make_oneshot<int>();
    auto waiter =
        rt.run_blocking([rx = std::move(rx)]() mutable { return rx.wait().value_or(-1); });
    auto sender = rt.run_blocking([tx = std::move(tx)]() mutable { tx.send(3); });
    sender.get();
    return waiter.get();
  });
  EXPECT_EQ(outer.get(), 3);
}

TEST_F(RuntimeTest, CallAfterFiresByTheInjectedClockAndCanBeCancelled) {
  Runtime rt(1);
  FakeClock clock;
  auto [tx, rx] = make_channel<int>();
  auto fired = rt.call_after(
      10min, [tx] { tx.send(1); }, clock);
  auto cancelled = rt.call_after(
      10min, [tx] { tx.send(2); }, clock);
  // Both timers must be asleep on the fake clock first, so that the cancel and the advances below
  // act on timers that are already waiting.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  cancelled.cancel();
  EXPECT_TRUE(cancelled.cancelled());
  clock.advance(9min);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  clock.advance(1min);
  EXPECT_EQ(rx.recv_for(10s), 1);
  rt.shutdown();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(RuntimeTest, RealTimerFiresAndCancelledOneDoesNot) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<int>();
  auto cancelled = rt.call_after(1h, [tx] { tx.send(2); });
  cancelled.cancel();
  // The handle is dropped at once and the timer must still fire: dropping it is not a cancel.
  rt.call_after(1ms, [tx] { tx.send(1); });
  EXPECT_EQ(rx.recv_for(10s), 1);
  rt.shutdown();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(RuntimeTest, NothingRunsAfterShutdown) {
  Runtime rt(1);
  rt.shutdown();
  rt.shutdown();
  EXPECT_TRUE(rt.is_shut_down());
  EXPECT_FALSE(rt.spawn([] {}));
  EXPECT_FALSE(rt.spawn_blocking([] {}));
  // run_blocking returns a future, not a bool, so its refusal shows up as the exception from
  // get().
  auto f = rt.run_blocking([] { return 1; });
  EXPECT_THROW(f.get(), std::runtime_error);
}

TEST(GlobalRuntimeTest, IsCreatedOnceAndRuns) {
  auto& a = runtime();
  EXPECT_EQ(&a, &runtime());
  EXPECT_EQ(a.run_blocking([] { return 2; }).get(), 2);
}

}  // namespace
}  // namespace quill::util
