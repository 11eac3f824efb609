// Test helpers: a headless application without windows whose events from the core are kept, so
// a test can see what reached the interface; an offline sign-in state; the process's recorder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "metrics/sink.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

namespace quill::metrics::testing {

class EventApp {
 public:
  EventApp() {
    shell::HeadlessBuilder builder;
    auto app = builder.build_headless(shell::Context{});
    EXPECT_TRUE(app.has_value());
    if (app) app_ = std::move(*app);
  }

  shell::HeadlessApp& app() { return *app_; }

  // Keeps every later event of that name.
  void capture(const std::string& name) {
    app_->listen(name, [this, name](const util::Json& payload) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back({name, payload});
      }
      cv_.notify_all();
    });
  }

  std::vector<util::Json> events(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<util::Json> out;
    for (const auto& [n, payload] : events_)
      if (n == name) out.push_back(payload);
    return out;
  }

  // Waits (real time, at most 10 s) until `count` events of that name have come.
  bool wait_for(const std::string& name, std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.first == name;
      return n >= count;
    });
  }

 private:
  std::unique_ptr<shell::HeadlessApp> app_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, util::Json>> events_;
};

// A sign-in state over an in-memory credential store; it never reaches the network.
inline std::shared_ptr<cloud::AuthState> offline_auth(const test::TempDir& dir,
                                                      util::Clock* clock = nullptr) {
  cloud::AuthConfig c;
  c.endpoint = "http://127.0.0.1:9/";
  c.hosted_base = "http://127.0.0.1:9";
  c.client_id = "test";
  c.data_dir = dir.path();
  c.secrets = std::make_shared<cloud::MemorySecrets>();
  c.clock = clock;
  c.allow_loopback_http = true;
  return std::make_shared<cloud::AuthState>(c);
}

// While alive, the process's recorder (filled once per test program) hands metrics to
// `recorder`; afterwards they are dropped again.
class RecordTo {
 public:
  explicit RecordTo(Recorder recorder) { swap(std::move(recorder)); }
  ~RecordTo() { swap(nullptr); }
  RecordTo(const RecordTo&) = delete;
  RecordTo& operator=(const RecordTo&) = delete;

 private:
  struct Target {
    std::mutex mutex;
    Recorder recorder;
  };
  static Target& target() {
    static Target* t = [] {
      auto* fresh = new Target();
      recorder_slot().set([fresh](const Metric& metric) {
        Recorder r;
        {
          std::lock_guard lock(fresh->mutex);
          r = fresh->recorder;
        }
        if (r) r(metric);
      });
      return fresh;
    }();
    return *t;
  }
  static void swap(Recorder recorder) {
    auto& t = target();
    std::lock_guard lock(t.mutex);
    t.recorder = std::move(recorder);
  }
};

}  // namespace quill::metrics::testing
