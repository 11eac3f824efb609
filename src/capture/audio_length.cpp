#include "capture/audio_length.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include <fcntl.h>
#include <ogg/ogg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/audio_store.h"
#include "util/log.h"

namespace quill::audio_store {

namespace fs = std::filesystem;

namespace {

// Opus granule positions count 48 kHz samples whatever the coded rate.
constexpr std::int64_t GRANULE_PER_MS = 48;
constexpr std::size_t FIRST_WINDOW = 64 * 1024;

struct Page {
  int serial = 0;
  std::int64_t granule = -1;
  bool first = false;
  std::vector<unsigned char> body;
};

// Every whole page in `bytes` (its CRC checked; bytes before the first page and torn pages are
// skipped), handed to `seen` in order.
template <class F>
void scan_pages(std::span<const char> bytes, F&& seen) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  if (buffer && !bytes.empty()) {
    std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_page page;
    for (;;) {
      const int r = ogg_sync_pageout(&sync, &page);
      if (r == 0) break;
      if (r < 0) continue;
      Page p;
      p.serial = ogg_page_serialno(&page);
      p.granule = ogg_page_granulepos(&page);
      p.first = ogg_page_bos(&page) != 0;
      if (p.first) p.body.assign(page.body, page.body + page.body_len);
      if (!seen(std::move(p))) break;
    }
  }
  ogg_sync_clear(&sync);
}

bool read_at(int fd, std::int64_t offset, std::vector<char>& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The files in `folder` named for the meeting, in name order; why not, when the folder can't be
// listed. Only a folder that isn't there (its parent is a folder and holds nothing of that name)
// means no files: a dangling link in its place, a file, a folder that can't be read or a disk
// that isn't mounted is not the same as no audio.
std::expected<std::vector<fs::path>, std::string> files_of(const fs::path& folder,
                                                           std::int64_t note_id) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    const int listing = ec.value();
    const fs::path above = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    struct stat parent {};
    struct stat self {};
    if (listing == ENOENT && ::stat(above.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
        ::lstat(folder.c_str(), &self) != 0 && errno == ENOENT)
      return out;
    return std::unexpected(ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    if (!belongs_to(it->path().filename().string(), note_id)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(it->path());
  }
  if (ec) return std::unexpected(ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::expected<std::int64_t, std::string> opus_length_ms(const fs::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const std::int64_t size = st.st_size;
  if (size == 0) return 0;
  const auto unreadable = [] { return std::unexpected(std::string("it can't be read")); };

  // The header page: the stream's serial number and the pre-skip.
  std::vector<char> head(static_cast<std::size_t>(std::min<std::int64_t>(size, FIRST_WINDOW)));
  if (!read_at(f.fd, 0, head)) return unreadable();
  std::optional<int> serial;
  std::int64_t pre_skip = 0;
  scan_pages(head, [&](Page p) {
    if (!p.first) return true;
    if (p.body.size() >= 19 && std::memcmp(p.body.data(), "OpusHead", 8) == 0) {
      serial = p.serial;
      pre_skip = std::int64_t(p.body[10]) | (std::int64_t(p.body[11]) << 8);
    }
    return false;
  });
  if (!serial) return std::unexpected(std::string("it has no Ogg Opus header"));

  // The last whole page of that stream, looked for in ever larger windows at the end.
  for (std::int64_t window = FIRST_WINDOW;; window *= 4) {
    const std::int64_t from = std::max<std::int64_t>(0, size - window);
    std::vector<char> tail(static_cast<std::size_t>(size - from));
    if (!read_at(f.fd, from, tail)) return unreadable();
    std::optional<std::int64_t> granule;
    scan_pages(tail, [&](Page p) {
      if (p.serial == *serial && p.granule >= 0) granule = p.granule;
      return true;
    });
    if (granule) return std::max<std::int64_t>(0, *granule - pre_skip) / GRANULE_PER_MS;
    if (from == 0) return 0;
  }
}

store::OrphanAudio orphan_audio(fs::path folder) {
  store::OrphanAudio audio;
  audio.length_ms = [folder](std::int64_t note_id) -> std::optional<std::int64_t> {
    auto files = files_of(folder, note_id);
    if (!files) {
      util::logger("notes")->warn("notes: recovery: can't list the audio folder {}: {}",
                                  folder.string(), files.error());
      return std::nullopt;
    }
    std::int64_t total = 0;
    bool measured = true;
    for (const auto& file : *files) {
      auto ms = opus_length_ms(file);
      if (ms) {
        total += *ms;
        continue;
      }
      util::logger("notes")->warn("notes: recovery: can't measure the audio {}: {}",
                                  file.filename().string(), ms.error());
      measured = false;
    }
    if (!measured) return std::nullopt;
    return total;
  };
  audio.remove = [folder](std::int64_t note_id) {
    auto files = files_of(folder, note_id);
    if (!files) return;
    for (const auto& file : *files) {
      // Only a file known to hold no sound goes.
      if (opus_length_ms(file) != 0) continue;
      std::error_code ec;
      if (fs::remove(file, ec))
        util::logger("notes")->info("notes: recovery: removed {}, which held no sound",
                                    file.filename().string());
      else if (ec)
        util::logger("notes")->warn("notes: recovery: could not remove {}: {}",
                                    file.filename().string(), ec.message());
    }
  };
  return audio;
}

}  // namespace quill::audio_store
