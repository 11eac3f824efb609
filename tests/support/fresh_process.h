// Runs part of a test in a process of its own, for what a process does only once: opening a
// library on first use, say, which a test can hide from a process that hasn't opened it yet
// (util::hide_shared_library_for_tests).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quill::test {

// Runs `check` in this test program started again for the running test (GoogleTest's
// "threadsafe" death tests), so nothing this process has loaded or set up is there; the test
// runs up to this call again in the new process first. `check` gives what went wrong, empty
// when nothing did; the test fails with that text.
inline void in_fresh_process(const std::function<std::string()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = check();
        std::fputs(wrong.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// "" when `got` is `want`, else both, for in_fresh_process().
inline std::string expect_text(const std::string& what, const std::string& got,
                               const std::string& want) {
  if (got == want) return {};
  return what + ":\n  got  \"" + got + "\"\n  want \"" + want + "\"\n";
}

}  // namespace quill::test
