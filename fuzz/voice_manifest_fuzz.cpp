// The voice-model records: the signed manifest with its minisign signature, and the
// verified-files cache ("models-verified.json"). The input is a signature, a line holding only
// "--", then a manifest; the whole input is also read as a cache file.
#include <cstdint>
#include <string_view>

#include "engine/voice_model/manifest.h"
#include "engine/voice_model/minisign.h"
#include "engine/voice_model/verified.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vm = quill::engine::voice_model;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view signature;
  std::string_view manifest = all;
  if (auto cut = all.find("\n--\n"); cut != std::string_view::npos) {
    signature = all.substr(0, cut);
    manifest = all.substr(cut + 4);
  }
  (void)vm::parse_signature(signature);
  (void)vm::signed_at(signature);
  (void)vm::base64_text(signature);
  if (auto parsed = vm::parse_manifest(manifest)) (void)vm::check_paths(*parsed);
  (void)vm::verified_from_json(all);
  return 0;
}
