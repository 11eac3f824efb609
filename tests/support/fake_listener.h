// A stand-in for a running program's single-instance listener, for tests of a launch that hands
// its arguments over.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quill::test {

// Listens on the Unix socket at `path`: takes one launch, keeps its line and answers as told
// ('1', '0', or nothing: the connection is closed unanswered).
class FakeListener {
 public:
  explicit FakeListener(const std::filesystem::path& path, std::optional<char> answer = '1');
  ~FakeListener();
  FakeListener(const FakeListener&) = delete;
  FakeListener& operator=(const FakeListener&) = delete;

  bool bound() const { return bound_; }
  // The line the launch sent; empty until one came.
  std::string line() const;

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string line_;
};

}  // namespace quill::test
