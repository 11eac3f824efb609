/*
 * Exercises the channel, one-shot, watch and notify primitives on one thread and across real
 * threads. Handles are dropped on purpose by moving them into a local that dies at once, which is
 * how closure is triggered. Timed waits run on a FakeClock in one of two ways: a waiter thread is
 * first seen sleeping and then released by an advance or a notification, or auto-advance lets a
 * single thread time out without real delay.
 */
#include "util/channel.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/clock.h"

namespace quill::util {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, KeepsOrderAndClosesWhenLastSenderDrops) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(copy.send(2));
    // Moving hands over the sender count instead of raising it: the count stays at 2 (`tx` and
    // `moved`), and the emptied `copy` releases nothing when it dies.
    Sender<int> moved = std::move(copy);
    EXPECT_TRUE(moved.send(3));
  }
  EXPECT_FALSE(rx.is_closed());  // `tx` still lives
  { auto last = std::move(tx); }
  // Queued messages survive the senders; only then does the channel read as closed.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(ChannelTest, RecvWakesWhenTheLastSenderDropsOnAnotherThread) {
  auto [tx, rx] = make_channel<std::string>();
  // The closure must own the only sender. A copy left in this thread would keep the count above
  // zero and the second recv() would block forever.
  std::thread producer([tx = std::move(tx)]() mutable {
    tx.send("hello");
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv(), "hello");
  EXPECT_EQ(rx.recv(), std::nullopt);
  producer.join();
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGoneOrClosed) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.recv(), 1);  // what was queued before close is still delivered
  EXPECT_EQ(rx.recv(), std::nullopt);

  auto [tx2, rx2] = make_channel<int>();
  { auto dropped = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(ChannelTest, ManyProducersDeliverEverything) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each closure copies `tx`, so five senders exist until the original is dropped below. Without
    // that drop the receive loop would not end.
    producers.emplace_back([p, tx]() {
      for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
    });
  }
  { auto drop = std::move(tx); }
  // Starts below the smallest message, 0 from producer 0. A value such as 2345 maps back to
  // producer 2.
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int p = *v / 1000;
    EXPECT_GT(*v, last[p]);  // per-producer order holds
    last[p] = *v;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
}

TEST(ChannelTest, RecvForTimesOutByTheInjectedClock) {
  FakeClock clock;
  auto [tx, rx] = make_channel<int>();
  // A non-empty start value, so the final nullopt proves that recv_for() returned it.
  std::optional<int> got = 42;
  std::thread waiter([&, &rx = rx] { got = rx.recv_for(30s, clock); });
  // The deadline is taken from the clock before the waiter registers. Advancing earlier could push
  // it to 59s, out of reach of the 30s advanced here.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29s);
  EXPECT_EQ(clock.sleepers(), 1);
  // 29s + 1s lands exactly on the deadline, which already counts as reached.
  clock.advance(1s);
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(rx.is_closed());  // a time-out, not a closure
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ChannelTest, RecvForReturnsAMessageSentWhileWaiting) {
  FakeClock clock;
  auto [tx, rx] = make_channel<int>();
  std::optional<int> got;
  std::thread waiter([&, &rx = rx] { got = rx.recv_for(1h, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Fake time stands still here, so only this send can end the one-hour wait.
  tx.send(7);
  waiter.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(OneShotTest, DeliversOnceAndReportsADroppedSender) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply")); });
  EXPECT_EQ(rx.wait(), "reply");
  t.join();
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  auto [tx2, rx2] = make_oneshot<int>();
  std::thread t2([tx2 = std::move(tx2)]() mutable { auto dropped = std::move(tx2); });
  EXPECT_EQ(rx2.wait(), std::nullopt);
  EXPECT_TRUE(rx2.is_closed());
  t2.join();
}

TEST(OneShotTest, SecondSendAndSendWithoutReceiverFail) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(1));
  // The first send gave up the sender's state, so this one fails without touching the stored 1.
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.wait(), 1);

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx2.send(1));
}

TEST(OneShotTest, WaitForTimesOutThenStillReceives) {
  FakeClock clock;
  clock.set_auto_advance(true);
  auto [tx, rx] = make_oneshot<int>();
  auto before = clock.now();
  EXPECT_EQ(rx.wait_for(5s, clock), std::nullopt);
  EXPECT_EQ(clock.now() - before, 5s);
  EXPECT_FALSE(rx.is_closed());
  tx.send(9);
  // The value is already there, so the wait returns at once and the clock does not move.
  EXPECT_EQ(rx.wait_for(5s, clock), 9);
}

TEST(WatchTest, ReceiverSeesOnlyTheLatestValue) {
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());  // three sends, one change seen

  auto copy = rx;  // a copy starts from what the original saw
  EXPECT_FALSE(copy.has_changed());
  tx.send(4);
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(copy.borrow_and_update(), 4);
  EXPECT_FALSE(copy.has_changed());
  EXPECT_TRUE(rx.has_changed());
}

TEST(WatchTest, ChangedBlocksUntilASendAndEndsWhenTheSenderGoes) {
  auto [tx, rx] = make_watch<std::string>("a");
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send("b");
    auto gone = std::move(tx);
  });
  // Holds even if the sender is already gone, because an unseen version is reported before
  // closure.
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), "b");
  EXPECT_FALSE(rx.changed());  // sender gone, nothing newer
  EXPECT_FALSE(rx.sender_alive());
  EXPECT_EQ(rx.borrow(), "b");  // the last value stays readable
  t.join();
}

TEST(WatchTest, ChangedForDistinguishesTimeoutAndClosure) {
  FakeClock clock;
  clock.set_auto_advance(true);
  auto [tx, rx] = make_watch<int>(1);
  // The initial value counts as seen when the receiver is made, so there is no change to report.
  EXPECT_EQ(rx.changed_for(1s, clock), WaitStatus::timeout);
  tx.send(2);
  EXPECT_EQ(rx.changed_for(1s, clock), WaitStatus::ready);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.changed_for(1s, clock), WaitStatus::closed);
}

TEST(NotifyTest, StoresAtMostOnePermit) {
  FakeClock clock;
  clock.set_auto_advance(true);
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(notify.notified_for(1s, clock));
  EXPECT_FALSE(notify.notified_for(1s, clock));  // the second call did not add a permit
}

TEST(NotifyTest, WakesAWaiterAndNotifyWaitersLeavesNoPermit) {
  Notify notify;
  std::atomic<bool> woke = false;
  FakeClock clock;
  std::thread t([&] {
    EXPECT_TRUE(notify.notified_for(1h, clock));
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  notify.notify_one();
  t.join();
  EXPECT_TRUE(woke);

  std::thread t2([&] { EXPECT_TRUE(notify.notified_for(1h, clock)); });
  // This wait is essential: notify_waiters() stores nothing, so a call before the thread waits
  // would be lost and the join would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  notify.notify_waiters();
  t2.join();
  clock.set_auto_advance(true);
  EXPECT_FALSE(notify.notified_for(1s, clock));
}

}  // namespace
}  // namespace quill::util
