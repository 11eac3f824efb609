/*
 * Checks loading, reloading and the re-embedding pass of Model, once with a small generated model
 * and otherwise with scripted embedders whose salt shows which model made a vector. Tests seed an
 * in-memory store, call get(), then poll until indexing() is false, because the pass runs on a
 * detached thread and its results are not there when get() returns. That wait also keeps the
 * locals captured by reference in the scripted hooks alive for as long as the pass uses them.
 */
#include "knowledge/model.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "engine/diarize_testing.h"
#include "knowledge/testing/fixtures.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::knowledge {
namespace {

using testing::count;
using testing::eventually;

// Passages (and their questions) of one imported document, without vectors.
void seed(const KbHandle& kb, int passages) {
  kb->with([&](Kb& k) {
    auto& c = k.connection();
    EXPECT_TRUE(c.execute_batch(
        "INSERT INTO documents (id, name, status, added_at) VALUES (1, 'd.md', 'ready', 1);"));
    for (int i = 1; i <= passages; ++i) {
      EXPECT_TRUE(c.execute("INSERT INTO chunks (id, doc_id) VALUES (?1, 1)", std::int64_t{i}));
      // The rowid must equal the chunk id: the pass joins the two tables on it, and a chunk
      // without its text row would not be selected.
      EXPECT_TRUE(c.execute("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)", std::int64_t{i},
                            "passage " + std::to_string(i)));
      EXPECT_TRUE(c.execute("INSERT INTO questions (chunk_id, doc_id, text) VALUES (?1, 1, ?2)",
                            std::int64_t{i}, "question " + std::to_string(i) + "?"));
    }
  });
}

// Reads the blob as hex text and turns each pair of digits back into a byte, so "0A3F" becomes the
// two bytes 0x0A and 0x3F, before decoding the floats.
std::vector<float> chunk_vector(const KbHandle& kb, std::int64_t id) {
  auto hex = kb->with([&](Kb& k) {
    return k.connection()
        .query_value<std::string>("SELECT hex(vector) FROM chunks WHERE id = ?1", id)
        .value_or("");
  });
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return decode_vector(bytes);
}

// Gives an empty string when no identity is stored or the read fails.
std::string stored_identity(const KbHandle& kb) {
  return kb->with([](Kb& k) {
    return k.connection()
        .query_value<std::string>("SELECT value FROM meta WHERE key = 'embed_model'")
        .value_or("");
  });
}

// Hands out the embedders of successive loads in turn.
Model::Loader loads_of(std::vector<std::shared_ptr<testing::ScriptedEmbedder>> embedders,
                       std::shared_ptr<std::atomic<int>> loads) {
  return
      [embedders, loads](
          const std::filesystem::path&) -> std::expected<std::shared_ptr<Embedder>, std::string> {
        // Failed loads count too. With one embedder in the list, the first load gets n = 0 and
        // succeeds, the second gets n = 1 and fails with "no more".
        const int n = loads->fetch_add(1);
        if (n >= static_cast<int>(embedders.size())) return std::unexpected(std::string("no more"));
        return std::static_pointer_cast<Embedder>(embedders[n]);
      };
}

TEST(KbModel, RealTinyModelEmbedsEveryStoredPassageAndQuestion) {
  const auto models = engine::testing::generated_models("gen_embed_models.py");
  auto kb = testing::memory_kb();
  // More than one batch of 32, so the pass has to go round its loop again for the remaining 8.
  seed(kb, 40);
  Model model(models);
  auto loaded = model.get(kb);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->identity, model_identity(models).value());
  EXPECT_TRUE(loaded->identity.starts_with("embed-small:"));
  ASSERT_TRUE(eventually([&] { return !model.indexing(); }));
  EXPECT_EQ(stored_identity(kb), loaded->identity);
  // 384 floats of 4 bytes each; a passage left without a vector has a null length and is not
  // counted.
  EXPECT_EQ(count(kb, "SELECT count(*) FROM chunks WHERE length(vector) = 384 * 4"), 40);
  EXPECT_EQ(count(kb, "SELECT count(*) FROM questions WHERE length(vector) = 384 * 4"), 40);

  // Groups of 16 give what the engine's embedder gives text by text.
  auto engine = engine::embed::Embedder::load(models).value();
  const std::vector<std::string> one = {"passage 17"};
  auto direct = engine.embed(one).value();
  EXPECT_EQ(chunk_vector(kb, 17), direct[0]);
}

// Starts each test with a model file and three seeded passages. A test that needs a changed file
// writes it again with another number, which gives it a new identity.
class ModelReload : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_model_file(dir_ / "models", 10);
    seed(kb_, 3);
  }

  test::TempDir dir_;
  KbHandle kb_ = testing::memory_kb();
  std::shared_ptr<std::atomic<int>> loads_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ModelReload, ChangedFileReloadsAndClearsEveryVector) {
  auto a = std::make_shared<testing::ScriptedEmbedder>();
  a->salt = "A";
  auto b = std::make_shared<testing::ScriptedEmbedder>();
  b->salt = "B";
  Model model(dir_ / "models", loads_of({a, b}, loads_));
  auto first = model.get(kb_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(model.get(kb_));  // same file: no second load
  ASSERT_TRUE(eventually([&] { return !model.indexing(); }));
  EXPECT_EQ(loads_->load(), 1);
  // The salt is appended to the text, so a vector of "passage 2A" can only come from the first
  // embedder.
  EXPECT_EQ(chunk_vector(kb_, 2), testing::text_vector("passage 2A"));

  // The new identity differs from the stored one, so the second pass clears all vectors before it
  // embeds with B.
  testing::write_model_file(dir_ / "models", 20);
  auto second = model.get(kb_);
  ASSERT_TRUE(second);
  EXPECT_NE(second->identity, first->identity);
  ASSERT_TRUE(eventually([&] { return !model.indexing(); }));
  EXPECT_EQ(stored_identity(kb_), second->identity);
  for (std::int64_t id = 1; id <= 3; ++id)
    EXPECT_EQ(chunk_vector(kb_, id), testing::text_vector("passage " + std::to_string(id) + "B"));
  // 16 bytes are four floats. This shows that the questions have vectors again, not which model
  // made them.
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM questions WHERE length(vector) = 16"), 3);
}

// Without the file there is no identity, so get() returns before it reaches the loader, the log or
// the busy count.
TEST_F(ModelReload, MissingFileIsSilent) {
  std::filesystem::remove(dir_ / "models" / "embed-small" / "model.onnx");
  util::LogCapture logs;
  Model model(dir_ / "models", loads_of({}, loads_));
  EXPECT_FALSE(model.get(kb_));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(model.indexing());
  EXPECT_EQ(loads_->load(), 0);
}

// The old embedder is still cached, but its identity no longer matches the file, so it isn't
// handed out. Each get() tries to load again, hence two warnings for two calls.
TEST_F(ModelReload, UnloadableNewFileGivesNoneNotTheOldModel) {
  auto a = std::make_shared<testing::ScriptedEmbedder>();
  Model model(dir_ / "models", loads_of({a}, loads_));
  ASSERT_TRUE(model.get(kb_));
  ASSERT_TRUE(eventually([&] { return !model.indexing(); }));
  testing::write_model_file(dir_ / "models", 30);
  util::LogCapture logs;
  EXPECT_FALSE(model.get(kb_));
  EXPECT_FALSE(model.get(kb_));
  EXPECT_EQ(logs.count("knowledge: embedding model not loaded: no more"), 2u);
}

TEST_F(ModelReload, ConcurrentColdCallersLoadOnce) {
  auto a = std::make_shared<testing::ScriptedEmbedder>();
  std::atomic<int> loads{0};
  Model model(
      dir_ / "models",
      [&](const std::filesystem::path&) -> std::expected<std::shared_ptr<Embedder>, std::string> {
        ++loads;
        // Keeps the first caller inside the loader, under the cache lock, long enough for the
        // second one to arrive and wait there.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // widen the window
        return std::static_pointer_cast<Embedder>(a);
      });
  // Debug level is needed because the "loaded in" line is logged at that level.
  util::LogCapture logs(spdlog::level::debug);
  std::thread t1([&] { EXPECT_TRUE(model.get(kb_)); });
  std::thread t2([&] { EXPECT_TRUE(model.get(kb_)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(eventually([&] { return !model.indexing(); }));
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(logs.count("knowledge: embedding model loaded in"), 1u);
  EXPECT_EQ(a->calls.load(), 2);  // one batch of passages, one of questions
}

TEST_F(ModelReload, ShortAnswerStopsThePass) {
  auto a = std::make_shared<testing::ScriptedEmbedder>();
  // Three passages get one vector too few, so the pass fails on the size check before it writes
  // any of them.
  a->short_by = 1;
  Model model(dir_ / "models", loads_of({a}, loads_));
  util::LogCapture logs;
  ASSERT_TRUE(model.get(kb_));
  ASSERT_TRUE(eventually([&] { return !model.indexing(); }));
  // The pass logs its failure before it lowers the busy count, so the line is there once
  // indexing() is false.
  EXPECT_TRUE(logs.contains("knowledge: embedding stored passages failed: embedding failed"));
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM chunks WHERE vector IS NULL"), 3);
  // A failure among the passages ends the pass before it reaches the questions.
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM questions WHERE vector IS NULL"), 3);
}

TEST_F(ModelReload, IndexingUntilThePassEnds) {
  auto a = std::make_shared<testing::ScriptedEmbedder>();
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  // Holds the pass in its first embed call; otherwise it could finish before indexing() is checked
  // below.
  a->before_embed = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
  };
  Model model(dir_ / "models", loads_of({a}, loads_));
  ASSERT_TRUE(model.get(kb_));
  EXPECT_TRUE(model.indexing());
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return !model.indexing(); }));
  EXPECT_EQ(count(kb_, "SELECT count(*) FROM questions WHERE vector IS NULL"), 0);
}

TEST_F(ModelReload, PassOfAReplacedModelWritesNothing) {
  auto a = std::make_shared<testing::ScriptedEmbedder>();
  a->salt = "A";
  auto b = std::make_shared<testing::ScriptedEmbedder>();
  b->salt = "B";
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  // Tells the test that A has read its batch. If the file changed earlier, A could stop at its
  // first read and never reach the check before the write.
  std::atomic<bool> a_waiting{false};
  a->before_embed = [&] {
    a_waiting = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
  };
  Model model(dir_ / "models", loads_of({a, b}, loads_));
  ASSERT_TRUE(model.get(kb_));
  ASSERT_TRUE(eventually([&] { return a_waiting.load(); }));  // A's pass holds a batch
  testing::write_model_file(dir_ / "models", 20);
  // B's pass can work while A is held, because A waits in embed, outside kb->with.
  auto second = model.get(kb_);
  ASSERT_TRUE(second);
  // indexing() can't be used here, since A's pass still counts as busy; three questions with
  // vectors show that B has come to the end of its work.
  ASSERT_TRUE(eventually(
      [&] { return count(kb_, "SELECT count(*) FROM questions WHERE vector IS NOT NULL") == 3; }));
  util::LogCapture logs;
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  // A now finds its model replaced and drops its batch, so the vectors checked below are still
  // B's.
  ASSERT_TRUE(eventually([&] { return !model.indexing(); }));
  EXPECT_EQ(stored_identity(kb_), second->identity);
  for (std::int64_t id = 1; id <= 3; ++id)
    EXPECT_EQ(chunk_vector(kb_, id), testing::text_vector("passage " + std::to_string(id) + "B"));
  EXPECT_EQ(a->calls.load(), 1);  // A stopped instead of going on to the questions
  EXPECT_FALSE(logs.contains("failed"));
}

TEST(KbModelWait, FirstUseEndsTheWait) {
  test::TempDir dir;
  // The test never advances this clock, so the 30 seconds can't run out and only a use can end the
  // wait.
  util::FakeClock clock;
  Model model(dir / "models", Model::local_loader(), clock);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = model.wait_first_use(std::chrono::seconds(30)) ? 1 : 0; });
  // Makes sure the waiter is already waiting, so that get() has to wake it rather than merely set
  // the flag beforehand.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto kb = testing::memory_kb();
  EXPECT_FALSE(model.get(kb));  // no model file, but it counts as a use
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

}  // namespace
}  // namespace quill::knowledge
