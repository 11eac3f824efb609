/*
 * Checks loopback_address() against a table of values, from plain hosts with and without a port to
 * look-alike names, paths, other hosts, empty text and null.
 */
#include "util/test_switch.h"

#include <gtest/gtest.h>

namespace quill::util::test_switch {
namespace {

// The stand-in cloud may only be on this machine.
TEST(TestSwitch, OnlyALoopbackHttpAddressIsTaken) {
  // `taken` is the exact text expected back, so the row with a trailing "/" also checks that it is
  // dropped; nullopt means the value is refused.
  struct Case {
    const char* value;
    std::optional<std::string> taken;
  } cases[] = {
      {"http://127.0.0.1:4301", "http://127.0.0.1:4301"},
      {"http://127.0.0.1:4301/", "http://127.0.0.1:4301"},
      {"http://localhost:80", "http://localhost:80"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://127.0.0.1@evil.example", std::nullopt},
      {"http://127.0.0.1:43/x", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"https://downloads.example", std::nullopt},
      {"http://10.0.0.1:80", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  // Null is printed as "(null)", because a null char pointer may not be streamed.
  for (const auto& c : cases)
    EXPECT_EQ(loopback_address(c.value), c.taken) << (c.value ? c.value : "(null)");
}

}  // namespace
}  // namespace quill::util::test_switch
