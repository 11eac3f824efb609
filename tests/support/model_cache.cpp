#include "support/model_cache.h"

#include <mutex>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>

#include "support/audio_fixtures.h"
#include "support/test_paths.h"
#include "util/crypto.h"
#include "util/files.h"

namespace quill::test {

namespace fs = std::filesystem;

fs::path generated_models(const std::string& python3, const std::string& script) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const auto source = fs::path(source_dir()) / "tests" / "support" / script;
  auto text = util::read_file(source);
  if (!text) throw std::runtime_error("could not read " + source.string() + ": " + text.error());
  const auto digest = util::sha256(*text + '\0' + python3);
  const auto root = fs::path(binary_dir()) / "test-models";
  const auto folder = root / (script + "-" + util::hex(std::span(digest).first(8)));
  if (fs::is_directory(folder)) return folder;

  // Made beside the final folder and renamed into place, so another test process sees either no
  // folder or a whole one; of two processes that made it at once, the second keeps the first's.
  fs::create_directories(root);
  std::string pattern = (root / ".making-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("could not make a folder in " + root.string());
  const fs::path made = pattern;
  const auto out = made / "models";
  if (run_program({python3, source.string(), out.string()}) != 0) {
    std::error_code ec;
    fs::remove_all(made, ec);
    throw std::runtime_error("could not generate the test models with " + source.string());
  }
  std::error_code ec;
  fs::rename(out, folder, ec);
  fs::remove_all(made, ec);
  if (!fs::is_directory(folder))
    throw std::runtime_error("could not keep the models in " + folder.string());
  return folder;
}

fs::path generated_whisper_model() {
  return generated_models(QUILL_PYTHON3, "gen_whisper_model.py") / "ggml-test-multilingual.bin";
}

}  // namespace quill::test
