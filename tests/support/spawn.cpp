#include "support/spawn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill::test {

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

// Starts `argv` with standard streams on /dev/null, keeping only `keep_fd` open; in a process
// group of its own when `own_group`, so that its helpers end with it.
pid_t spawn(std::vector<std::string> argv, int keep_fd, bool own_group, int err_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (own_group) ::setpgid(0, 0);
  // Child: keep only stdio and the pipe the server writes its address to.
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(err_fd >= 0 ? err_fd : devnull, 2);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) ::close(fd);
  exec_or_exit(std::move(argv));
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Ends a process started with its own group together with the helpers it started.
// Waits (a few seconds at most) until the helpers are gone too, not only the leader: one still
// ending could write into folders the caller removes next (a home, a runtime folder).
void stop_group(pid_t& leader) {
  if (leader <= 0) return;
  ::kill(-leader, SIGTERM);
  int status = 0;
  ::waitpid(leader, &status, 0);
  for (int waited = 0; waited < 5000 && ::kill(-leader, 0) == 0; waited += 10) ::usleep(10 * 1000);
  if (::kill(-leader, 0) == 0) ::kill(-leader, SIGKILL);
  leader = -1;
}

std::string trimmed(std::string s) {
  auto first = s.find_first_not_of(" \t\r\n");
  auto last = s.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

std::expected<std::string, std::string> start_accessibility_bus(pid_t& launcher) {
  ::unsetenv("NO_AT_BRIDGE");
  ::unsetenv("GTK_A11Y");
  launcher = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, -1, true);
  // Ask for the address only once the launcher owns its name: asking earlier would have the
  // session bus start a second launcher of its own.
  auto owned = poll_command(
      "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
      "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus",
      [](const std::string& out) { return out.find("true") != std::string::npos; }, 20000);
  if (!owned) return std::unexpected("the accessibility bus did not start: " + owned.error());
  auto address = poll_command(
      "dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
      "org.a11y.Bus.GetAddress",
      [](const std::string& out) { return out.find("unix:") != std::string::npos; }, 20000);
  if (!address) return std::unexpected("no accessibility bus address: " + address.error());
  const std::string at = trimmed(*address);
  ::setenv("AT_SPI_BUS_ADDRESS", at.c_str(), 1);
  return at;
}

}  // namespace quill::test
