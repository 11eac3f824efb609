#include "support/call_fixture.h"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/proc_stat.h"
#include "support/test_paths.h"
#include "support/xvfb.h"

namespace quill::test {

namespace fs = std::filesystem;

std::expected<std::unique_ptr<CallFixture>, std::string> CallFixture::start(
    const fs::path& exe, const util::Json& windows, std::vector<std::string> args) {
  std::error_code ec;
  fs::create_directories(exe.parent_path(), ec);
  // Copied beside its place and renamed into it: a process left from an earlier fixture at the
  // same path may still run that file (on a busy machine), and a file being run refuses a copy
  // over it ("Text file busy"); such a process keeps the file it runs.
  const auto copy = fs::path(exe).concat(".new");
  fs::copy_file(quill::test::call_window_fixture(), copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(copy, fs::perms::owner_all, ec);
  if (!ec) fs::rename(copy, exe, ec);
  if (ec) return std::unexpected("could not copy the fixture: " + ec.message());
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected("pipe failed");
  std::vector<std::string> argv{exe.string()};
  if (!windows.empty()) {
    argv.push_back("--windows");
    argv.push_back(windows.dump());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<CallFixture> f(new CallFixture);
  f->pid_ = ::fork();
  if (f->pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!std::getenv("QUILL_TEST_WINDOW_STDERR")) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
    }
    exec_or_exit(std::move(argv));
  }
  ::close(in[0]);
  ::close(out[1]);
  f->to_child_ = in[1];
  if (f->pid_ < 0) {
    ::close(out[0]);
    return std::unexpected("fork failed");
  }
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  auto ready = util::parse(line.substr(0, line.find('\n')));
  if (!ready || !ready->value("ready", false))
    return std::unexpected("the call fixture did not start: " + line);
  f->child_ = ready->value("child", -1);
  return f;
}

void CallFixture::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void CallFixture::quit() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  if (to_child_ >= 0) {
    (void)!::write(to_child_, "quit\n", 5);
    ::close(to_child_);
    to_child_ = -1;
  }
  for (int i = 0; i < 150; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(20 * 1000);
  }
  // Its child only while it still is one: a number it has reaped may belong to anyone by now.
  if (child_ > 0) {
    auto child = read_process(child_);
    if (child && child->ppid == pid_) ::kill(child_, SIGKILL);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

CallFixture::~CallFixture() { quit(); }

util::Json CallFixture::window(std::string title, util::Json children) {
  return util::Json{{"title", std::move(title)}, {"children", std::move(children)}};
}

util::Json CallFixture::widget(std::string role, std::string name, std::string description,
                               bool sensitive) {
  return util::Json{{"role", std::move(role)},
                    {"name", std::move(name)},
                    {"description", std::move(description)},
                    {"sensitive", sensitive}};
}

}  // namespace quill::test
