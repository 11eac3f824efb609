// Slow work (the dictation voice load) at a low scheduling priority that can be raised while the
// user waits for it: SCHED_BATCH while it runs, SCHED_OTHER once boosted.
#pragma once

#include <functional>

#include <pthread.h>

namespace quill::platform::run_in_background {

// The registration's states.
inline constexpr int REGISTERED = 0;
inline constexpr int BOOSTED = 1;
inline constexpr int NONE = 2;

// Restores the calling thread's scheduling policy of before run() when it goes away (also when
// the work throws), ending a boost first.
class Restore {
 public:
  explicit Restore(int old_policy);
  ~Restore();
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  int old_policy_;
};

// Runs `work` on the calling thread at low priority, registered so that boost() can raise it;
// with `boost_now` raised before the work starts.
void run(bool boost_now, const std::function<void()>& work);

// Raises the registered thread once; nothing when none is registered or it is raised already. A
// refused raise leaves it low, and a later boost() tries again.
void boost();

// The registration's state now (REGISTERED, BOOSTED or NONE).
int state();

// The scheduler calls, replaceable in tests: read a thread's policy (-1 on failure) and set it
// (false when refused).
struct Scheduler {
  int (*get)(pthread_t thread);
  bool (*set)(pthread_t thread, int policy);
};
Scheduler system_scheduler();
// Replaces the scheduler calls; returns the previous ones.
Scheduler set_scheduler(Scheduler scheduler);

}  // namespace quill::platform::run_in_background
