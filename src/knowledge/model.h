// The embedding model of the knowledge base: loaded lazily from the "embed-small" folder of the
// voice models, reloaded when its file changes, and followed after every load by a pass that
// gives vectors to the stored passages that lack one (clearing them all first when they were
// made by another model).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/embed.h"
#include "knowledge/kb.h"
#include "util/clock.h"

namespace quill::knowledge {

using Vectors = std::vector<std::vector<float>>;

// What a writer of vectors reports when the store's vectors now belong to another model.
inline constexpr std::string_view MODEL_REPLACED = "the embedding model was replaced";

// Texts in, one vector per text out in the same order, or an error text.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::expected<Vectors, std::string> embed(std::span<const std::string> texts) = 0;
};

// The speech engine's text embedder behind its own lock, fed 16 texts at a time.
class Local : public Embedder {
 public:
  explicit Local(engine::embed::Embedder embedder) : embedder_(std::move(embedder)) {}
  std::expected<Vectors, std::string> embed(std::span<const std::string> texts) override;

 private:
  std::mutex mutex_;
  engine::embed::Embedder embedder_;
};

// A loaded model and the identity of the file it came from.
struct LoadedModel {
  std::shared_ptr<Embedder> embedder;
  std::string identity;
};

// "embed-small:{size}:{mtime}" of the model file, or nothing when its metadata can't be read.
std::optional<std::string> model_identity(const std::filesystem::path& models);

// Whether vectors of `identity` may be written now: the store's vectors belong to that model, or
// to none yet. Called with the Kb lock held.
bool vectors_belong_to(store::Connection& conn, const std::string& identity);

class Model {
 public:
  // Makes the embedder from the models folder (tests put a scripted one in its place).
  using Loader = std::function<std::expected<std::shared_ptr<Embedder>, std::string>(
      const std::filesystem::path&)>;
  static Loader local_loader();

  explicit Model(std::filesystem::path models, Loader loader = local_loader(),
                 util::Clock& clock = util::system_clock());
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The loaded model, loading it on first use or after its file changed (which starts a
  // re-embedding pass over `kb`); none when the file is missing or can't be loaded.
  std::optional<LoadedModel> get(const KbHandle& kb);

  // Whether a warm-up or a re-embedding pass runs (the answer of "kb_indexing").
  bool indexing() const { return busy_->load() > 0; }
  std::shared_ptr<std::atomic<int>> busy() const { return busy_; }
  // The identity of the model loaded now, if any.
  std::optional<std::string> loaded_identity() const;

  // Waits until the first get() of the run or until `limit` has passed on the clock; true for a
  // use, false for the time-out.
  bool wait_first_use(std::chrono::nanoseconds limit);
  util::Clock& clock() const { return clock_; }

 private:
  std::filesystem::path models_;
  Loader loader_;
  util::Clock& clock_;
  std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);

  struct Current {
    std::mutex mutex;
    std::optional<std::string> identity;
  };
  mutable std::mutex cache_mutex_;
  std::shared_ptr<Current> current_ = std::make_shared<Current>();
  std::shared_ptr<Embedder> cached_;

  std::mutex first_use_mutex_;
  std::condition_variable_any first_use_cv_;
  bool first_use_ = false;
};

// The re-embedding pass (its own thread): clears the stored vectors when they belong to another
// model, then embeds the passages without a vector 32 at a time, then the questions. It stops
// as soon as `still_loaded` says its model was replaced, and writes a batch only while the
// store's vectors belong to its model.
void embed_stored_passages(const KbHandle& kb, const LoadedModel& model,
                           const std::function<bool()>& still_loaded);

}  // namespace quill::knowledge
