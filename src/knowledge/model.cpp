/*
 * Hands out the embedding model and keeps the stored vectors in step with it. Model::get compares
 * the size and modification time of the model file with the identity of the cached embedder, loads
 * on a difference, publishes the new identity and starts a detached thread that runs
 * embed_stored_passages. That pass reads and writes inside kb->with but embeds outside it, so it
 * checks again before writing that its model is still current. The shared Current tells an old
 * pass to stop, and the shared busy counter shows whether a pass runs.
 */
#include "knowledge/model.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "knowledge/knowledge_log.h"
#include "knowledge/questions.h"
#include "knowledge/sql.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::knowledge {

namespace {

constexpr std::size_t MODEL_GROUP = 16;
// Twice MODEL_GROUP, so a full batch passes through Local as two full groups.
constexpr std::int64_t PASSAGE_BATCH = 32;
// Part of the identity as well as of the path: changing it makes the next pass clear the stored
// vectors as another model's.
constexpr const char* MODEL_FOLDER = "embed-small";

}  // namespace

// The lock spans all groups, because the pass and the callers of get() share one embedder. 40
// texts go in as 16, 16 and 8; an empty span gives an empty result. An error in one group drops
// the vectors of the earlier ones.
std::expected<Vectors, std::string> Local::embed(std::span<const std::string> texts) {
  std::lock_guard lock(mutex_);
  Vectors out;
  out.reserve(texts.size());
  for (std::size_t at = 0; at < texts.size(); at += MODEL_GROUP) {
    auto group = texts.subspan(at, std::min(MODEL_GROUP, texts.size() - at));
    auto vectors = embedder_.embed(group);
    if (!vectors) return std::unexpected(vectors.error());
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::string> model_identity(const std::filesystem::path& models) {
  const auto file = models / MODEL_FOLDER / "model.onnx";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // A size of 10 and a time of 5 s and 7 ns give "embed-small:10:5.000000007".
  return fmt::format("{}:{}:{}.{:09}", MODEL_FOLDER, static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec));
}

bool vectors_belong_to(store::Connection& conn, const std::string& identity) {
  auto stored = conn.query_value<std::string>("SELECT value FROM meta WHERE key = 'embed_model'");
  // No row means that no model has claimed the store yet, so writing is allowed; another read
  // error refuses it.
  if (!stored) return stored.error().no_rows();
  return *stored == identity;
}

Model::Loader Model::local_loader() {
  return [](const std::filesystem::path& models)
             -> std::expected<std::shared_ptr<Embedder>, std::string> {
    auto loaded = engine::embed::Embedder::load(models);
    if (!loaded) return std::unexpected(loaded.error());
    return std::make_shared<Local>(std::move(*loaded));
  };
}

Model::Model(std::filesystem::path models, Loader loader, util::Clock& clock)
    : models_(std::move(models)), loader_(std::move(loader)), clock_(clock) {}

std::optional<std::string> Model::loaded_identity() const {
  // Takes only the small lock, not cache_mutex_, so it need not wait while get() loads a model.
  std::lock_guard lock(current_->mutex);
  return current_->identity;
}

bool Model::wait_first_use(std::chrono::nanoseconds limit) {
  std::unique_lock lock(first_use_mutex_);
  return clock_.wait_for(lock, first_use_cv_, limit, [this] { return first_use_; });
}

std::optional<LoadedModel> Model::get(const KbHandle& kb) {
  {
    // Set before the file is looked at, so a get() that finds no model still ends wait_first_use.
    // The flag is never cleared.
    std::lock_guard lock(first_use_mutex_);
    first_use_ = true;
  }
  first_use_cv_.notify_all();
  const auto start = std::chrono::steady_clock::now();
  auto identity = model_identity(models_);
  if (!identity) return std::nullopt;

  // Held through the load: callers that arrive meanwhile wait here, then find the cached model
  // instead of loading it again.
  std::lock_guard cache(cache_mutex_);
  {
    std::lock_guard lock(current_->mutex);
    if (cached_ && current_->identity == identity) return LoadedModel{cached_, *identity};
  }
  auto loaded = loader_(models_);
  // The old embedder and identity stay as they were. While the file differs from that identity,
  // each get() tries the loader again.
  if (!loaded) {
    log()->warn("knowledge: embedding model not loaded: {}", loaded.error());
    return std::nullopt;
  }
  cached_ = *loaded;
  {
    std::lock_guard lock(current_->mutex);
    // From here on still_loaded is false for a pass of the previous model.
    current_->identity = *identity;
  }
  log()->debug("knowledge: embedding model loaded in {}",
               ms_text(std::chrono::steady_clock::now() - start));
  LoadedModel model{cached_, *identity};
  // Raised before the thread starts, so indexing() is already true when get() returns.
  busy_->fetch_add(1);
  // Holds current_ by shared pointer, not this, because the detached pass may outlive the Model.
  // The pass calls it inside kb->with, so current_->mutex must not be held while entering the Kb.
  auto still_loaded = [current = current_, identity = *identity] {
    std::lock_guard lock(current->mutex);
    return current->identity == identity;
  };
  auto pass = util::spawn_thread("kb-reembed", 0, [kb, model, still_loaded, busy = busy_] {
    struct Lower {
      std::shared_ptr<std::atomic<int>> busy;
      ~Lower() { busy->fetch_sub(1); }
    } lower{busy};
    embed_stored_passages(kb, model, still_loaded);
  });
  if (pass) {
    pass->detach();
  } else {
    // The thread never ran, so its Lower can't take the count back.
    busy_->fetch_sub(1);
    log()->warn("knowledge: embedding stored passages failed: {}", pass.error());
  }
  return model;
}

namespace {

struct Pending {
  std::int64_t id = 0;
  std::string text;
};

enum class Step { go_on, done, replaced };

}  // namespace

void embed_stored_passages(const KbHandle& kb, const LoadedModel& model,
                           const std::function<bool()>& still_loaded) {
  std::string failure;
  bool replaced = false;
  for (;;) {
    std::vector<Pending> batch;
    auto read = kb->with([&](Kb& k) -> std::expected<Step, std::string> {
      if (!still_loaded()) return Step::replaced;
      auto& conn = k.connection();
      auto tx = store::Transaction::begin(conn);
      if (!tx) return std::unexpected(tx.error().text());
      auto stored =
          conn.query_value<std::string>("SELECT value FROM meta WHERE key = 'embed_model'");
      // Clearing the old vectors and storing the new identity share one transaction, so old
      // vectors are not committed under the new name. With no stored identity there is nothing to
      // clear.
      if (!stored || *stored != model.identity) {
        if (stored)
          if (auto r = conn.execute_batch(
                  "UPDATE chunks SET vector = NULL; UPDATE questions SET vector = NULL;");
              !r)
            return std::unexpected(r.error().text());
        if (auto r =
                conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('embed_model', ?1)",
                             model.identity);
            !r)
          return std::unexpected(r.error().text());
      }
      // Written passages drop out of this query, which moves the loop forward: 40 passages give
      // batches of 32 and 8, then an empty one that ends it.
      auto rows = conn.query_rows<Pending>(
          "SELECT c.id, f.text FROM chunks c JOIN chunks_fts f ON f.rowid = c.id "
          "WHERE c.vector IS NULL LIMIT ?1",
          [](const store::Statement& s) -> store::SqlResult<Pending> {
            auto id = s.int64(0);
            if (!id) return std::unexpected(id.error());
            auto text = s.text(1);
            if (!text) return std::unexpected(text.error());
            return Pending{*id, std::move(*text)};
          },
          PASSAGE_BATCH);
      if (!rows) return std::unexpected(rows.error().text());
      if (auto r = tx->commit(); !r) return std::unexpected(r.error().text());
      batch = std::move(*rows);
      return batch.empty() ? Step::done : Step::go_on;
    });
    if (!read) {
      failure = read.error();
      break;
    }
    if (*read == Step::replaced) {
      replaced = true;
      break;
    }
    if (*read == Step::done) break;

    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (auto& p : batch) texts.push_back(std::move(p.text));
    auto vectors = model.embedder->embed(texts);
    if (!vectors) {
      failure = vectors.error();
      break;
    }
    // Checked before the write below, which pairs vectors with batch ids by index.
    if (vectors->size() != texts.size()) {
      failure = "embedding failed";
      break;
    }
    auto wrote = kb->with([&](Kb& k) -> std::expected<Step, std::string> {
      auto& conn = k.connection();
      // The model may have been replaced while embedding ran outside the Kb; the batch is then
      // dropped unwritten.
      if (!still_loaded() || !vectors_belong_to(conn, model.identity)) return Step::replaced;
      auto tx = store::Transaction::begin(conn);
      if (!tx) return std::unexpected(tx.error().text());
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (auto r = exec(conn, "UPDATE chunks SET vector = ?2 WHERE id = ?1",
                          {batch[i].id, Blob{encode_vector((*vectors)[i])}});
            !r)
          return std::unexpected(r.error().text());
      if (auto r = tx->commit(); !r) return std::unexpected(r.error().text());
      return Step::go_on;
    });
    if (!wrote) {
      failure = wrote.error();
      break;
    }
    if (*wrote == Step::replaced) {
      replaced = true;
      break;
    }
  }
  // Questions come only after the passages ran out without a failure or a replacement.
  if (failure.empty() && !replaced) {
    auto questions = embed_questions(kb, model);
    if (!questions) {
      if (questions.error() == MODEL_REPLACED)
        replaced = true;
      else
        failure = questions.error();
    }
  }
  if (!failure.empty()) log()->warn("knowledge: embedding stored passages failed: {}", failure);
  if (replaced) log()->debug("knowledge: embedding pass of a replaced model stopped");
}

}  // namespace quill::knowledge
