// Named threads with a chosen stack size whose failures never end the process.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pthread.h>
#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace quill::util {

// Called on the failing thread after an exception escaped a thread body, a runtime task or a
// catch_and_log() guard. The failure has already been logged on target
// "larkwell_desktop::panic" as "thread {name} panicked: {what}".
using PanicHook = std::function<void(std::string_view thread_name, std::string_view message)>;

// Installs the process-wide hook and returns the previous one (empty when none), so a new hook
// can chain to the old.
PanicHook set_panic_hook(PanicHook hook);

// Logs the panic line and calls the hook; what every catch boundary does with a failure. Never
// throws, even when the hook does.
void report_panic(std::string_view message);

// The text of the exception being handled (call inside a catch block).
std::string current_exception_text();

// The name given to spawn_thread() for the calling thread; "main" or "unnamed" otherwise.
std::string_view current_thread_name();
// Names the calling thread (also the kernel name, cut to 15 bytes).
void set_current_thread_name(std::string name);

// A joinable thread started by spawn_thread(). Move-only. Destroying a still-joinable Thread
// joins it (like std::jthread) instead of ending the process.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return joinable_; }
  // Waits for the thread; returns false when its body ended by an exception (a panic).
  bool join();
  void detach();
  pthread_t native_handle() const { return handle_; }

  struct Shared;  // shared with the running thread; defined in thread.cpp

 private:
  friend std::expected<Thread, std::string> spawn_thread(std::string, std::size_t,
                                                         std::move_only_function<void()>);
  pthread_t handle_{};
  bool joinable_ = false;
  std::shared_ptr<Shared> shared_;
};

// A body that may own move-only things (a one-shot sender, a receiver).
using ThreadBody = std::move_only_function<void()>;

inline constexpr std::size_t DEFAULT_STACK_SIZE = 2 * 1024 * 1024;

// Starts `fn` on a new thread named `name` with `stack_size` bytes of stack (0: 2 MiB). An
// exception escaping `fn` is reported with report_panic() and ends only that thread.
std::expected<Thread, std::string> spawn_thread(std::string name, std::size_t stack_size,
                                                ThreadBody fn);

// spawn_thread() for a thread nobody joins: it runs on its own until its body returns. The error
// text when no thread could be started.
std::expected<void, std::string> spawn_detached_thread(std::string name, ThreadBody fn,
                                                       std::size_t stack_size = 0);

// A thread whose body returns a value; join() gives nullopt when the body panicked.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(Thread thread, std::shared_ptr<std::optional<T>> slot)
      : thread_(std::move(thread)), slot_(std::move(slot)) {}
  bool joinable() const { return thread_.joinable(); }
  std::optional<T> join() {
    if (!thread_.joinable()) return std::nullopt;
    thread_.join();
    return std::move(*slot_);
  }

 private:
  Thread thread_;
  std::shared_ptr<std::optional<T>> slot_;
};

template <class F>
auto spawn_with_result(std::string name, std::size_t stack_size, F fn)
    -> std::expected<JoinHandle<std::invoke_result_t<F>>, std::string> {
  using T = std::invoke_result_t<F>;
  auto slot = std::make_shared<std::optional<T>>();
  auto thread = spawn_thread(std::move(name), stack_size,
                             [slot, fn = std::move(fn)]() mutable { slot->emplace(fn()); });
  if (!thread) return std::unexpected(thread.error());
  return JoinHandle<T>(std::move(*thread), std::move(slot));
}

namespace detail {
void log_guard_failure(std::string_view context_msg, spdlog::level::level_enum lvl,
                       spdlog::logger* log);
}

// Runs `f`, catching everything. A failure is reported like a panic (panic line with the error
// and the hook), then `context_msg` is logged exactly as given at `lvl` on `log` (default: the
// panic target). Meant for loops that must go on after one failed message. Returns whether `f`
// completed.
template <class F>
bool catch_and_log(std::string_view context_msg, F&& f,
                   spdlog::level::level_enum lvl = spdlog::level::warn,
                   const std::shared_ptr<spdlog::logger>& log = nullptr) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    report_panic(current_exception_text());
    detail::log_guard_failure(context_msg, lvl, log.get());
    return false;
  }
}

}  // namespace quill::util
