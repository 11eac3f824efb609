// One thread that runs posted jobs one at a time in the order they were posted, for native
// calls that must return at once but whose work waits on a server. Started on first use and
// kept (never destroyed) for the life of the process: a job may still be inside a server call
// when the process ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "util/thread.h"

namespace quill::native {

class SerialWorker {
 public:
  explicit SerialWorker(std::string name) : name_(std::move(name)) {}

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    // Not started: the job waits for the next post to try again.
    if (!started_) started_ = util::spawn_detached_thread(name_, [this] { run(); }).has_value();
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A failed job answers nothing: native calls report no failures.
      }
    }
  }

  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

}  // namespace quill::native
