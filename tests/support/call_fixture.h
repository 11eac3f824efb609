// The call-application stand-in (programs/call_window_fixture.cpp) as a child process, started
// from a copy of its executable at a path of the test's choosing.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/json.h"

namespace quill::test {

class CallFixture {
 public:
  // Copies the fixture program to `exe` (folders made, executable) and starts it there.
  // Options as the program takes them; `windows` goes to --windows when not empty.
  static std::expected<std::unique_ptr<CallFixture>, std::string> start(
      const std::filesystem::path& exe, const util::Json& windows,
      std::vector<std::string> args = {});
  ~CallFixture();
  CallFixture(const CallFixture&) = delete;
  CallFixture& operator=(const CallFixture&) = delete;

  pid_t pid() const { return pid_; }
  pid_t child() const { return child_; }
  // Sends a signal (SIGSTOP, SIGCONT).
  void signal(int sig);
  // Ends it and waits for it.
  void quit();

  // A window described for --windows.
  static util::Json window(std::string title, util::Json children);
  static util::Json widget(std::string role, std::string name, std::string description = {},
                           bool sensitive = true);

 private:
  CallFixture() = default;
  pid_t pid_ = -1;
  pid_t child_ = -1;
  int to_child_ = -1;
};

}  // namespace quill::test
