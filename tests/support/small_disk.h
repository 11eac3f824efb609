// A folder with little room on its disk, for tests of a full disk. Where this process may mount
// (root), it is a tmpfs of its own of the asked size; otherwise a file-size limit on this
// process (RLIMIT_FSIZE, with SIGXFSZ ignored) has the same effect on one file written in it.
// Either way the kernel cuts a write short at the edge and refuses the next one.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/resource.h>

namespace quill::test {

class SmallDisk {
 public:
  // `folder` is made when missing; `room` is in bytes (a whole number of 4 KiB pages).
  static std::expected<std::unique_ptr<SmallDisk>, std::string> make(std::filesystem::path folder,
                                                                     std::size_t room);
  // Unmounts the tmpfs (its files go with it) or lifts the limit.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // Whether it is a filesystem of its own (else the file-size limit).
  bool mounted() const { return mounted_; }
  // Why it is not: the mount's refusal, for a test that needs a filesystem of its own to say
  // why it skips.
  const std::string& why_not_mounted() const { return why_not_mounted_; }
  // Gives the disk `room` bytes in all: room comes back.
  std::expected<void, std::string> grow(std::size_t room);

 private:
  SmallDisk() = default;
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_not_mounted_;
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
};

}  // namespace quill::test
