/*
 * Runs the GTK test window as a forked child and drives it with one JSON object per line, commands
 * going to its standard input and answers coming from its standard output. start() must see the
 * ready line before it hands out an object, and the destructor ends the child again. The widget
 * and clipboard methods are thin wrappers over command(), which numbers each request and reads
 * through read_line() until the answer with that number comes.
 */
#include "support/test_window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_paths.h"
#include "support/xvfb.h"

namespace quill::test {

std::expected<std::unique_ptr<TestWindow>, std::string> TestWindow::start(
    std::vector<std::string> args) {
  // Index 0 is a pipe's read end and 1 its write end. Close-on-exec drops these descriptors when
  // the child execs, while its dup2 copies on 0 and 1 stay open.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected("pipe failed");
  std::unique_ptr<TestWindow> w(new TestWindow);
  w->pid_ = ::fork();
  if (w->pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // GTK's warnings only clutter the test output; QUILL_TEST_WINDOW_STDERR keeps them.
    if (!std::getenv("QUILL_TEST_WINDOW_STDERR")) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
    }
    std::vector<std::string> argv{quill::test::gtk_test_window()};
    argv.insert(argv.end(), args.begin(), args.end());
    exec_or_exit(std::move(argv));
  }
  ::close(in[0]);
  ::close(out[1]);
  w->to_child_ = in[1];
  w->from_child_ = out[0];
  if (w->pid_ < 0) return std::unexpected("fork failed");
  // The ready line answers no command and carries no id, so it is read directly. On failure the
  // destructor of w ends the child.
  auto ready = w->read_line(std::chrono::seconds(30));
  if (!ready) return std::unexpected("the test window did not start: " + ready.error());
  if (!ready->value("ready", false))
    return std::unexpected("unexpected first line " + ready->dump());
  w->xid_ = ready->value("xid", 0UL);
  return w;
}

TestWindow::~TestWindow() {
  // Ending takes three steps: a quit command with 2 s for its answer, closed input with about 2 s
  // of polling (100 x 20 ms), then SIGKILL.
  if (pid_ > 0) {
    (void)command({{"cmd", "quit"}}, std::chrono::seconds(2));
    ::close(to_child_);
    // It ends when its input closes; a window that hangs is ended.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the child still runs. Setting pid_ to -1 once it is
      // reaped keeps the kill below from hitting a process that got the same number.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20 * 1000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
}

std::expected<util::Json, std::string> TestWindow::read_line(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The buffer comes before poll(), which can't see bytes already read. If one read brings two
    // lines, this call returns the first and the next call finds the second here, even with a zero
    // timeout.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      // The false turns parse exceptions off, so a bad line gives a discarded value. It has left
      // the buffer by then, and the next call goes on after it.
      auto json = util::Json::parse(line, nullptr, false);
      if (json.is_discarded()) return std::unexpected("not JSON: " + line);
      return json;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.7 ms left counts as 0 and times out. A partial line stays in
    // buffered_ for the next call.
    if (left.count() <= 0) return std::unexpected("timed out");
    pollfd p{from_child_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) return std::unexpected("the test window ended");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<util::Json, std::string> TestWindow::command(const util::Json& cmd,
                                                           std::chrono::milliseconds timeout) {
  util::Json tagged = cmd;
  // Ids start at 1, so the -1 used below for an answer without an id matches no request.
  const std::int64_t id = ++next_id_;
  tagged["id"] = id;
  std::string line = tagged.dump() + "\n";
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return std::unexpected("could not write to the test window");
  // One deadline covers all the lines read, so skipped answers don't extend the wait. If command 4
  // timed out, command 5 may read answer 4 first, drop it and read on.
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::expected<util::Json, std::string> reply;
  do {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    reply = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!reply) return reply;
  } while (reply->value("id", std::int64_t{-1}) != id);
  // An answer without "ok" counts as a refusal; its "error" text is returned, or the whole answer
  // when it has none.
  if (!reply->value("ok", false)) return std::unexpected(reply->value("error", reply->dump()));
  return reply;
}

std::expected<TestWindow::Field, std::string> TestWindow::get(const std::string& widget) {
  auto reply = command({{"cmd", "get"}, {"widget", widget}});
  if (!reply) return std::unexpected(reply.error());
  Field f;
  f.text = reply->value("text", "");
  f.caret = reply->value("caret", 0);
  // Anything but an array, such as null or a missing key, leaves the selection unset.
  if (auto sel = reply->find("selection"); sel != reply->end() && sel->is_array())
    f.selection = std::make_pair((*sel)[0].get<int>(), (*sel)[1].get<int>());
  return f;
}

// False covers a refusal, a timeout and an ended child alike; call command() directly when the
// reason matters.
bool TestWindow::set(const std::string& widget, const std::string& text) {
  return command({{"cmd", "set"}, {"widget", widget}, {"text", text}}).has_value();
}

bool TestWindow::caret(const std::string& widget, int position) {
  return command({{"cmd", "caret"}, {"widget", widget}, {"pos", position}}).has_value();
}

bool TestWindow::select(const std::string& widget, int start, int end) {
  return command({{"cmd", "select"}, {"widget", widget}, {"start", start}, {"end", end}})
      .has_value();
}

bool TestWindow::focus(const std::string& widget) {
  return command({{"cmd", "focus"}, {"widget", widget}}).has_value();
}

bool TestWindow::present() { return command({{"cmd", "present"}}).has_value(); }

// An empty list also stands for a failed command, so it doesn't prove that no chord arrived.
std::vector<std::string> TestWindow::keys() {
  auto reply = command({{"cmd", "keys"}});
  if (!reply) return {};
  return reply->value("keys", std::vector<std::string>{});
}

bool TestWindow::copy_text(const std::string& text) {
  return command({{"cmd", "copy"}, {"text", text}}).has_value();
}

bool TestWindow::select_primary(const std::string& text) {
  return command({{"cmd", "copy"}, {"text", text}, {"selection", "primary"}}).has_value();
}

bool TestWindow::copy_image(int width, int height) {
  return command({{"cmd", "copy_image"}, {"width", width}, {"height", height}}).has_value();
}

std::expected<util::Json, std::string> TestWindow::clipboard() {
  return command({{"cmd", "clipboard"}});
}

std::expected<util::Json, std::string> TestWindow::primary() {
  return command({{"cmd", "clipboard"}, {"selection", "primary"}});
}

}  // namespace quill::test
