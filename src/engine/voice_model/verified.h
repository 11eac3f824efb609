// The verified-files cache ("models-verified.json"): which model files were once found equal to
// the manifest's digest, with their size and modification time then, so that an unchanged file
// is trusted without reading it. Also the quick offline decision and the request to verify again
// after a failed engine load.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/voice_model/manifest.h"
#include "util/channel.h"
#include "util/clock.h"

namespace quill::engine::voice_model {

inline constexpr std::string_view VERIFIED_FILE = "models-verified.json";

struct Stamp {
  std::string sha256;  // the manifest's digest when the file was verified
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

struct Verified {
  std::uint64_t checked_at = 0;  // seconds since the epoch of the last completed online check
  std::unordered_map<std::string, Stamp> files;

  // An unreadable, missing or damaged file gives an empty cache.
  static Verified load(const std::filesystem::path& dir);
  // Written straight over the file; a failure is ignored.
  void save(const std::filesystem::path& dir) const;

  static std::optional<Stamp> stamp(const std::filesystem::path& file, const FileEntry& entry);
  // Stores the file's stamp under "{id}/{path}"; only for a file whose digest was found right.
  void record(const std::filesystem::path& dir, std::string_view model_id, const FileEntry& entry);
  bool trusts(const std::filesystem::path& dir, std::string_view model_id,
              const FileEntry& entry) const;
};

std::string cache_key(std::string_view model_id, std::string_view path);
std::string to_json(const Verified& cache);
std::optional<Verified> verified_from_json(std::string_view text);

enum class OfflineTrust { Untrusted, TrustedRefreshDue, Trusted };

OfflineTrust trusted_offline(const std::filesystem::path& dir, std::string_view pubkey,
                             std::string_view model_id, util::Clock& clock = util::system_clock());

// A failed load of an engine's model, as the voice setup task hears of it.
struct LoadProblem {
  std::string model_id;  // the engine's name
  std::string error;     // the loader's text, for the log
  // False when what runs the model is missing or unusable (whisper.cpp): a new copy of the model
  // can't help then.
  bool model_at_fault = true;
  bool operator==(const LoadProblem&) const = default;
};

// Shared by the engine cache and the voice setup task: a failed engine load throws the cache away
// and wakes the setup task, which verifies the model again, fetches it anew once per run, and
// says it is ready only once it loads.
class Reverify {
 public:
  void load_failed(const std::filesystem::path& dir, LoadProblem problem);
  // The setup task waits on this; a wake-up given while nobody waits is kept for the next wait.
  util::Notify& notification() { return notify_; }
  // The latest failure not taken yet (an earlier one that wasn't taken is replaced).
  std::optional<LoadProblem> take();
  // Whether any failure was reported in this run.
  bool fired() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::optional<LoadProblem> pending_;
  util::Notify notify_;
};

extern Reverify REVERIFY;

}  // namespace quill::engine::voice_model
