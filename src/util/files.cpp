/*
 * Does file work directly on POSIX descriptors, so that modes, flushing and link handling are
 * under its control. write_atomic() fills a temporary file and renames it into place, while
 * copy_private() writes straight into its destination; both send their data through write_all().
 * FileLock owns a descriptor whose flock lasts as long as it stays open, and moving the object
 * hands the descriptor on. Error paths save errno before they clean up, since close() and unlink()
 * may change it.
 */
#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/crypto.h"
#include "util/thread.h"

namespace quill::util {
namespace fs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::strerror(err); }

// write() may take only part of the data. After 60 of 100 bytes the view is cut to the remaining
// 40 and the loop goes on; a signal that interrupts a call leads to a retry.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view contents,
                                              std::optional<fs::perms> mode) {
  // The mode of an existing regular file beats the argument: asking for 0600 over a 0644 file
  // leaves 0644.
  mode_t file_mode = mode ? static_cast<mode_t>(*mode) & 07777 : 0600;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    file_mode = existing.st_mode & 07777;

  fs::path dir = path.parent_path();
  // A bare name such as "a.json" has no parent, so the current folder is used for the temporary
  // file and the later sync.
  if (dir.empty()) dir = ".";
  // Hidden, same folder (so the rename stays on one file system), and unguessable.
  fs::path temp = dir / fmt::format(".{}.tmp-{}", path.filename().string(), hex(random_bytes(6)));
  // O_EXCL refuses a name that exists already, even a link. The file stays 0600 while it is being
  // filled; the final mode comes afterwards.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", temp.string(), sys_error(errno)));

  auto fail = [&](std::string_view step) -> std::expected<void, std::string> {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("{} {}: {}", step, path.string(), sys_error(err)));
  };

  if (!write_all(fd, contents)) return fail("write");
  // The umask may have narrowed the mode given to open(); set it exactly.
  if (::fchmod(fd, file_mode) != 0) return fail("chmod");
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing contents.
  if (::fsync(fd) != 0) return fail("sync");
  int rc = ::close(fd);
  // Cleared even when close() failed, so that fail() doesn't close the number again, which another
  // thread may have been given meanwhile.
  fd = -1;
  if (rc != 0) return fail("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename");

  // Make the rename itself durable; a failure here doesn't undo a completed write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(errno));
  std::string out;
  char buf[1 << 16];
  while (true) {
    // A folder can be opened for reading, so it is this call that fails for one, with "Is a
    // directory".
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(sys_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void make_private(const fs::path& folder,
                  const std::function<void(std::string_view)>& on_folder_error) {
  std::error_code ec;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec && on_folder_error) on_folder_error(ec.message());

  // The call resets `ec`, so a failed permission change above doesn't stop the files from being
  // handled.
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    // symlink_status: a link is judged as a link, never by what it points at.
    auto status = it->symlink_status(type_ec);
    if (type_ec || status.type() != fs::file_type::regular) continue;
    std::error_code perm_ec;
    fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, perm_ec);
  }
}

std::expected<void, std::error_code> copy_private(const fs::path& source,
                                                  const fs::path& destination) {
  auto err = [] { return std::error_code(errno, std::generic_category()); };
  // The source is opened first, so a missing one leaves the destination untouched.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(err());
  int out =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    auto e = err();
    ::close(in);
    return std::unexpected(e);
  }
  auto fail = [&]() -> std::expected<void, std::error_code> {
    auto e = err();
    ::close(in);
    if (out >= 0) ::close(out);
    return std::unexpected(e);
  };
  // An existing destination keeps its mode through O_TRUNC; set it exactly.
  if (::fchmod(out, 0600) != 0) return fail();
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    if (!write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return fail();
  }
  if (::fsync(out) != 0) return fail();
  ::close(in);
  int rc = ::close(out);
  out = -1;
  // Both descriptors are closed by now, so the error is returned directly and not through fail().
  if (rc != 0) return std::unexpected(err());
  return {};
}

// Iterating a path merges repeated separators and gives an empty last part for a trailing one,
// which is dropped: "/x/" and "/x" both become "/" and "x". Neither "." nor ".." is resolved.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}

bool write_marker(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

void start_marker_writer(fs::path path) {
  auto thread =
      spawn_thread("marker-writer", 0, [path = std::move(path)] { (void)write_marker(path); });
  // Nobody joins the thread, so it must own what it uses: the path was moved into its closure.
  if (thread) thread->detach();
}

std::expected<FileLock, FileLock::Refusal> FileLock::take(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Refusal{false, path.string() + ": " + sys_error(errno)});
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd, path);
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    // This error means that another open of the file has the lock, so the caller can tell "in use"
    // from a real failure.
    if (err == EWOULDBLOCK) return std::unexpected(Refusal{true, path.string() + " is locked"});
    return std::unexpected(Refusal{false, path.string() + ": " + sys_error(err)});
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Any lock this object already holds is given up before it takes over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing releases the lock without an unlock call; the file itself stays on disk.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quill::util
