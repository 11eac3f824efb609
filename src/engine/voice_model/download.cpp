/*
 * Brings one model's files to the state the manifest describes and measures how fast their bytes
 * arrive. ensure_model checks the paths, takes a lock on the model that it holds until it returns,
 * then walks the files in manifest order: one the cache trusts is skipped, one whose digest
 * matches is recorded, and the rest go to download_file. That function fills a partial file,
 * hashes it and renames it over the destination. The lock table and the meter are function-local
 * statics, so passes on different threads share them.
 */
#include "engine/voice_model/download.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "util/crypto.h"

namespace quill::engine::voice_model {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const fs::path& path, int err) {
  return fmt::format("{}: {}", path.string(), std::strerror(err));
}

// Models being worked on, by models folder and id.
class ModelLocks {
 public:
  // The stop flag is read only while the key is busy, so a free key is granted even to a stopped
  // client. On false nothing was inserted and the caller must not release the key.
  bool acquire(const std::string& key, const HttpClient& client) {
    std::unique_lock lock(mutex_);
    while (busy_.contains(key)) {
      if (client.stopped()) return false;
      // Polls the stop flag as well; this is not a behaviour's own wait.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    busy_.insert(key);
    return true;
  }
  void release(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(key);
    }
    // Wakes all waiters because they share one condition variable while waiting for different
    // keys; waking a single one could pick a pass whose own key is still busy.
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

ModelLocks& model_locks() {
  static ModelLocks locks;
  return locks;
}

// Frees the key on every way out of ensure_model, but only if acquire succeeded: a pass that gave
// up waiting must not erase the key another pass still holds.
class ModelGuard {
 public:
  explicit ModelGuard(std::string key) : key_(std::move(key)) {}
  ~ModelGuard() {
    if (held_) model_locks().release(key_);
  }
  bool acquire(const HttpClient& client) { return held_ = model_locks().acquire(key_, client); }

 private:
  std::string key_;
  bool held_ = false;
};

}  // namespace

void DownloadMeter::received(std::uint64_t bytes) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  // The sample is taken before the chunk is added to total_. Chunks within 250 ms of the last
  // sample only raise the total, which keeps the queue to about forty entries. The front is
  // dropped only once the second sample is itself WINDOW old, so one sample from the window's
  // start or before it stays as the base.
  if (samples_.empty() || now - samples_.back().first >= std::chrono::milliseconds(250))
    samples_.emplace_back(now, total_);
  while (samples_.size() > 1 && now - samples_[1].first >= WINDOW) samples_.pop_front();
  total_ += bytes;
  last_ = now;
}

// Divides the bytes since the base sample by the time since it. With samples (0 s, 0) and (2 s,
// 3000) and a total of 5000, a call at 4 s gives 5000 / 4 = 1250 bytes a second.
std::optional<double> DownloadMeter::rate() const {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  if (!last_ || now - *last_ >= STALL) return std::nullopt;
  // The oldest sample still inside the window (or the one just before it).
  std::size_t i = 0;
  while (i + 1 < samples_.size() && now - samples_[i + 1].first >= WINDOW) ++i;
  if (i >= samples_.size()) return std::nullopt;
  const std::chrono::duration<double> span = now - samples_[i].first;
  if (span < std::chrono::seconds(1)) return std::nullopt;
  return static_cast<double>(total_ - samples_[i].second) / span.count();
}

DownloadMeter& download_meter() {
  static DownloadMeter meter;
  return meter;
}

fs::path part_path(const fs::path& path) { return fs::path(path.string() + ".part"); }

std::expected<std::string, std::string> sha256_file(const fs::path& path, const StopFlag& stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(path, errno));
  util::Sha256 hasher;
  std::uint8_t buffer[8192];
  while (true) {
    if (stop && stop->load()) {
      ::close(fd);
      return std::unexpected(fmt::format("{}: hashing stopped", path.string()));
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any byte was taken, so the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(path, err));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  auto digest = hasher.final();
  return util::hex(digest);
}

// `hashed` rises only after the transfer has succeeded, so a failed request leaves it alone. A
// failed transfer keeps the partial file for the next call to resume, while a digest mismatch
// removes it, since continuing from wrong bytes could not succeed.
std::expected<void, std::string> download_file(const HttpClient& client, const std::string& url,
                                               const fs::path& destination, const FileEntry& file,
                                               std::uint64_t& hashed) {
  const fs::path partial = part_path(destination);
  std::error_code ec;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec)
      return std::unexpected(
          fmt::format("{}: {}", destination.parent_path().string(), ec.message()));
  }
  std::uint64_t offset = 0;
  auto have = fs::file_size(partial, ec);
  // Only a partial file shorter than the manifest's size is continued. With 40 of 100 bytes on
  // disk the request asks for bytes=40-; with 100 or 120 the offset stays 0 and no Range header is
  // sent. A missing file sets ec and also leaves 0.
  if (!ec && have < file.size) offset = have;

  std::vector<std::string> headers;
  if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));

  std::FILE* out = nullptr;
  std::string file_error;
  HttpClient::Stream stream;
  // The file is opened here and not before the request, so an error status cannot truncate a
  // partial file that is worth keeping.
  stream.on_status = [&](long status) {
    // A 206 continues the partial file; any other success starts it again.
    out = std::fopen(partial.c_str(), status == 206 ? "ab" : "wb");
    if (!out) {
      file_error = errno_text(partial, errno);
      return false;
    }
    // Unbuffered: each chunk is on disk before the next is read, so the partial file's size is
    // what was received (the progress shown to the user counts it).
    std::setvbuf(out, nullptr, _IONBF, 0);
    return true;
  };
  stream.on_data = [&](std::string_view chunk) {
    if (chunk.empty()) return true;
    std::size_t written = std::fwrite(chunk.data(), 1, chunk.size(), out);
    if (written != chunk.size()) {
      // fwrite need not set errno on a short write, so EIO gives the message a cause when errno is
      // zero.
      file_error = errno_text(partial, errno ? errno : EIO);
      return false;
    }
    download_meter().received(chunk.size());
    return true;
  };
  auto status = client.get_stream(url, headers, stream);
  // After a refusal by a callback, get_stream says only that the receiver stopped it; file_error
  // holds the real reason and so comes first.
  if (!status) {
    if (out) std::fclose(out);
    return std::unexpected(file_error.empty() ? status.error() : file_error);
  }
  if (out) {
    bool flushed = std::fflush(out) == 0;
    // Kept before fclose can change errno, so the message describes whichever of the two steps
    // failed first.
    int err = errno;
    bool closed = std::fclose(out) == 0;
    if (!flushed || !closed) return std::unexpected(errno_text(partial, flushed ? errno : err));
  }
  ++hashed;
  // Hashes the whole file from disk, so bytes kept from an earlier attempt are checked together
  // with the new ones.
  auto digest = sha256_file(partial);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != file.sha256) {
    fs::remove(partial, ec);
    return std::unexpected(fmt::format("{} failed its SHA-256 check", file.path));
  }
  // The partial file lies in the destination's own folder, so the rename replaces the old file in
  // one step.
  fs::rename(partial, destination, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", destination.string(), ec.message()));
  return {};
}

std::expected<void, std::string> ensure_model(const HttpClient& client, std::string_view base,
                                              const fs::path& dir, std::string_view model_id,
                                              const Manifest& manifest, Verified& cache,
                                              std::uint64_t& hashed, bool anew) {
  auto it = manifest.models.find(std::string(model_id));
  if (it == manifest.models.end())
    return std::unexpected(fmt::format("{} is not in the manifest", model_id));
  // A manifest is checked for safe paths when it is verified; checking again here keeps every
  // write inside the models folder whatever way the manifest was made.
  bool safe = is_safe_path(model_id, false);
  for (const auto& file : it->second.files) safe = safe && is_safe_path(file.path, true);
  if (!safe)
    return std::unexpected(
        fmt::format("manifest: {} names a path outside the models folder", model_id));

  std::error_code ec;
  // The lock key uses the resolved folder, so two spellings of one folder, such as a symlink and
  // its target, lead to the same lock.
  fs::path canonical_dir = fs::weakly_canonical(dir, ec);
  if (ec) canonical_dir = fs::absolute(dir, ec);
  ModelGuard guard((canonical_dir / std::string(model_id)).string());
  if (!guard.acquire(client))
    return std::unexpected(fmt::format("{}: stopped while another pass held it", model_id));

  for (const auto& file : it->second.files) {
    const fs::path destination = dir / std::string(model_id) / file.path;
    if (!anew) {
      if (cache.trusts(dir, model_id, file)) continue;
      // Taken before hashing, so the recorded stamp describes the file as it was when reading
      // began and not a later state.
      auto stamp = Verified::stamp(destination, file);
      // Counted before the attempt: a missing file adds one here and another in download_file. Its
      // hashing error is not returned but leads to a download, just as a mismatch does.
      ++hashed;
      auto digest = sha256_file(destination);
      if (digest && *digest == file.sha256) {
        if (stamp) cache.files[cache_key(model_id, file.path)] = std::move(*stamp);
        continue;
      }
    }
    auto url = fmt::format("{}/models/{}/{}", base, model_id, file.path);
    auto done = download_file(client, url, destination, file, hashed);
    // The first failure ends the pass, and files finished before it keep their cache entries.
    if (!done) return std::unexpected(done.error());
    cache.record(dir, model_id, file);
  }
  return {};
}

}  // namespace quill::engine::voice_model
