/*
 * Tests two helpers for background work: the serial job thread, and run_in_background, which
 * lowers the scheduling policy around a piece of work and can boost it back. The job tests submit
 * lambdas that refer to locals and then call the barrier, which has to return before those locals
 * die. The Boost tests swap in FakeSched, whose static state stands for the thread policy, and put
 * the old scheduler back afterwards. The last test uses the real scheduler instead.
 */
#include "platform/job_thread.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "platform/run_in_background.h"
#include "util/log.h"

namespace quill::platform {
namespace {

TEST(JobThread, JobsFromTwoThreadsRunOneAtATimeInSendOrder) {
  std::mutex m;
  std::vector<int> sent, ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto submitter = [&](int base) {
    for (int i = 0; i < 50; ++i) {
      std::lock_guard lock(m);  // the send order is the order taken under this lock
      const int id = base + i;
      sent.push_back(id);
      // submit() is called with m held, and the job takes m as well. This works only because
      // submit() queues the job and returns: waiting for the job here would deadlock.
      JobThread::submit([&, id] {
        // fetch_add returns the count before the addition, so anything but 0 means that another
        // job is between this line and the fetch_sub. The yield gives such a job a chance to show
        // up.
        if (running.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        {
          std::lock_guard l2(m);
          ran.push_back(id);
        }
        running.fetch_sub(1);
      });
    }
  };
  std::thread a(submitter, 0), b(submitter, 1000);
  a.join();
  b.join();
  // Joining the submitters only proves that the 100 jobs are queued. The barrier makes sure they
  // have run before the vectors are compared and go out of scope.
  JobThread::barrier();
  std::lock_guard lock(m);
  EXPECT_EQ(ran, sent);
  EXPECT_FALSE(overlapped.load());
}

TEST(JobThread, ABarrierWaitsForEarlierJobsAndOutlivesAFailingOne) {
  util::LogCapture log;
  std::atomic<bool> done{false};
  JobThread::submit([] { throw std::runtime_error("speaker pass broke"); });
  JobThread::submit([&] {
    // A job that takes a while is what the barrier must wait for: the sleep is the job.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
  });
  JobThread::barrier();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(log.contains("jobs: a job failed: speaker pass broke"));
}

// A scheduler that records what was asked and can refuse raises.
struct FakeSched {
  // The state is static because the scheduler is given static functions, which have no object to
  // keep it in. The functions lock m; tests write the fields directly, after joining the threads
  // they started.
  static inline std::mutex m;
  static inline int policy = SCHED_OTHER;
  static inline bool refuse_raise = false;
  static inline std::vector<int> sets;
  static int get(pthread_t) {
    std::lock_guard l(m);
    return policy;
  }
  static bool set(pthread_t, int p) {
    std::lock_guard l(m);
    // Recorded before the refusal below, so a refused attempt counts as well.
    sets.push_back(p);
    // Only the step from SCHED_BATCH to SCHED_OTHER counts as a raise; going to SCHED_BATCH, or
    // back to SCHED_IDLE, succeeds even while raises are refused.
    if (refuse_raise && p == SCHED_OTHER && policy == SCHED_BATCH) return false;
    policy = p;
    return true;
  }
  static int now() {
    std::lock_guard l(m);
    return policy;
  }
};

class Boost : public ::testing::Test {
 protected:
  run_in_background::Scheduler old;
  void SetUp() override {
    // Static fields outlive a test, so each one starts by clearing what the last one left.
    FakeSched::policy = SCHED_OTHER;
    FakeSched::refuse_raise = false;
    FakeSched::sets.clear();
    old = run_in_background::set_scheduler({FakeSched::get, FakeSched::set});
  }
  void TearDown() override { run_in_background::set_scheduler(old); }
};

TEST_F(Boost, BoostWithNothingRegisteredDoesNothing) {
  run_in_background::boost();
  EXPECT_EQ(run_in_background::state(), run_in_background::NONE);
  EXPECT_TRUE(FakeSched::sets.empty());
}

TEST_F(Boost, StatesAcrossARun) {
  struct Case {
    bool boost_now, refuse;
    int policy_inside, state_inside;
  };
  for (Case c : {Case{false, false, SCHED_BATCH, run_in_background::REGISTERED},
                 Case{true, false, SCHED_OTHER, run_in_background::BOOSTED},
                 Case{true, true, SCHED_BATCH, run_in_background::REGISTERED}}) {
    SCOPED_TRACE(testing::Message() << c.boost_now << c.refuse);
    FakeSched::policy = SCHED_OTHER;
    // In the third case the boost is asked for but refused, so the work still runs under
    // SCHED_BATCH and the state stays REGISTERED instead of BOOSTED.
    FakeSched::refuse_raise = c.refuse;
    int policy = -1, st = -1;
    run_in_background::run(c.boost_now, [&] {
      policy = FakeSched::now();
      st = run_in_background::state();
      FakeSched::refuse_raise = false;  // only raises are refused, never the way back
    });
    EXPECT_EQ(policy, c.policy_inside);
    EXPECT_EQ(st, c.state_inside);
    EXPECT_EQ(run_in_background::state(), run_in_background::NONE);
    EXPECT_EQ(FakeSched::now(), SCHED_OTHER);  // the earlier policy is back
  }
}

TEST_F(Boost, ABoostFromAnotherThreadRaisesOnceAndARefusalCanBeRetried) {
  FakeSched::refuse_raise = true;
  run_in_background::run(false, [&] {
    std::thread([] { run_in_background::boost(); }).join();
    EXPECT_EQ(run_in_background::state(), run_in_background::REGISTERED);
    FakeSched::refuse_raise = false;
    std::thread([] { run_in_background::boost(); }).join();
    EXPECT_EQ(run_in_background::state(), run_in_background::BOOSTED);
    // Since refused calls are recorded too, an unchanged size shows that the second boost did not
    // even try to set a policy.
    const auto before = FakeSched::sets.size();
    run_in_background::boost();  // already raised
    EXPECT_EQ(FakeSched::sets.size(), before);
  });
}

TEST_F(Boost, TheEarlierPolicyComesBackWhenTheWorkThrows) {
  // Starting from SCHED_IDLE tells restoring the earlier policy apart from simply setting
  // SCHED_OTHER.
  FakeSched::policy = SCHED_IDLE;
  EXPECT_THROW(run_in_background::run(true, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(FakeSched::now(), SCHED_IDLE);
  EXPECT_EQ(run_in_background::state(), run_in_background::NONE);
}

TEST(BoostOnTheRealScheduler, BatchWhileRunningAndBackAfter) {
  int inside = -1, boosted = -1;
  run_in_background::run(false, [&] {
    // Pid 0 asks for the calling thread's policy. The test expects its thread to start out under
    // SCHED_OTHER.
    inside = sched_getscheduler(0);
    run_in_background::boost();
    boosted = sched_getscheduler(0);
  });
  EXPECT_EQ(inside, SCHED_BATCH);
  EXPECT_EQ(boosted, SCHED_OTHER);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace quill::platform
