// One serial background thread for slow jobs of the meeting pipeline (speaker passes), started
// on first use. Jobs run one at a time, in the order submitted.
#pragma once

#include <functional>

namespace quill::platform {

class JobThread {
 public:
  using Job = std::move_only_function<void()>;

  // Queues `job`; the first call starts the thread. A job that throws is logged and the thread
  // goes on with the next one.
  static void submit(Job job);

  // Returns once every job submitted before it has finished.
  static void barrier();
};

}  // namespace quill::platform
