/*
 * Brings up the helper processes a windowed test needs and publishes their addresses in this
 * process's environment, where programs started later pick them up. Xvfb and dbus-daemon choose
 * their own addresses and write them to a pipe, so each start blocks on one line from its server
 * before going on. TestDesktop::start builds on TestDisplay::start, because the accessibility bus
 * and openbox need the display and session bus in place. Process ids live in members that start at
 * -1, and the destructors stop the processes in reverse order of their start.
 */
#include "support/xvfb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/spawn.h"

namespace quill::test {

std::expected<std::unique_ptr<TestDisplay>, std::string> TestDisplay::start(int width, int height) {
  std::unique_ptr<TestDisplay> d(new TestDisplay);
  int fds[2];
  // Xvfb picks a free display number by its lock files; one that lost a race for a number with
  // another server starting at the same moment ends at once, and a second try takes the next.
  // On a busy machine the start can take long, so the wait is generous; what it said on its
  // standard error is kept for the message.
  std::string why;
  for (int attempt = 1; attempt <= 3 && d->display_.empty(); ++attempt) {
    std::error_code ec;
    std::string err_path =
        (std::filesystem::temp_directory_path(ec) / "quill-xvfb-XXXXXX").string();
    // The file is unlinked at once and lives on through its descriptor, so nothing is left behind
    // whichever way the attempt ends. Without a temporary folder err_fd is -1 and the start goes
    // on, only with a shorter failure message.
    const int err_fd = ec ? -1 : ::mkstemp(err_path.data());
    if (err_fd >= 0) ::unlink(err_path.c_str());
    if (::pipe(fds) != 0) return std::unexpected("pipe failed");
    // The descriptor's number is passed as text, so the child must hold the pipe's write end under
    // that same number. The default size gives the screen "1280x1024x24".
    d->xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen",
                      "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                      "+extension", "XTEST", "-noreset"},
                     fds[1], false, err_fd);
    ::close(fds[1]);
    // With this process's copy of the write end closed, a server that dies leaves the pipe without
    // a writer, and the read meets end of file instead of waiting out the limit.
    auto number = read_line(fds[0], 60000);
    ::close(fds[0]);
    if (number && !number->empty()) {
      d->display_ = ":" + *number;
    } else {
      stop(d->xvfb_);
      std::string said;
      if (err_fd >= 0) {
        char buf[2048];
        // Parent and child share one file offset, which the server's writes have moved to the end;
        // pread at 0 reads from the start regardless. At most the first 2048 bytes are kept.
        const ssize_t n = ::pread(err_fd, buf, sizeof buf, 0);
        if (n > 0) said = trimmed(std::string(buf, static_cast<size_t>(n)));
      }
      why = (number ? std::string("it wrote no display number") : number.error()) +
            (said.empty() ? "" : ": " + said);
    }
    if (err_fd >= 0) ::close(err_fd);
    if (!number && number.error() == "timed out") break;  // a server that hangs won't do better
  }
  if (d->display_.empty()) return std::unexpected("Xvfb did not start (" + why + ")");
  ::setenv("DISPLAY", d->display_.c_str(), 1);

  // An early return here destroys `d`, whose destructor stops the Xvfb that is already running.
  if (auto bus = start_session_bus(d->dbus_); !bus) return std::unexpected(bus.error());
  // A session without a graphical desktop: no accessibility bus to wait for.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_A11Y", "none", 1);
  return d;
}

TestDisplay::~TestDisplay() {
  // With the services the bus started (settings, the accessibility bus's helpers): left running,
  // one could write into the test's home after it is removed.
  stop_group(dbus_);
  stop(xvfb_);
}

std::expected<void, std::string> TestDisplay::screenshot(const std::string& png_path) const {
  auto r = run_capture("import -display " + display_ + " -window root '" + png_path + "'");
  if (!r) return std::unexpected(r.error());
  return {};
}

TestDisplay& shared_display() {
  static std::unique_ptr<TestDisplay> display = [] {
    auto d = TestDisplay::start();
    if (!d) {
      std::fprintf(stderr, "test display: %s\n", d.error().c_str());
      // The function returns a reference, so it has no way to hand a failure to its caller.
      std::abort();
    }
    return std::move(*d);
  }();
  return *display;
}

std::expected<std::unique_ptr<TestDesktop>, std::string> TestDesktop::start(
    DesktopOptions options) {
  std::unique_ptr<TestDesktop> d(new TestDesktop);
  auto display = TestDisplay::start(options.width, options.height);
  if (!display) return std::unexpected(display.error());
  d->display_ = std::move(*display);

  if (options.accessibility) {
    auto address = start_accessibility_bus(d->a11y_);
    if (!address) return std::unexpected(address.error());
    d->a11y_address_ = *address;
  }
  if (options.window_manager) {
    d->wm_ = spawn({"openbox", "--sm-disable"}, -1, true);
    // A successful spawn doesn't mean openbox manages the screen yet; the root property names a
    // window id once a window manager has announced itself.
    auto ready = poll_command(
        "xprop -root _NET_SUPPORTING_WM_CHECK",
        [](const std::string& out) { return out.find("window id") != std::string::npos; }, 20000);
    if (!ready) return std::unexpected("the window manager did not start: " + ready.error());
  }
  return d;
}

// The body runs before display_ is destroyed, so both groups end while their X server and session
// bus are still up.
TestDesktop::~TestDesktop() {
  stop_group(wm_);
  stop_group(a11y_);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
}

TestDesktop& shared_desktop(DesktopOptions options) {
  static std::unique_ptr<TestDesktop> desktop = [&] {
    auto d = TestDesktop::start(options);
    if (!d) {
      std::fprintf(stderr, "test desktop: %s\n", d.error().c_str());
      std::abort();
    }
    return std::move(*d);
  }();
  return *desktop;
}

std::expected<void, std::string> Compositor::start() {
  if (pid_ > 0) return {};
  pid_ = spawn({"xcompmgr"}, -1, true);
  if (pid_ < 0) return std::unexpected("fork failed");
  return {};
}

// The qualifier is needed: a plain stop would find this member, which takes no argument.
void Compositor::stop() { test::stop(pid_); }

void exec_or_exit(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, the function's own copy, which outlives the exec
  // call. execvp needs the closing null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

std::expected<std::string, std::string> run_capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::unexpected("could not run " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Output has been read to its end by now, so the command can't block on a full pipe while pclose
  // waits. Standard error is part of `out` only if the command redirects it.
  int status = ::pclose(pipe);
  if (status != 0) return std::unexpected(command + " failed: " + out);
  return out;
}

std::string bus_address_option() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  return "--address=unix:dir=" + (ec ? std::string("/tmp") : dir.string());
}

std::expected<void, std::string> start_session_bus(pid_t& bus) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected("pipe failed");
  // `bus` is set before the address is awaited, so the caller holds the process id to stop even
  // when this function fails.
  bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", bus_address_option(),
               "--print-address=" + std::to_string(fds[1])},
              fds[1], true);
  ::close(fds[1]);
  auto address = read_line(fds[0], 60000);
  ::close(fds[0]);
  if (!address || address->empty()) return std::unexpected("dbus-daemon did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  return {};
}

}  // namespace quill::test
