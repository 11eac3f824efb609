// The signed models manifest: its records, reading, signature check, the path rule that keeps
// every listed file inside the models folder, the kept copy and the signing time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quill::engine::voice_model {

inline constexpr std::string_view MANIFEST_FILE = "models-manifest.json";
inline constexpr std::string_view VAD_MODEL = "silero-vad-v4";
inline constexpr std::string_view OPTIONAL_MODELS[] = {"pyannote-segmentation-3",
                                                       "wespeaker-resnet34", "embed-small"};

// "models-manifest.json.sig".
std::string signature_file_name();

struct FileEntry {
  std::string path;    // inside the model's folder, parts separated by "/"
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};

struct ModelEntry {
  std::vector<FileEntry> files;
  bool operator==(const ModelEntry&) const = default;
};

struct Manifest {
  std::unordered_map<std::string, ModelEntry> models;
};

// Base64 text (white space around it ignored) decoded to UTF-8 text.
std::expected<std::string, std::string> base64_text(std::string_view text);

// Public key and signature check over the exact bytes, then reading and the path rule.
std::expected<Manifest, std::string> verify_manifest(std::span<const std::uint8_t> manifest,
                                                     std::string_view signature,
                                                     std::string_view pubkey);
std::expected<Manifest, std::string> verify_manifest(std::string_view manifest,
                                                     std::string_view signature,
                                                     std::string_view pubkey);

// Reads the JSON only. Nothing read this way may be acted on before its signature was checked:
// use verify_manifest() or kept_manifest().
std::expected<Manifest, std::string> parse_manifest(std::string_view bytes);

std::expected<void, std::string> check_paths(const Manifest& manifest);
bool is_safe_path(std::string_view text, bool several_parts);

// The kept manifest when it and its signature verify against `pubkey`; nothing otherwise.
std::optional<Manifest> kept_manifest(const std::filesystem::path& dir, std::string_view pubkey);

// The bytes of the kept manifest and the text of its signature, from a pair that verifies.
struct KeptPair {
  std::string manifest;
  std::string signature;
  Manifest parsed;
};
// Reads the pair; when the two files in place do not verify together (a replacement was cut
// short), a complete staged pair beside them is used instead. The error is the verification's
// text, or the read error when a file can't be read.
std::expected<KeptPair, std::string> read_kept_pair(const std::filesystem::path& dir,
                                                    std::string_view pubkey, bool lossy_signature);

// Replaces the kept pair so that at every moment some pair on disk verifies: both new files are
// written whole beside the old ones first, then the signature and the manifest are moved into
// place. The error is the file error's text.
std::expected<void, std::string> write_kept_pair(const std::filesystem::path& dir,
                                                 std::string_view manifest,
                                                 std::string_view signature);

// The "timestamp:" of the trusted comment; nothing when the signature does not read.
std::optional<std::int64_t> signed_at(std::string_view signature);

// Whether a verified offer with signature `offered` may replace the kept one; `kept` is the
// kept signature file's text, or nothing when it can't be read.
bool offer_accepted(const std::optional<std::string>& kept, std::string_view offered);

}  // namespace quill::engine::voice_model
