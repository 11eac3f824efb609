// The packed interface files: a table generated when the program is built (by
// quill_pack_assets() in this folder's CMakeLists.txt) from a front-end folder, each file
// compressed with Brotli and looked up by its absolute path ("/index.html").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::config {

struct PackedAsset {
  const char* path;          // "/assets/index-3f2a.js"
  const char* content_type;  // "text/javascript"
  const std::uint8_t* data;  // Brotli stream
  std::size_t size;
  std::size_t raw_size;
  // A script's policy digest of its bytes as served ("'sha256-<base64>'"), worked out when the
  // table is packed; null for every other file.
  const char* digest;
};

struct Asset {
  std::string path;
  std::string content_type;
  std::string bytes;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const PackedAsset> entries) : entries_(entries) {}

  // The decompressed file at exactly `path`, or nothing.
  std::optional<Asset> get(std::string_view path) const;
  // The file a window's request for `path` is answered with: the path as given, then with
  // ".html", then with "/index.html" appended; "/index.html" when none of them exists.
  std::optional<Asset> resolve(std::string_view path) const;
  std::vector<std::string> paths() const;
  // One policy digest ('sha256-<base64>') per script file of the table, as packed.
  std::vector<std::string> script_digests() const;

 private:
  const PackedAsset* find(std::string_view path) const;
  std::span<const PackedAsset> entries_;
};

// The interface pages packed into the executable.
const AssetTable& ui_assets();

}  // namespace quill::config
