/*
 * Binds and listens on the calling thread, so the outcome is known when the constructor returns,
 * then serves one connection on a second thread, which passes the line back under the mutex.
 */
#include "support/fake_listener.h"

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quill::test {

FakeListener::FakeListener(const std::filesystem::path& path, std::optional<char> answer) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bound_ =
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  thread_ = std::thread([this, answer] {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    // The line may come in pieces; if the peer closes or recv fails first, the part received is
    // still kept, and a newline stays in it.
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Kept before the answer, so a launch that has its answer finds its line here.
    {
      std::lock_guard lock(mutex_);
      line_ = got;
    }
    if (answer) (void)!::send(c, &*answer, 1, MSG_NOSIGNAL);
    ::close(c);
  });
}

FakeListener::~FakeListener() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string FakeListener::line() const {
  std::lock_guard lock(mutex_);
  return line_;
}

}  // namespace quill::test
