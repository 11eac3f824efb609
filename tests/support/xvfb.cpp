#include "support/xvfb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill::test {
namespace {

// Reads one line from `fd` within `timeout_ms`.
std::expected<std::string, std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return std::unexpected("timed out");
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0)
      return line.empty() ? std::expected<std::string, std::string>(std::unexpected("closed"))
                          : line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

pid_t spawn(std::vector<std::string> argv, int keep_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: keep only stdio and the pipe the server writes its address to.
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) ::close(fd);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

std::expected<std::unique_ptr<TestDisplay>, std::string> TestDisplay::start(int width, int height) {
  std::unique_ptr<TestDisplay> d(new TestDisplay);
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected("pipe failed");
  d->xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen",
                    "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "+extension",
                    "XTEST", "-noreset"},
                   fds[1]);
  ::close(fds[1]);
  auto number = read_line(fds[0], 20000);
  ::close(fds[0]);
  if (!number || number->empty()) return std::unexpected("Xvfb did not start");
  d->display_ = ":" + *number;
  ::setenv("DISPLAY", d->display_.c_str(), 1);

  if (::pipe(fds) != 0) return std::unexpected("pipe failed");
  d->dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--print-address=" + std::to_string(fds[1])},
                   fds[1]);
  ::close(fds[1]);
  auto address = read_line(fds[0], 20000);
  ::close(fds[0]);
  if (!address || address->empty()) return std::unexpected("dbus-daemon did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  // A session without a graphical desktop: no accessibility bus to wait for.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_A11Y", "none", 1);
  return d;
}

TestDisplay::~TestDisplay() {
  stop(dbus_);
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
      std::abort();
    }
    return std::move(*d);
  }();
  return *display;
}

std::expected<std::string, std::string> run_capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::unexpected("could not run " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  if (status != 0) return std::unexpected(command + " failed: " + out);
  return out;
}

}  // namespace quill::test
