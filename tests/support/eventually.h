// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace quill::test {

// Runs `check` until it returns true or `timeout` passes, every 5 ms (real time: for waits on
// other threads and processes, never for the program's own timers).
template <class F>
bool eventually(F check, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return check();
}

}  // namespace quill::test
