/*
 * Finds packed files by exact path in a linear search and decompresses them anew on each get(),
 * without a cache. resolve() adds the fallbacks for page requests on top of get().
 */
#include "config/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace quill::config {

const PackedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& e : entries_)
    if (path == e.path) return &e;
  return nullptr;
}

std::optional<Asset> AssetTable::get(std::string_view path) const {
  const PackedAsset* e = find(path);
  if (!e) return std::nullopt;
  Asset out{e->path, e->content_type, std::string(e->raw_size, '\0')};
  std::size_t decoded = e->raw_size;
  // An empty file skips the decoder and yields empty bytes; a stream that fails to decode is
  // reported like a missing file.
  if (e->raw_size > 0 &&
      BrotliDecoderDecompress(e->size, e->data, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.bytes.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.bytes.resize(decoded);
  return out;
}

std::optional<Asset> AssetTable::resolve(std::string_view path) const {
  std::string p(path.substr(0, path.find_first_of("?#")));
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (auto a = get(p)) return a;
  if (auto a = get(p + ".html")) return a;
  // Dropping the slash keeps "/docs/" from becoming "/docs//index.html"; for "/" it leaves an
  // empty string, so "/index.html" is tried.
  std::string dir = p;
  if (dir.back() == '/') dir.pop_back();
  if (auto a = get(dir + "/index.html")) return a;
  return get("/index.html");
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.emplace_back(e.path);
  return out;
}

std::vector<std::string> AssetTable::script_digests() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.digest) out.emplace_back(e.digest);
  return out;
}

}  // namespace quill::config
