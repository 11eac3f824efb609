/*
 * Tests the running marker against real files in temporary folders, and the panic hook against
 * real failing threads. The marker tests go from single file contents up to whole starts and
 * exits, looking at both the launch events and the file left behind. The hook is process-wide, so
 * the test that installs it in this process puts the old one back, while the uncaught failure runs
 * in a child process that is expected to die.
 */
#include "metrics/crash.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/files.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::metrics {
namespace {

using engine::select::HardwareClass;

TEST(RunningMarker, ReadRules) {
  struct Case {
    const char* content;  // null: no file
    std::optional<Engine> crashed;
  };
  // Only the exact engine name counts: a line end, a capital letter or JSON around the name each
  // make the marker read as none.
  const Case cases[] = {
      {"parakeet", Engine::Parakeet},
      {"whisper-turbo", Engine::WhisperTurbo},
      {"whisper-small", Engine::WhisperSmall},
      {"parakeet\n", std::nullopt},
      {"", std::nullopt},
      {"Parakeet", std::nullopt},
      {"{\"engine\":\"parakeet\"}", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.content) test::write_text(dir / "running", c.content);
    EXPECT_EQ(read_running_marker(dir.path()), c.crashed) << (c.content ? c.content : "none");
  }
  test::TempDir dir;
  std::filesystem::create_directory(dir / "running");  // unreadable as a file
  EXPECT_FALSE(read_running_marker(dir.path()).has_value());
}

TEST(RunningMarker, ACrashedRunBecomesOneCrashEventAndTheMarkerIsRewritten) {
  test::TempDir dir;
  test::write_text(dir / "running", "parakeet");
  auto launch = start_running_marker(dir.path(), Engine::WhisperSmall, HardwareClass::CpuOnly);
  const auto events = launch->take();
  // The event names parakeet, from the old marker, although whisper-small is now in use; the file
  // then holds whisper-small for the next start.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(event_json(events[0]),
            R"({"name":"crash","props":{"engine":"parakeet","hardware_class":"cpu_only"}})");
  EXPECT_EQ(util::read_file(dir / "running").value(), "whisper-small");
}

TEST(RunningMarker, ACleanExitLeavesNoCrash) {
  test::TempDir dir;
  auto first = start_running_marker(dir.path(), Engine::Parakeet, HardwareClass::CpuOnly);
  EXPECT_TRUE(first->take().empty());
  EXPECT_EQ(util::read_file(dir / "running").value(), "parakeet");
  clean_exit(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "running"));
  clean_exit(dir.path());  // already gone: nothing happens
  // Finds no marker because of the clean exit. Without it, the marker written by the first start
  // would be reported here as a crash.
  auto second = start_running_marker(dir.path(), Engine::Parakeet, HardwareClass::CpuOnly);
  EXPECT_TRUE(second->take().empty());
}

TEST(RunningMarker, AMarkerThatCantBeWrittenIsAWarning) {
  test::TempDir dir;
  util::LogCapture log;
  // The folder doesn't exist, so the write fails; the start still returns usable launch metrics.
  auto launch = start_running_marker(dir / "missing", Engine::Parakeet, HardwareClass::CpuOnly);
  EXPECT_TRUE(launch->take().empty());
  EXPECT_TRUE(log.contains("metrics: could not write the running marker: "));
}

TEST(PanicHook, APanicOnAThreadIsRecordedWithTheEngineInUseAndThePreviousHookRuns) {
  std::mutex mutex;
  std::vector<std::string> previous_calls;
  std::vector<std::pair<Engine, std::string>> recorded;
  // Stands in for a hook installed earlier, so it has to be set before install_panic_hook to
  // become the one that is chained.
  auto old = util::set_panic_hook([&](std::string_view thread, std::string_view message) {
    std::lock_guard lock(mutex);
    previous_calls.push_back(std::string(thread) + ": " + std::string(message));
  });
  auto [engine_tx, engine_rx] = util::make_watch(Engine::Parakeet);
  install_panic_hook(
      [&](Engine e, const Metric& m) {
        std::lock_guard lock(mutex);
        recorded.emplace_back(e, std::string(m.name()));
      },
      engine_rx);
  // Sent after the hook is installed: the record must show WhisperTurbo, which proves the engine
  // is read when the panic happens, not at installation.
  engine_tx.send(Engine::WhisperTurbo);

  util::LogCapture log;
  auto thread = util::spawn_thread("worker-x", 0, [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread);
  // The join also means the hook has finished, so the vectors can be read below without the lock.
  EXPECT_FALSE(thread->join());

  EXPECT_TRUE(log.contains("thread worker-x panicked: boom"));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], (std::pair{Engine::WhisperTurbo, std::string("panic")}));
  EXPECT_EQ(previous_calls, std::vector<std::string>{"worker-x: boom"});
  // Both hooks hold references to this test's locals, so they must be gone before it returns.
  util::set_panic_hook(old);
}

// Installs the hook with a sink that says on standard error what it recorded, then lets a
// failure escape a thread that no one catches for.
void escape_on_a_foreign_thread() {
  auto watch = util::make_watch(Engine::WhisperSmall);
  install_panic_hook(
      [](Engine e, const Metric& m) {
        std::fprintf(stderr, "recorded %s with %s\n", std::string(m.name()).c_str(),
                     std::string(engine::engine_name(e)).c_str());
      },
      watch.second);
  // A plain std::thread catches nothing, unlike util::spawn_thread, so the exception ends in
  // std::terminate and reaches the terminate handler.
  std::thread([] { throw std::runtime_error("escaped"); }).join();
}

TEST(PanicHookDeathTest, AnUncaughtFailureOnAForeignThreadIsRecordedBeforeTheEnd) {
  // In this style the child runs the test binary afresh, so it does not inherit threads or hooks
  // from earlier tests. The expected text is looked for in the child's standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(escape_on_a_foreign_thread(), "recorded panic with whisper-small");
}

}  // namespace
}  // namespace quill::metrics
