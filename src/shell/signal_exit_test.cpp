// The signal watcher in a process of its own (a death test): the first signal asks, the grace or
// a second signal ends the process whatever its main thread does meanwhile.
#include "shell/signal_exit.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace quill::shell {
namespace {

using namespace std::chrono_literals;

// A main thread that never gets to the exit (the sleep is the hang under test).
[[noreturn]] void stuck() {
  for (;;) std::this_thread::sleep_for(1h);
}

TEST(SignalExit, AnExitTheAskMakesInTimeIsTheProcesssOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        end_on_termination_signals([](int signal) { ::_exit(signal == SIGTERM ? 7 : 8); });
        ::raise(SIGTERM);
        stuck();
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(SignalExit, TheGraceEndsAProcessThatDoesntGetToItsExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        end_on_termination_signals([](int) {}, 300ms);
        ::raise(SIGINT);
        stuck();
      },
      ::testing::ExitedWithCode(forced_exit_code(SIGINT)), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(SignalExit, ASecondSignalEndsItAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        end_on_termination_signals([](int) { ::raise(SIGTERM); }, 20s);
        ::raise(SIGTERM);
        stuck();
      },
      ::testing::ExitedWithCode(forced_exit_code(SIGTERM)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quill::shell
