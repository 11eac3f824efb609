// A private X display (Xvfb) and D-Bus session bus for one test process, so tests that open
// windows run under plain ctest without touching the user's display.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <sys/types.h>

namespace quill::test {

class TestDisplay {
 public:
  // Starts Xvfb on a free display number (-displayfd) without TCP, then a session bus, and
  // points DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process at them.
  static std::expected<std::unique_ptr<TestDisplay>, std::string> start(int width = 1280,
                                                                        int height = 1024);
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  // Saves a PNG of the whole screen with ImageMagick's import.
  std::expected<void, std::string> screenshot(const std::string& png_path) const;

 private:
  TestDisplay() = default;
  pid_t xvfb_ = -1;
  pid_t dbus_ = -1;
  std::string display_;
};

// The process-wide display for a test program, started on first use (and stopped at exit).
TestDisplay& shared_display();

// Runs a command line through /bin/sh and gives its standard output; error on a non-zero exit.
std::expected<std::string, std::string> run_capture(const std::string& command);

}  // namespace quill::test
