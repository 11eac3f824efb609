/*
 * Turns SIGTERM and SIGINT into bytes on a pipe, which a detached thread reads first to start an
 * orderly quit and then to force the end of the process. end_on_termination_signals stores ask and
 * grace under g_mutex and, on its first call, sets up the pipe, the watching thread and the
 * handlers in that order, so a handler finds the pipe open. on_signal writes the signal's number;
 * watch reads it through next_signal, calls ask, and waits on the same pipe for a second signal or
 * the time-out.
 */
#include "shell/signal_exit.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "util/log.h"
#include "util/thread.h"

namespace quill::shell {
namespace {

int g_pipe[2] = {-1, -1};
// Set once exit() runs: the loggers may be on their way out, so the last words are left unsaid.
std::atomic<bool> g_exiting{false};

std::mutex g_mutex;
std::function<void(int)> g_ask;
std::chrono::milliseconds g_grace{SIGNAL_EXIT_GRACE};

void on_signal(int signal) {
  // The handler can interrupt code between a failed call and its look at errno, so errno must come
  // out as it went in.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a signal that the watcher will act on.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

const char* name_of(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The next signal's number, or 0 when `timeout` passed first (a negative one waits for good).
int next_signal(int timeout_ms) {
  for (;;) {
    pollfd p{g_pipe[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    unsigned char byte = 0;
    const ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

void watch() {
  for (;;) {
    const int signal = next_signal(-1);
    if (signal == 0) continue;
    std::function<void(int)> ask;
    std::chrono::milliseconds grace{};
    {
      // Copied out so that ask runs with g_mutex released.
      std::lock_guard lock(g_mutex);
      ask = g_ask;
      grace = g_grace;
    }
    if (!g_exiting.load()) {
      util::logger("shell")->info("exit: {} received; quitting", name_of(signal));
      util::flush_logs();
    }
    if (ask) util::catch_and_log("exit: asking to quit failed", [&] { ask(signal); });
    // ask has run on this thread, so the wait starts at its return. The exit code below is the
    // first signal's: SIGTERM followed by SIGINT ends with 128 + 15 = 143.
    const int again = next_signal(static_cast<int>(grace.count()));
    if (!g_exiting.load()) {
      if (again != 0)
        util::logger("shell")->warn("exit: {} again before the exit was done; ending now",
                                    name_of(again));
      else
        util::logger("shell")->warn("exit: not done {} ms after {}; ending now", grace.count(),
                                    name_of(signal));
      util::flush_logs();
    }
    ::_exit(forced_exit_code(signal));
  }
}

}  // namespace

bool end_on_termination_signals(std::function<void(int signal)> ask,
                                std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(g_mutex);
    g_ask = std::move(ask);
    g_grace = grace;
  }
  // A function-local static is initialized once, even under concurrent calls, so later calls
  // return the first one's result, a failure included.
  static const bool installed = [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    auto thread = util::spawn_thread("quill-signals", 256 * 1024, [] { watch(); });
    if (!thread) {
      util::logger("shell")->warn("exit: no thread to take signals on: {}", thread.error());
      return false;
    }
    thread->detach();
    std::atexit([] { g_exiting.store(true); });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT}) {
      if (::sigaction(signal, &action, nullptr) != 0) {
        util::logger("shell")->warn("exit: {} can't be taken: {}", name_of(signal),
                                    std::strerror(errno));
        return false;
      }
    }
    return true;
  }();
  return installed;
}

}  // namespace quill::shell
