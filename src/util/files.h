// File helpers: replacing a file without ever leaving a half-written one, and restricting a
// folder to its owner.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quill::util {

// Writes `contents` to a new temporary file beside `path`, flushes it to disk and renames it over
// `path`, so readers see the old or the new file, never a mix. An existing file keeps its
// permissions; a new one gets `mode` (default 0600). The temporary file is removed on failure.
// The error names the step and the system's error text.
std::expected<void, std::string> write_atomic(
    const std::filesystem::path& path, std::string_view contents,
    std::optional<std::filesystem::perms> mode = std::nullopt);

// The whole file; the error is the system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Sets `folder` to 0700 (a failure calls `on_folder_error` with the system's error text and goes
// on), then sets every regular file directly inside it to 0600, ignoring failures. Symbolic
// links, sub-folders and entries whose type can't be read are left alone; sub-folders are not
// entered; a folder that can't be listed ends the work silently. Never fails its caller.
void make_private(const std::filesystem::path& folder,
                  const std::function<void(std::string_view)>& on_folder_error);

// Copies `source` to `destination` (replacing it) and flushes the copy to the storage device. The
// copy is created 0600 whatever the source's mode, since a data file may hold secrets; a link at
// `destination` is not followed. The error is the failing step's.
std::expected<void, std::error_code> copy_private(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination);

// Whether two paths name the same folder, compared component by component (a trailing separator
// doesn't count; nothing on disk is looked at).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes an empty file at `path`, creating or truncating it; false when it can't.
bool write_marker(const std::filesystem::path& path);
// The same on a thread of its own ("marker-writer"), so a caller on the audio path never waits
// for the disk; a failure is dropped.
void start_marker_writer(std::filesystem::path path);

// An exclusive advisory lock (flock) on a file, held until the object goes or the process ends.
// The file is created 0600 when missing and never written; its descriptor is closed on exec, so
// no program started later keeps the lock after this process is gone.
class FileLock {
 public:
  struct Refusal {
    bool held_elsewhere = false;  // another open of the file holds it (another process, usually)
    std::string text;
  };
  // Takes the lock without waiting.
  static std::expected<FileLock, Refusal> take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace quill::util
