// The shared asynchronous runtime: one asio io_context run by a few worker threads for short
// tasks and timers, plus an elastic pool of threads for blocking work (HTTP calls, file work).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "util/clock.h"

namespace asio {
class io_context;
}

namespace quill::util {

// Cancels a timer started with Runtime::call_after(); cancelling after it fired does nothing.
class TimerHandle {
 public:
  TimerHandle() = default;
  void cancel() const;
  bool cancelled() const;

  struct State;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Work for the runtime; may own move-only things.
using Task = std::move_only_function<void()>;

class Runtime {
 public:
  // `workers` task threads ("quill-rt-N"; 0: between 2 and 4 by the machine) and at most
  // `max_blocking` blocking threads ("quill-blk"), started when needed and ended after 10 s idle.
  explicit Runtime(std::size_t workers = 0, std::size_t max_blocking = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a short task on a worker. An exception is reported as a panic and logged; the worker
  // goes on. False after shutdown().
  bool spawn(Task task);

  // Runs `task` on the blocking pool. False after shutdown().
  bool spawn_blocking(Task task);

  // Runs `fn` on the blocking pool and gives its result; an exception thrown by `fn` is reported
  // and then stored in the future. After shutdown() the future holds a std::runtime_error.
  template <class F>
  auto run_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool started = spawn_blocking([promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        note_task_failure();
        promise->set_exception(std::current_exception());
      }
    });
    if (!started)
      promise->set_exception(
          std::make_exception_ptr(std::runtime_error("the runtime is shut down")));
    return future;
  }

  // Runs `task` on a worker once `delay` has passed by `clock` (real timers for the system
  // clock; a waiting blocking thread for any other clock).
  TimerHandle call_after(std::chrono::nanoseconds delay, Task task, Clock& clock = system_clock());

  asio::io_context& io_context();

  // Stops the timers and workers and waits for running tasks; queued blocking work that has not
  // started is dropped. Idempotent.
  void shutdown();
  bool is_shut_down() const;

  std::size_t worker_count() const;

 private:
  static void note_task_failure() noexcept;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, created on first use; it lives until the process ends unless
// shutdown() is called on it.
Runtime& runtime();

}  // namespace quill::util
