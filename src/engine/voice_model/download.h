// Making one model's files present and correct: trust the verified-files cache where it can,
// hash where it must, and download what is missing or wrong into a partial file that resumes
// and only moves into place once its digest matches the manifest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/voice_model/http_client.h"
#include "engine/voice_model/manifest.h"
#include "engine/voice_model/verified.h"

namespace quill::engine::voice_model {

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
