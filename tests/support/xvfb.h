// A private X display (Xvfb) and D-Bus session bus for one test process, so tests that open
// windows run under plain ctest without touching the user's display.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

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

// What a test desktop runs besides the display and the session bus.
struct DesktopOptions {
  int width = 1280;
  int height = 1024;
  // The AT-SPI accessibility bus (at-spi2-core) in the session; GTK programs started afterwards,
  // this process's own GTK included, join it.
  bool accessibility = true;
  // openbox as the window manager (EWMH: the active window, activation requests, states).
  bool window_manager = false;
};

// A private desktop: the display and session bus of TestDisplay, plus the accessibility bus and a
// window manager as the options ask. Points this process's DISPLAY, DBUS_SESSION_BUS_ADDRESS and
// AT_SPI_BUS_ADDRESS at them.
class TestDesktop {
 public:
  static std::expected<std::unique_ptr<TestDesktop>, std::string> start(DesktopOptions options);
  ~TestDesktop();
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  TestDisplay& display() { return *display_; }
  const std::string& accessibility_bus() const { return a11y_address_; }  // empty without
  bool has_window_manager() const { return wm_ > 0; }

 private:
  TestDesktop() = default;
  std::unique_ptr<TestDisplay> display_;
  pid_t a11y_ = -1;  // at-spi-bus-launcher, leader of its own process group
  pid_t wm_ = -1;
  std::string a11y_address_;
};

// The process-wide desktop for a test program, started on first use with the options of that
// first call (and stopped at exit). A program uses either this or shared_display().
TestDesktop& shared_desktop(DesktopOptions options = {});

// xcompmgr, a compositing manager, on this process's display while it lives or until stop().
class Compositor {
 public:
  Compositor() = default;
  ~Compositor() { stop(); }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // Starts it unless it runs already. It takes the screen a moment later: the caller waits for
  // what it needs to see.
  std::expected<void, std::string> start();
  void stop();

 private:
  pid_t pid_ = -1;
};

// In a forked child: runs `argv` (the program looked up on PATH unless it is a path) in place of
// the child, or ends the child with code 127.
[[noreturn]] void exec_or_exit(std::vector<std::string> argv);

// Runs a command line through /bin/sh and gives its standard output; error on a non-zero exit.
std::expected<std::string, std::string> run_capture(const std::string& command);

// dbus-daemon's option that puts a session bus's socket in TMPDIR (the test program's own): the
// session configuration puts it in /tmp, where a daemon killed with its test leaves it.
std::string bus_address_option();

// Starts a session bus (dbus-daemon, leader of its own process group in `bus`, so stop_group ends
// the services it started with it) and points DBUS_SESSION_BUS_ADDRESS at it.
std::expected<void, std::string> start_session_bus(pid_t& bus);

}  // namespace quill::test
