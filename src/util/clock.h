// The injectable clock: every wait, time-out, retry delay and "now" goes through it so tests can
// run minutes of behaviour in milliseconds with FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quill::util {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  virtual WallTime wall_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  void sleep_until(TimePoint t);

  // Waits on `cv` (with `lock` held on entry and on return) until `pred` holds or the clock
  // reaches `deadline`; returns the final value of `pred`. Whoever makes `pred` true must notify
  // `cv` after changing the state under the same mutex.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          TimePoint deadline, const std::function<bool()>& pred) = 0;

  template <class Rep, class Period>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                std::chrono::duration<Rep, Period> d, const std::function<bool()>& pred) {
    return wait_until(lock, cv, deadline_after(d), pred);
  }

  // now() + d, saturating instead of overflowing for huge durations.
  template <class Rep, class Period>
  TimePoint deadline_after(std::chrono::duration<Rep, Period> d) const {
    auto start = now();
    if (d <= d.zero()) return start;
    auto room = TimePoint::max() - start;
    if (std::chrono::duration_cast<std::chrono::duration<double>>(d).count() >=
        std::chrono::duration_cast<std::chrono::duration<double>>(room).count())
      return TimePoint::max();
    return start + std::chrono::duration_cast<TimePoint::duration>(d);
  }
};

// The real clock of the process.
Clock& system_clock();

// Milliseconds since the Unix epoch by the clock's wall time.
std::int64_t now_ms_since_epoch(const Clock& clock);

// A clock for tests: time moves only through advance() (or by itself in auto-advance mode).
// Threads in sleep_for()/wait_until() wake when another thread advances past their deadline.
// Wall time moves together with steady time; set_wall() moves it independently.
class FakeClock : public Clock {
 public:
  FakeClock();
  // Wall time 2023-11-14T22:13:20Z unless given.
  explicit FakeClock(WallTime wall);
  ~FakeClock() override;

  TimePoint now() const override;
  WallTime wall_now() const override;
  void sleep_for(std::chrono::nanoseconds d) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  TimePoint deadline, const std::function<bool()>& pred) override;

  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime wall);
  // In auto-advance mode a sleep moves the clock to its own deadline at once, and a timed wait
  // whose condition does not hold moves it to the wait's deadline, so single-threaded retry loops
  // run instantly. Threads already asleep when it is turned on would wait for an advance no one
  // makes any more: the clock moves at once to the latest of their deadlines.
  void set_auto_advance(bool on);
  bool auto_advance() const;

  // Threads currently in sleep_for() or a timed wait.
  int sleepers() const;
  // Blocks (real time, at most `real_timeout`) until at least `n` threads sleep or wait on this
  // clock; returns whether they do. Lets a test advance only once the other side is waiting.
  bool wait_for_sleepers(int n,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;
  // Total time advanced since construction.
  std::chrono::nanoseconds elapsed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quill::util
