/*
 * Mounts a tmpfs limited to the asked size or, when that is refused, puts a soft file-size limit
 * on the whole process. make() picks one of the two and records it in mounted_, which grow() and
 * the destructor follow.
 */
#include "support/small_disk.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <sys/mount.h>

namespace quill::test {

std::expected<std::unique_ptr<SmallDisk>, std::string> SmallDisk::make(std::filesystem::path folder,
                                                                       std::size_t room) {
  std::unique_ptr<SmallDisk> disk(new SmallDisk);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  disk->folder_ = std::move(folder);
  const auto options = fmt::format("size={},mode=0700", room);
  if (::mount("tmpfs", disk->folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
      0) {
    disk->mounted_ = true;
    return disk;
  }
  disk->why_not_mounted_ =
      fmt::format("no tmpfs of its own here (mount: {})", std::strerror(errno));
  if (::getrlimit(RLIMIT_FSIZE, &disk->saved_) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  // SIGXFSZ ends the process by default; with it ignored, a write past the limit fails with EFBIG
  // instead.
  disk->saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  if (auto r = disk->grow(room); !r) return std::unexpected(r.error());
  return disk;
}

std::expected<void, std::string> SmallDisk::grow(std::size_t room) {
  if (mounted_) {
    const auto options = fmt::format("size={},mode=0700", room);
    // A remount changes the size in place and keeps the files.
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                options.c_str()) != 0)
      return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
  rlimit limit = saved_;
  limit.rlim_cur = static_cast<rlim_t>(room);
  // The soft limit may not exceed the hard one: a room of 8192 under a hard limit of 4096 becomes
  // 4096.
  if (saved_.rlim_max != RLIM_INFINITY && limit.rlim_cur > saved_.rlim_max)
    limit.rlim_cur = saved_.rlim_max;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

SmallDisk::~SmallDisk() {
  if (mounted_) {
    // A busy mount refuses the plain unmount; MNT_DETACH takes it out of the tree at once.
    if (::umount2(folder_.c_str(), 0) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
    return;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  std::signal(SIGXFSZ, saved_handler_ ? saved_handler_ : SIG_DFL);
}

}  // namespace quill::test
