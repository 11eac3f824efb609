/*
 * Runs a dbus-daemon and python3-dbusmock services as child processes. The daemon reports its
 * address through a pipe, and each mock gets that address in its environment. Mocks report nothing
 * back: their start and end are seen by asking the bus who owns their name. A mock keeps a pointer
 * to its bus, so the bus must outlive it.
 */
#include "support/dbus_mock.h"

#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/spawn.h"
#include "support/xvfb.h"

namespace quill::test {
namespace {

// Debian's python, where python3-dbusmock is installed (not a python of the user's PATH).
constexpr const char* kPython = "/usr/bin/python3";

// Single-quotes `s` for the shell. A quote can't be escaped inside single quotes, so each one
// closes the string, adds \' and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::expected<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected("pipe failed");
  bus->pid_ = ::fork();
  if (bus->pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // The write end must survive the exec, as the daemon prints its address there.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != fds[1]) ::close(fd);
    exec_or_exit({"dbus-daemon", "--session", "--nofork", "--nopidfile", bus_address_option(),
                  "--print-address=" + std::to_string(fds[1])});
  }
  ::close(fds[1]);
  std::string line;
  while (true) {
    // The 20 seconds apply to each byte, not to the whole line. A daemon that exits early ends the
    // wait at once with end of file, since the parent has closed its own write end.
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) <= 0 || c == '\n') break;
    line.push_back(c);
  }
  ::close(fds[0]);
  if (line.empty()) return std::unexpected("dbus-daemon did not start");
  bus->address_ = line;
  return bus;
}

PrivateBus::~PrivateBus() { stop(pid_); }

void PrivateBus::pause() const { ::kill(pid_, SIGSTOP); }

void PrivateBus::resume() const { ::kill(pid_, SIGCONT); }

bool PrivateBus::has_owner(const std::string& name) const {
  auto out = run_capture("dbus-send --bus=" + quoted(address_) +
                         " --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus"
                         " org.freedesktop.DBus.NameHasOwner string:" +
                         quoted(name) + " 2>/dev/null");
  // A dbus-send that gives no output counts as no owner, so callers can simply poll.
  return out && out->find("true") != std::string::npos;
}

std::expected<std::unique_ptr<DbusMock>, std::string> DbusMock::start(
    const PrivateBus& bus, bool system, const std::string& template_name,
    const std::string& bus_name, const std::string& parameters) {
  std::unique_ptr<DbusMock> mock(new DbusMock);
  mock->bus_ = &bus;
  mock->bus_name_ = bus_name;
  std::vector<std::string> argv = {kPython, "-m", "dbusmock"};
  if (system) argv.push_back("--system");
  argv.insert(argv.end(), {"--template", template_name});
  if (!parameters.empty()) argv.insert(argv.end(), {"--parameters", parameters});
  mock->pid_ = ::fork();
  if (mock->pid_ == 0) {
    ::setenv(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(),
             1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    // Standard error stays open, so Python's errors show in the test's output.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    exec_or_exit(std::move(argv));
  }
  // On a timeout the returned error destroys `mock`, whose destructor stops the process.
  if (!eventually([&] { return bus.has_owner(bus_name); }, std::chrono::seconds(20)))
    return std::unexpected("dbusmock " + template_name + " did not start");
  return mock;
}

DbusMock::~DbusMock() {
  stop(pid_);
  // A name still held would make the next start() for it return before its own process is ready.
  if (bus_) eventually([&] { return !bus_->has_owner(bus_name_); }, std::chrono::seconds(5));
}

}  // namespace quill::test
