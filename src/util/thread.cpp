/*
 * Starts named pthreads with a chosen stack size and keeps an exception in one from ending the
 * process. thread_main catches what the thread's function throws, notes it for join() and passes
 * its text to report_panic, which logs it and calls the process-wide panic hook. A Thread owns its
 * pthread until it is joined or detached, and the destructor does one of the two. The name, the
 * function and the panic flag sit in a Shared block that the Thread and the running thread both
 * hold, so either may go first.
 */
#include "util/thread.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "util/log.h"

namespace quill::util {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  // Allocated and never freed, so a thread that fails while statics are being destroyed still
  // finds the slot.
  static PanicHook* hook = new PanicHook();
  return *hook;
}

thread_local std::string t_thread_name;

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(hook_slot(), std::move(hook));
}

// Rethrows the exception being handled to find its type, so it tells something only when called
// from a catch block.
std::string current_exception_text() {
  auto ex = std::current_exception();
  if (!ex) return "unknown failure";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown failure";
  } catch (...) {
    return "unknown exception";
  }
}

// The view may point into this thread's own name, so it holds only until the thread renames itself
// or ends.
std::string_view current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  // On Linux the main thread's id equals the process id.
  return getpid() == gettid() ? "main" : "unnamed";
}

void set_current_thread_name(std::string name) {
  if (!name.empty()) {
    // The kernel keeps at most 15 bytes; don't cut a UTF-8 sequence in half.
    std::size_t cut = std::min<std::size_t>(name.size(), 15);
    // While the first byte left out is a continuation byte (10xxxxxx), the cut moves back. With a
    // two-byte letter at bytes 14 and 15, name[15] is one, so the cut goes from 15 to 14 and the
    // letter is dropped whole.
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
    std::string short_name = name.substr(0, cut);
    pthread_setname_np(pthread_self(), short_name.c_str());
  }
  // The full name is kept here even when the kernel's copy was cut. An empty name only clears this
  // one, and current_thread_name() falls back to "main" or "unnamed".
  t_thread_name = std::move(name);
}

void report_panic(std::string_view message) {
  auto name = current_thread_name();
  // A failure to log is swallowed so that the hook still runs.
  try {
    logger("larkwell_desktop::panic")->error("thread {} panicked: {}", name, message);
  } catch (...) {
  }
  // The hook is copied under the lock and called without it, so a hook that itself calls
  // set_panic_hook doesn't deadlock.
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (!hook) return;
  try {
    hook(name, message);
  } catch (...) {
    // A failing hook must not turn one failed thread into a dead process.
  }
}

namespace detail {
void log_guard_failure(std::string_view context_msg, spdlog::level::level_enum lvl,
                       spdlog::logger* log) {
  try {
    if (log) {
      log->log(lvl, "{}", context_msg);
    } else {
      logger("larkwell_desktop::panic")->log(lvl, "{}", context_msg);
    }
  } catch (...) {
  }
}
}  // namespace detail

struct Thread::Shared {
  std::string name;
  ThreadBody fn;
  bool panicked = false;  // written by the thread before it ends; read after join
};

namespace {
void* thread_main(void* arg) {
  // The thread holds its own reference so the Thread object may be moved or detached freely.
  auto* holder = static_cast<std::shared_ptr<Thread::Shared>*>(arg);
  std::shared_ptr<Thread::Shared> shared = std::move(*holder);
  delete holder;
  set_current_thread_name(shared->name);
  try {
    // Moved into a local so that the function and its captures are destroyed on this thread as the
    // try block ends, not with the last reference to Shared.
    auto fn = std::move(shared->fn);
    fn();
  } catch (...) {
    shared->panicked = true;
    report_panic(current_exception_text());
  }
  return nullptr;
}
}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(other.joinable_), shared_(std::move(other.shared_)) {
  // The handle was copied, so this flag alone decides which object still owns the thread.
  other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far, since overwriting its handle would leave it neither joined
    // nor detached; the assignment can therefore block.
    if (joinable_) join();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    shared_ = std::move(other.shared_);
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (!joinable_) return;
  // Joining oneself would deadlock; a thread that drops its own handle just runs on.
  if (pthread_equal(handle_, pthread_self())) {
    detach();
  } else {
    join();
  }
}

// True only if the thread was waited for and its function didn't throw. False also covers a Thread
// with nothing to join and a thread that joins itself, which is detached instead.
bool Thread::join() {
  if (!joinable_) return false;
  if (pthread_equal(handle_, pthread_self())) {
    detach();
    return false;
  }
  pthread_join(handle_, nullptr);
  joinable_ = false;
  bool ok = !(shared_ && shared_->panicked);
  shared_.reset();
  return ok;
}

void Thread::detach() {
  if (!joinable_) return;
  pthread_detach(handle_);
  joinable_ = false;
  shared_.reset();
}

std::expected<Thread, std::string> spawn_thread(std::string name, std::size_t stack_size,
                                                ThreadBody fn) {
  if (stack_size == 0) stack_size = DEFAULT_STACK_SIZE;
  if (stack_size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;
  // The stack size must be a whole number of pages.
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up: with pages of 4096 bytes, 20000 gives 24095 / 4096 = 5 pages, or 20480.
  stack_size = (stack_size + page - 1) / page * page;

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(fmt::format("could not start thread {}: {}", name, strerror(rc)));
  if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(fmt::format("could not start thread {}: stack size {}: {}", name,
                                       stack_size, strerror(rc)));
  }

  auto shared = std::make_shared<Thread::Shared>();
  shared->name = name;
  shared->fn = std::move(fn);
  // pthread_create passes on a single void pointer, so the new thread's reference travels in a
  // heap holder. thread_main frees it; if no thread was created, the error path below does.
  auto* holder = new std::shared_ptr<Thread::Shared>(shared);

  Thread t;
  int rc = pthread_create(&t.handle_, &attr, &thread_main, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    return std::unexpected(fmt::format("could not start thread {}: {}", name, strerror(rc)));
  }
  // Set only once the thread exists, so that on the error return above the destructor doesn't
  // touch a handle that was never filled in.
  t.joinable_ = true;
  t.shared_ = std::move(shared);
  return t;
}

std::expected<void, std::string> spawn_detached_thread(std::string name, ThreadBody fn,
                                                       std::size_t stack_size) {
  auto thread = spawn_thread(std::move(name), stack_size, std::move(fn));
  if (!thread) return std::unexpected(std::move(thread.error()));
  // Without this the Thread's destructor would wait here for the new thread to end. The running
  // thread keeps its own reference to Shared.
  thread->detach();
  return {};
}

}  // namespace quill::util
