// Making one model's files present and correct: trust the verified-files cache where it can,
// hash where it must, and download what is missing or wrong into a partial file that resumes
// and only moves into place once its digest matches the manifest.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/voice_model/http_client.h"
#include "engine/voice_model/manifest.h"
#include "engine/voice_model/verified.h"
#include "util/clock.h"

namespace quill::engine::voice_model {

// How fast this process receives model files, from the chunks download_file writes: what a
// refusal made while voice is downloaded reads to say how long it will take.
class DownloadMeter {
 public:
  explicit DownloadMeter(util::Clock& clock = util::system_clock()) : clock_(clock) {}
  void received(std::uint64_t bytes);
  // Bytes a second over the last WINDOW; none when less than a second of it is known, or when
  // nothing came for STALL (a stalled or ended download promises nothing).
  std::optional<double> rate() const;
  static constexpr std::chrono::seconds WINDOW{10};
  static constexpr std::chrono::seconds STALL{5};

 private:
  util::Clock& clock_;
  mutable std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::optional<util::Clock::TimePoint> last_;
  // (when, bytes received before then), a quarter of a second apart at least.
  std::deque<std::pair<util::Clock::TimePoint, std::uint64_t>> samples_;
};
// The process's meter, which download_file feeds.
DownloadMeter& download_meter();

// The destination's path with ".part" appended.
std::filesystem::path part_path(const std::filesystem::path& path);

// SHA-256 as 64 lower-case hexadecimal characters, read in blocks of 8,192 bytes. Ends early with
// an error once `stop` is set.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path,
                                                    const StopFlag& stop = nullptr);

std::expected<void, std::string> download_file(const HttpClient& client, const std::string& url,
                                               const std::filesystem::path& destination,
                                               const FileEntry& file, std::uint64_t& hashed);

// Only one pass at a time works on a given model of a models folder, so two passes never write
// the same partial file at once; a second pass waits for the first to finish that model.
// `anew`: every file is downloaded again whatever is on disk (a model that matched its digests
// yet did not load); each download is checked against its digest before it replaces the file.
std::expected<void, std::string> ensure_model(const HttpClient& client, std::string_view base,
                                              const std::filesystem::path& dir,
                                              std::string_view model_id, const Manifest& manifest,
                                              Verified& cache, std::uint64_t& hashed,
                                              bool anew = false);

}  // namespace quill::engine::voice_model
