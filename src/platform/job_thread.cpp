#include "platform/job_thread.h"

#include <mutex>

#include "util/channel.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::platform {
namespace {

struct Jobs {
  util::Sender<JobThread::Job> tx;
};

Jobs& jobs() {
  // Made once, also when several threads submit the first job at the same time.
  static Jobs* made = [] {
    auto [tx, rx] = util::make_channel<JobThread::Job>();
    auto* j = new Jobs{std::move(tx)};
    auto thread = util::spawn_thread("jobs", 0, [rx = std::move(rx)]() mutable {
      while (auto job = rx.recv()) {
        try {
          (*job)();
        } catch (...) {
          // A failing job must not take the barriers queued behind it down with it.
          util::logger("jobs")->error("jobs: a job failed: {}", util::current_exception_text());
        }
      }
    });
    if (thread)
      thread->detach();
    else
      util::logger("jobs")->error("jobs: could not start the job thread: {}", thread.error());
    return j;
  }();
  return *made;
}

}  // namespace

void JobThread::submit(Job job) { (void)jobs().tx.send(std::move(job)); }

void JobThread::barrier() {
  auto [tx, rx] = util::make_oneshot<bool>();
  auto sender = std::make_shared<util::OneShotSender<bool>>(std::move(tx));
  submit([sender] { sender->send(true); });
  sender.reset();
  (void)rx.wait();
}

}  // namespace quill::platform
