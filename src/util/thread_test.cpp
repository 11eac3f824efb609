#include "util/thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "util/log.h"

namespace quill::util {
namespace {

struct HookCalls {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
};

// Installs a recording hook for one test and puts the old one back.
class PanicHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_panic_hook([this](std::string_view name, std::string_view message) {
      std::lock_guard lock(hook_.mutex);
      hook_.calls.emplace_back(name, message);
    });
  }
  void TearDown() override { set_panic_hook(std::move(previous_)); }

  HookCalls hook_;
  PanicHook previous_;
};

TEST_F(PanicHookTest, AnExceptionEndsOnlyItsThread) {
  LogCapture capture;
  auto t = spawn_thread("worker", 0, [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_FALSE(t->join());  // join reports the panic

  ASSERT_EQ(hook_.calls.size(), 1u);
  EXPECT_EQ(hook_.calls[0].first, "worker");
  EXPECT_EQ(hook_.calls[0].second, "boom");
  EXPECT_TRUE(capture.contains("error larkwell_desktop::panic thread worker panicked: boom"));

  // The process and other threads go on.
  int value = 0;
  auto ok = spawn_thread("next", 0, [&] { value = 5; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->join());
  EXPECT_EQ(value, 5);
}

// Nobody joins a detached thread, so its failure is seen only through the hook: it must still
// carry the thread's name and leave the process running.
TEST_F(PanicHookTest, ADetachedThreadIsNamedAndItsFailureReported) {
  std::mutex mutex;
  std::condition_variable cv;
  std::string seen_name;
  bool failed = false;
  set_panic_hook([&](std::string_view name, std::string_view message) {
    std::lock_guard lock(mutex);
    seen_name = std::string(current_thread_name());
    failed = name == "detached-one" && message == "gone";
    cv.notify_all();
  });
  ASSERT_TRUE(spawn_detached_thread("detached-one", [] { throw std::runtime_error("gone"); }));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return failed; }));
  EXPECT_EQ(seen_name, "detached-one");
}

TEST_F(PanicHookTest, NonStandardExceptionsAndAThrowingHookAreContained) {
  set_panic_hook([](std::string_view, std::string_view) { throw 1; });
  auto t = spawn_thread("odd", 0, [] { throw 42; });
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->join());
}

TEST_F(PanicHookTest, CatchAndLogReportsAndLetsTheLoopGoOn) {
  LogCapture capture;
  auto log = logger("notes");
  int handled = 0;
  for (int i = 0; i < 3; ++i) {
    bool ok = catch_and_log(
        "notes: handling a message panicked, going on",
        [&] {
          if (i == 1) throw std::runtime_error("bad message");
          ++handled;
        },
        spdlog::level::err, log);
    EXPECT_EQ(ok, i != 1);
  }
  EXPECT_EQ(handled, 2);
  EXPECT_TRUE(capture.contains(
      "error larkwell_desktop::notes notes: handling a message panicked, going on"));
  EXPECT_TRUE(capture.contains("panicked: bad message"));
  ASSERT_EQ(hook_.calls.size(), 1u);
  EXPECT_EQ(hook_.calls[0].second, "bad message");
}

TEST(SpawnThreadTest, HonoursTheStackSize) {
  // glibc may hand out a cached stack up to four times the size asked for, so the check is a
  // range; the sizes are chosen so that the process default (8 MiB) falls outside each one.
  struct Case {
    std::size_t requested;
    std::size_t at_least;
  };
  const Case cases[] = {
      {0, DEFAULT_STACK_SIZE},
      {256 * 1024, 256 * 1024},
      {32 * 1024 * 1024, 32 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    std::size_t seen = 0;
    auto t = spawn_thread("stack", c.requested, [&] {
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      pthread_attr_getstacksize(&attr, &seen);
      pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(t.has_value()) << t.error();
    t->join();
    EXPECT_GE(seen, c.at_least) << "requested " << c.requested;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Sanitizers put their own floor under thread stacks.
    EXPECT_LE(seen, 4 * c.at_least) << "requested " << c.requested;
#endif
  }
}

TEST(SpawnThreadTest, NamesTheThreadCutToFifteenBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"quill-rt-0", "quill-rt-0"},
      {"a-very-long-thread-name", "a-very-long-thr"},
  };
  for (const auto& [given, kernel] : cases) {
    char name[32] = {};
    std::string full;
    auto t = spawn_thread(given, 0, [&] {
      pthread_getname_np(pthread_self(), name, sizeof name);
      full = std::string(current_thread_name());
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_EQ(std::string(name), kernel);
    EXPECT_EQ(full, given);  // logs keep the full name
  }
}

TEST(SpawnThreadTest, DroppingAJoinableThreadJoinsIt) {
  std::atomic<bool> done = false;
  {
    auto t = spawn_thread("dropped", 0, [&] { done = true; });
    ASSERT_TRUE(t.has_value());
  }
  EXPECT_TRUE(done);
}

TEST(SpawnThreadTest, ResultThreadGivesTheValueOrNothingAfterAPanic) {
  auto ok = spawn_with_result("opener", 0, [] { return 7; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->join(), 7);

  auto previous = set_panic_hook(nullptr);
  auto failed = spawn_with_result("opener", 0, []() -> bool { throw std::runtime_error("x"); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->join(), std::nullopt);
  set_panic_hook(std::move(previous));
}

}  // namespace
}  // namespace quill::util
