#include "util/clock.h"

#include <algorithm>
#include <set>
#include <thread>

namespace quill::util {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d > d.zero()) std::this_thread::sleep_for(d);
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  TimePoint deadline, const std::function<bool()>& pred) override {
    if (deadline == TimePoint::max()) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, deadline, pred);
  }
};

}  // namespace

void Clock::sleep_until(TimePoint t) {
  auto current = now();
  if (t > current) sleep_for(t - current);
}

Clock& system_clock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

std::int64_t now_ms_since_epoch(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
      .count();
}

// Waiters on caller-owned condition variables can miss a notification sent between their check
// of the time and the start of their wait (the caller's mutex is not ours to take in advance()
// without inverting lock order), so they also re-check at a short real-time interval. That only
// bounds the latency of a test; the fake time itself never moves on its own.
constexpr auto RECHECK = std::chrono::milliseconds(2);

struct FakeClock::Impl {
  mutable std::mutex mutex;
  std::condition_variable cv;  // sleepers, and anyone waiting for sleepers
  mutable std::condition_variable sleepers_cv;
  TimePoint now;
  TimePoint start;
  WallTime wall_base;
  TimePoint wall_base_at;
  bool auto_advance = false;
  // Deadlines of the threads in sleep_for() or a timed wait. One whose deadline has passed is
  // on its way out and no longer counts as sleeping, so a test that advances whenever someone
  // sleeps never advances twice for the same wait, however late that thread gets the CPU.
  std::multiset<TimePoint> deadlines;
  std::multiset<std::condition_variable_any*> waiting;  // caller cvs to poke on advance

  void add_sleeper(TimePoint deadline) {
    deadlines.insert(deadline);
    sleepers_cv.notify_all();
  }
  void remove_sleeper(TimePoint deadline) { deadlines.erase(deadlines.find(deadline)); }
  int sleeping() const {
    return static_cast<int>(std::distance(deadlines.upper_bound(now), deadlines.end()));
  }
};

FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::seconds(1'700'000'000))) {}

FakeClock::FakeClock(WallTime wall) : impl_(std::make_unique<Impl>()) {
  // Far from the epoch so that "now minus an hour" stays meaningful.
  impl_->now = TimePoint(std::chrono::hours(24 * 365));
  impl_->start = impl_->now;
  impl_->wall_base = wall;
  impl_->wall_base_at = impl_->now;
}

FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->now;
}

Clock::WallTime FakeClock::wall_now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->wall_base +
         std::chrono::duration_cast<WallTime::duration>(impl_->now - impl_->wall_base_at);
}

void FakeClock::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(impl_->mutex);
  if (d <= d.zero()) return;
  auto deadline = impl_->now + d;
  if (impl_->auto_advance) {
    lock.unlock();
    advance(d);
    return;
  }
  impl_->add_sleeper(deadline);
  impl_->cv.wait(lock, [&] { return impl_->now >= deadline; });
  impl_->remove_sleeper(deadline);
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           TimePoint deadline, const std::function<bool()>& pred) {
  if (pred()) return true;
  {
    std::unique_lock own(impl_->mutex);
    if (impl_->now >= deadline) return pred();
    if (impl_->auto_advance && deadline != TimePoint::max()) {
      own.unlock();
      advance(deadline - now());
      return pred();
    }
    impl_->add_sleeper(deadline);
    impl_->waiting.insert(&cv);
  }
  bool result = false;
  while (true) {
    if (pred()) {
      result = true;
      break;
    }
    if (now() >= deadline) {
      result = pred();
      break;
    }
    cv.wait_for(lock, RECHECK);
  }
  {
    std::lock_guard own(impl_->mutex);
    impl_->remove_sleeper(deadline);
    impl_->waiting.erase(impl_->waiting.find(&cv));
  }
  return result;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(impl_->mutex);
  if (d > d.zero()) impl_->now += d;
  impl_->cv.notify_all();
  for (auto* cv : impl_->waiting) cv->notify_all();
}

void FakeClock::set_wall(WallTime wall) {
  std::lock_guard lock(impl_->mutex);
  impl_->wall_base = wall;
  impl_->wall_base_at = impl_->now;
}

void FakeClock::set_auto_advance(bool on) {
  std::chrono::nanoseconds catch_up{0};
  {
    std::lock_guard lock(impl_->mutex);
    impl_->auto_advance = on;
    if (on)
      for (auto d : impl_->deadlines)
        if (d != TimePoint::max() && d > impl_->now) catch_up = std::max(catch_up, d - impl_->now);
  }
  if (catch_up > catch_up.zero()) advance(catch_up);
}

bool FakeClock::auto_advance() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->auto_advance;
}

int FakeClock::sleepers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sleeping();
}

bool FakeClock::wait_for_sleepers(int n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->sleepers_cv.wait_for(lock, real_timeout, [&] { return impl_->sleeping() >= n; });
}

std::chrono::nanoseconds FakeClock::elapsed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->now - impl_->start;
}

}  // namespace quill::util
