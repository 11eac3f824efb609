// Test fixture: a models folder, a signing key and a local downloads host holding a signed
// manifest and the model files it lists.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/voice_model/manifest.h"
#include "support/fake_cloud.h"
#include "support/fake_cloud_downloads.h"
#include "support/minisign_test_keys.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/json.h"

namespace quill::engine::voice_model::testing {

inline std::string sha_hex(const std::string& data) { return util::hex(util::sha256(data)); }

// model id -> (path -> contents)
using ModelFiles = std::map<std::string, std::map<std::string, std::string>>;

inline std::string manifest_json(const ModelFiles& models) {
  util::Json root = util::Json::object();
  util::Json m = util::Json::object();
  for (const auto& [id, files] : models) {
    util::Json list = util::Json::array();
    for (const auto& [path, body] : files)
      list.push_back({{"path", path}, {"sha256", sha_hex(body)}, {"size", body.size()}});
    m[id] = {{"files", list}};
  }
  root["models"] = m;
  return root.dump();
}

// The five models the system asks for, each with small files.
inline ModelFiles standard_models() {
  return {
      {"parakeet", {{"encoder.onnx", std::string(100, 'e')}, {"vocab.txt", "a\nb\nc\n"}}},
      {"silero-vad-v4", {{"silero_vad.onnx", std::string(64, 's')}}},
      {"pyannote-segmentation-3", {{"model.onnx", "segmentation"}}},
      {"wespeaker-resnet34", {{"model.onnx", "speaker"}}},
      {"embed-small", {{"model.onnx", "embedder"}, {"tokenizer/vocab.txt", "x y z"}}},
  };
}

class World {
 public:
  World() { add_downloads_routes(cloud, host); }

  std::filesystem::path dir() const { return temp.path() / "models"; }
  std::string base() const { return cloud.base_url(); }
  std::string pubkey() const { return key.public_key_text(); }

  // Puts a signed manifest for `models` and their files on the host.
  void publish(const ModelFiles& models, std::optional<std::int64_t> timestamp = 1'700'000'000) {
    std::string manifest = manifest_json(models);
    host.put("models-manifest.json", manifest);
    host.put("models-manifest.json.sig", key.signature_text(manifest, timestamp));
    for (const auto& [id, files] : models)
      for (const auto& [path, body] : files) host.put(id + "/" + path, body);
  }

  // Writes a signed kept manifest and, when `with_files`, the model files into the folder.
  void keep(const ModelFiles& models, bool with_files,
            std::optional<std::int64_t> timestamp = 1'700'000'000) {
    std::string manifest = manifest_json(models);
    test::write_text(dir() / "models-manifest.json", manifest);
    test::write_text(dir() / "models-manifest.json.sig", key.signature_text(manifest, timestamp));
    if (!with_files) return;
    for (const auto& [id, files] : models)
      for (const auto& [path, body] : files) test::write_text(dir() / id / path, body);
  }

  std::size_t requests_to(const std::string& name) const {
    return cloud.requests_to("/models/" + name).size();
  }
  // Requests for any file under "/models/<prefix>" ("parakeet/": any file of that model).
  std::size_t requests_under(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.path.starts_with("/models/" + prefix);
    return n;
  }

  test::TempDir temp;
  test::MinisignTestKey key;
  test::FakeCloud cloud;
  test::DownloadsHost host;
};

}  // namespace quill::engine::voice_model::testing
