/*
 * Runs work on the calling thread under SCHED_BATCH and lets another thread raise it meanwhile.
 * run() lowers the policy, registers the thread in the one process-wide Registration and does the
 * work; the Restore guard then unregisters it and sets the old policy back. The mutex covers
 * handle and state together, so boost() acts only on a thread that is still registered.
 */
#include "platform/run_in_background.h"

#include <atomic>
#include <mutex>

#include <sched.h>

namespace quill::platform::run_in_background {
namespace {

int system_get(pthread_t thread) {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(thread, &policy, &param) != 0) return -1;
  return policy;
}

bool system_set(pthread_t thread, int policy) {
  sched_param param{};  // priority 0: the only one the ordinary policies take
  return pthread_setschedparam(thread, policy, &param) == 0;
}

std::atomic<int (*)(pthread_t)> g_get{system_get};
std::atomic<bool (*)(pthread_t, int)> g_set{system_set};

struct Registration {
  std::mutex mutex;
  pthread_t thread{};
  int state = NONE;
};
Registration& reg() {
  static Registration r;
  return r;
}

}  // namespace

Scheduler system_scheduler() { return {system_get, system_set}; }

Scheduler set_scheduler(Scheduler scheduler) {
  Scheduler old{g_get.load(), g_set.load()};
  g_get = scheduler.get ? scheduler.get : system_get;
  g_set = scheduler.set ? scheduler.set : system_set;
  return old;
}

Restore::Restore(int old_policy) : old_policy_(old_policy) {}

Restore::~Restore() {
  auto& r = reg();
  {
    // Unregistering comes before the policy is set back, so a late boost() can't put SCHED_OTHER
    // over it.
    std::lock_guard lock(r.mutex);
    r.state = NONE;  // a boost ends with the registration: the thread goes back below
  }
  if (old_policy_ >= 0) (void)g_set.load()(pthread_self(), old_policy_);
}

void run(bool boost_now, const std::function<void()>& work) {
  const int old = g_get.load()(pthread_self());
  (void)g_set.load()(pthread_self(), SCHED_BATCH);
  // A policy that couldn't be read counts as SCHED_OTHER.
  Restore guard(old < 0 ? SCHED_OTHER : old);
  {
    auto& r = reg();
    std::lock_guard lock(r.mutex);
    r.thread = pthread_self();
    r.state = REGISTERED;
  }
  // Must follow the registration, without which boost() does nothing.
  if (boost_now) boost();
  work();
}

void boost() {
  auto& r = reg();
  std::lock_guard lock(r.mutex);
  if (r.state != REGISTERED) return;
  if (g_set.load()(r.thread, SCHED_OTHER)) r.state = BOOSTED;
}

int state() {
  auto& r = reg();
  std::lock_guard lock(r.mutex);
  return r.state;
}

}  // namespace quill::platform::run_in_background
