/*
 * Remembers which model files passed their hash check, so that a later start can trust them from
 * size and modification time alone. record() stores a Stamp per file, save() and load() carry the
 * stamps between runs as JSON, and trusts() compares them with the disk and the manifest.
 * trusted_offline() combines this with the kept manifest to decide whether voice can start without
 * network or hashing. When a model then fails to load, Reverify deletes the stamps and passes the
 * problem on to whoever calls take().
 */
#include "engine/voice_model/verified.h"

#include <fstream>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "engine/voice_model/record_json.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace quill::engine::voice_model {

namespace fs = std::filesystem;

Reverify REVERIFY;

// record() and trusts() must build the same key, such as "parakeet/vocab.txt", or a stamp is never
// found again.
std::string cache_key(std::string_view model_id, std::string_view path) {
  return fmt::format("{}/{}", model_id, path);
}

std::string to_json(const Verified& cache) {
  util::Json files = util::Json::object();
  for (const auto& [key, stamp] : cache.files) {
    util::Json entry = util::Json::object();
    entry["sha256"] = stamp.sha256;
    entry["size"] = stamp.size;
    entry["mtime_ns"] = stamp.mtime_ns;
    files[key] = std::move(entry);
  }
  util::Json root = util::Json::object();
  root["checked_at"] = cache.checked_at;
  root["files"] = std::move(files);
  // Bytes that aren't valid UTF-8 are replaced; the default handler would throw.
  return root.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

// All or nothing: one malformed entry discards the whole cache, which costs new hashing but never
// leaves a half-read record in use.
std::optional<Verified> verified_from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  auto fields = json::record_fields(*doc, "Verified", {"checked_at", "files"});
  if (!fields) return std::nullopt;
  auto checked_at = json::as_u64(*(*fields)[0]);
  if (!checked_at) return std::nullopt;
  const json::Value& files = *(*fields)[1];
  if (files.kind != json::Value::Kind::object) return std::nullopt;
  Verified cache;
  cache.checked_at = *checked_at;
  for (const auto& [key, value] : files.members) {
    auto f = json::record_fields(value, "Stamp", {"sha256", "size", "mtime_ns"});
    if (!f) return std::nullopt;
    auto sha = json::as_string(*(*f)[0]);
    auto size = json::as_u64(*(*f)[1]);
    auto mtime = json::as_u64(*(*f)[2]);
    if (!sha || !size || !mtime) return std::nullopt;
    // A key given twice keeps its later value.
    cache.files[key] = Stamp{std::move(*sha), *size, *mtime};
  }
  return cache;
}

// A missing or unreadable cache gives an empty one, which trusts no file.
Verified Verified::load(const fs::path& dir) {
  auto text = util::read_file(dir / VERIFIED_FILE);
  if (!text) return {};
  auto cache = verified_from_json(*text);
  return cache ? std::move(*cache) : Verified{};
}

void Verified::save(const fs::path& dir) const {
  std::ofstream out(dir / VERIFIED_FILE, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << to_json(*this);
}

// Reads only the file's metadata; the hash is copied from the manifest entry. A stamp therefore
// proves nothing about the contents by itself, and record() may be called only once they have been
// checked.
std::optional<Stamp> Verified::stamp(const fs::path& file, const FileEntry& entry) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const auto secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The limit is divided instead of multiplying secs, so the test itself can't overflow.
  // 1,700,000,000 s and 5 ns pass and become 1,700,000,000,000,000,005.
  if (secs > (max - nanos) / 1'000'000'000ULL) return std::nullopt;
  return Stamp{entry.sha256, static_cast<std::uint64_t>(st.st_size),
               secs * 1'000'000'000ULL + nanos};
}

void Verified::record(const fs::path& dir, std::string_view model_id, const FileEntry& entry) {
  auto s = stamp(dir / std::string(model_id) / entry.path, entry);
  // Without a stamp an earlier entry for the file stays as it was.
  if (s) files[cache_key(model_id, entry.path)] = std::move(*s);
}

bool Verified::trusts(const fs::path& dir, std::string_view model_id,
                      const FileEntry& entry) const {
  auto s = stamp(dir / std::string(model_id) / entry.path, entry);
  if (!s) return false;
  // The size on disk must match the manifest as well as the cache.
  if (s->size != entry.size) return false;
  auto it = files.find(cache_key(model_id, entry.path));
  if (it == files.end()) return false;
  // A rewrite of the same size shows in the modification time, and a new manifest with another
  // hash ends the trust even if the file wasn't touched.
  return it->second.size == s->size && it->second.mtime_ns == s->mtime_ns &&
         it->second.sha256 == entry.sha256;
}

namespace {
// A model the manifest doesn't name isn't trusted; one listed with no files is.
bool model_trusted(const Manifest& manifest, const Verified& cache, const fs::path& dir,
                   std::string_view id) {
  auto it = manifest.models.find(std::string(id));
  if (it == manifest.models.end()) return false;
  for (const auto& file : it->second.files)
    if (!cache.trusts(dir, id, file)) return false;
  return true;
}
}  // namespace

OfflineTrust trusted_offline(const fs::path& dir, std::string_view pubkey,
                             std::string_view model_id, util::Clock& clock) {
  const auto start = clock.now();
  auto manifest = kept_manifest(dir, pubkey);
  if (!manifest) return OfflineTrust::Untrusted;
  Verified cache = Verified::load(dir);
  for (std::string_view id : {model_id, VAD_MODEL})
    if (!model_trusted(*manifest, cache, dir, id)) return OfflineTrust::Untrusted;
  util::logger("voice_model")
      ->debug("voice: model files trusted in {} ms, no hashing",
              std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
  // Optional models can't hold voice back: a missing one only asks for a refresh.
  for (std::string_view id : OPTIONAL_MODELS)
    if (!model_trusted(*manifest, cache, dir, id)) return OfflineTrust::TrustedRefreshDue;
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return OfflineTrust::Trusted;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // A checked_at in the future gives age 0; the unsigned subtraction would wrap to a huge age.
  const std::uint64_t age = now > cache.checked_at ? now - cache.checked_at : 0;
  // Exactly one day (86,400 s) is still fresh; a refresh is due from the next second on.
  return age >= 86'401 ? OfflineTrust::TrustedRefreshDue : OfflineTrust::Trusted;
}

// The order matters: the stamps go first, so a check started by the wake-up can't trust the files
// again, and the problem and the flag are set before the notification. A problem not yet taken is
// replaced by the newer one.
void Reverify::load_failed(const fs::path& dir, LoadProblem problem) {
  std::error_code ec;
  fs::remove(dir / VERIFIED_FILE, ec);
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(problem);
  }
  flag_.store(true);
  notify_.notify_one();
}

std::optional<LoadProblem> Reverify::take() {
  std::lock_guard lock(mutex_);
  // Empties the slot under the lock, so each problem is handed out once.
  return std::exchange(pending_, std::nullopt);
}

}  // namespace quill::engine::voice_model
