#include "util/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "util/log.h"
#include "util/thread.h"

namespace quill::util {

struct TimerHandle::State {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool cancelled = false;
  // Real timers only. Weak, because the timer's pending wait owns this state.
  std::weak_ptr<asio::steady_timer> timer;
};

void TimerHandle::cancel() const {
  if (!state_) return;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    timer = state_->timer.lock();
  }
  state_->cv.notify_all();
  // Timers are not thread-safe: cancel on the timer's own executor.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

bool TimerHandle::cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

namespace {

constexpr auto BLOCKING_IDLE = std::chrono::seconds(10);
constexpr std::size_t STACK = 2 * 1024 * 1024;

void run_guarded(Task& task) {
  try {
    task();
  } catch (...) {
    report_panic(current_exception_text());
    try {
      logger("runtime")->error("runtime: a task panicked, going on");
    } catch (...) {
    }
  }
}

// Threads are added when work arrives and none is idle, up to a limit, and end after a while
// without work: blocking calls (HTTP, disk) may wait on each other, so a fixed small pool could
// deadlock where this one only grows.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads)
      : core_(std::make_shared<Core>(std::max<std::size_t>(1, max_threads))) {}

  bool submit(Task task) {
    auto& c = *core_;
    std::unique_lock lock(c.mutex);
    if (c.stopping) return false;
    c.queue.push_back(std::move(task));
    if (c.idle < c.queue.size() && c.threads.size() < c.max_threads) {
      std::uint64_t id = ++c.next_id;
      auto t = spawn_thread("quill-blk", STACK, [core = core_, id] { work(core, id); });
      if (t) {
        c.threads.emplace(id, std::move(*t));
      } else {
        try {
          logger("runtime")->error("runtime: {}", t.error());
        } catch (...) {
        }
      }
    }
    lock.unlock();
    c.cv.notify_one();
    return true;
  }

  // Drops queued work, then waits for the threads still running a task.
  void shutdown() {
    auto& c = *core_;
    {
      std::lock_guard lock(c.mutex);
      if (c.stopping) return;
      c.stopping = true;
      c.queue.clear();
    }
    c.cv.notify_all();
    std::map<std::uint64_t, Thread> threads;
    {
      std::lock_guard lock(c.mutex);
      threads.swap(c.threads);
    }
    for (auto& [id, t] : threads) t.join();
  }

 private:
  struct Core {
    explicit Core(std::size_t max) : max_threads(max) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> queue;
    std::map<std::uint64_t, Thread> threads;
    std::size_t max_threads;
    std::size_t idle = 0;
    std::uint64_t next_id = 0;
    bool stopping = false;
  };

  static void work(const std::shared_ptr<Core>& core, std::uint64_t id) {
    auto& c = *core;
    std::unique_lock lock(c.mutex);
    while (true) {
      ++c.idle;
      bool got = c.cv.wait_for(lock, BLOCKING_IDLE, [&] { return c.stopping || !c.queue.empty(); });
      --c.idle;
      if (c.stopping) return;  // shutdown() joins us
      if (!got && c.queue.empty()) break;
      auto task = std::move(c.queue.front());
      c.queue.pop_front();
      lock.unlock();
      run_guarded(task);
      task = nullptr;
      lock.lock();
    }
    // Idle for long enough: leave, detaching ourselves so nothing needs to join us later. The
    // core is shared, so it outlives the pool if the pool goes first.
    if (auto it = c.threads.find(id); it != c.threads.end()) {
      it->second.detach();
      c.threads.erase(it);
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<Thread> workers;
  BlockingPool blocking;
  std::mutex mutex;
  std::atomic<bool> shut_down{false};

  explicit Impl(std::size_t max_blocking) : blocking(max_blocking) {}
};

Runtime::Runtime(std::size_t workers, std::size_t max_blocking)
    : impl_(std::make_unique<Impl>(max_blocking)) {
  if (workers == 0) {
    workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  }
  impl_->guard.emplace(asio::make_work_guard(impl_->io));
  for (std::size_t i = 0; i < workers; ++i) {
    auto t = spawn_thread(fmt::format("quill-rt-{}", i), STACK, [this] {
      while (true) {
        try {
          impl_->io.run();
          return;
        } catch (...) {
          // Handlers are guarded; this only catches asio's own surprises.
          report_panic(current_exception_text());
        }
      }
    });
    if (t) {
      impl_->workers.push_back(std::move(*t));
    } else {
      logger("runtime")->error("runtime: {}", t.error());
    }
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(Task task) {
  if (impl_->shut_down.load()) return false;
  asio::post(impl_->io, [task = std::move(task)]() mutable { run_guarded(task); });
  return true;
}

bool Runtime::spawn_blocking(Task task) {
  if (impl_->shut_down.load()) return false;
  return impl_->blocking.submit(std::move(task));
}

void Runtime::note_task_failure() noexcept { report_panic(current_exception_text()); }

TimerHandle Runtime::call_after(std::chrono::nanoseconds delay, Task task, Clock& clock) {
  auto state = std::make_shared<TimerHandle::State>();
  TimerHandle handle(state);
  if (impl_->shut_down.load()) {
    handle.cancel();
    return handle;
  }
  if (&clock == &system_clock()) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->io);
    {
      std::lock_guard lock(state->mutex);
      state->timer = timer;
    }
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(delay));
    timer->async_wait([timer, state, task = std::move(task)](const std::error_code& ec) mutable {
      bool cancelled;
      {
        std::lock_guard lock(state->mutex);
        cancelled = state->cancelled;
      }
      if (!ec && !cancelled) run_guarded(task);
    });
    return handle;
  }
  auto deadline = clock.deadline_after(delay);
  bool started = spawn_blocking([this, state, deadline, &clock, task = std::move(task)]() mutable {
    std::unique_lock lock(state->mutex);
    bool cancelled = clock.wait_until(lock, state->cv, deadline,
                                      [&] { return state->cancelled || impl_->shut_down.load(); });
    lock.unlock();
    if (!cancelled) spawn(std::move(task));
  });
  if (!started) handle.cancel();
  return handle;
}

asio::io_context& Runtime::io_context() { return impl_->io; }

void Runtime::shutdown() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->shut_down.exchange(true)) return;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  impl_->blocking.shutdown();
}

bool Runtime::is_shut_down() const { return impl_->shut_down.load(); }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

Runtime& runtime() {
  // Leaked: worker threads may still run while static objects are destroyed at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace quill::util
