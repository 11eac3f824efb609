// Test-only helpers of the search tests: an embedder whose vectors the test chooses, and a
// knowledge base on a temporary file filled through the real import and meeting-indexing paths.
#pragma once

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/import.h"
#include "knowledge/meetings.h"
#include "knowledge/search.h"
#include "knowledge/testing/fixtures.h"
#include "metrics/test_app.h"
#include "store/notes_store.h"
#include "support/temp_dir.h"

namespace quill::knowledge::testing {

inline constexpr std::size_t DIM = 4;

// A unit vector whose dot product with the query axis (1, 0, 0, 0) is exactly `d`.
inline std::vector<float> along(float d) { return {d, std::sqrt(1.0f - d * d), 0.0f, 0.0f}; }
inline std::vector<float> axis() { return {1.0f, 0.0f, 0.0f, 0.0f}; }
// Orthogonal to the query axis: dot 0.
inline std::vector<float> away() { return {0.0f, 0.0f, 1.0f, 0.0f}; }

// Texts get the vector of the first rule whose key they contain (a text equal to a key of
// `exact` gets that one first); any other text gets `away()`.
class ChosenEmbedder : public Embedder {
 public:
  std::expected<Vectors, std::string> embed(std::span<const std::string> texts) override {
    if (before_embed) before_embed();
    std::lock_guard lock(mutex_);
    calls_.emplace_back(texts.begin(), texts.end());
    if (!fail_with.empty()) return std::unexpected(fail_with);
    Vectors out;
    for (const auto& t : texts) out.push_back(vector_of(t));
    if (extra_vector) out.push_back(axis());
    return out;
  }

  void exact(std::string text, std::vector<float> v) {
    std::lock_guard lock(mutex_);
    exact_.emplace_back(std::move(text), std::move(v));
  }
  void containing(std::string key, std::vector<float> v) {
    std::lock_guard lock(mutex_);
    containing_.emplace_back(std::move(key), std::move(v));
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::string fail_with;
  bool extra_vector = false;
  std::function<void()> before_embed;  // runs on the embedding thread, before anything else

 private:
  std::vector<float> vector_of(const std::string& text) const {
    for (const auto& [k, v] : exact_)
      if (k == text) return v;
    for (const auto& [k, v] : containing_)
      if (text.find(k) != std::string::npos) return v;
    return away();
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<float>>> exact_;
  std::vector<std::pair<std::string, std::vector<float>>> containing_;
  std::vector<std::vector<std::string>> calls_;
};

// A knowledge base on a file in a temporary folder, with a meeting store beside it.
class Corpus {
 public:
  Corpus() {
    events_.capture("knowledge-changed");
    write_model_file(dir_.path() / "models", 64);
    auto notes = store::NotesStore::open(dir_.path() / "notes.db");
    EXPECT_TRUE(notes.has_value());
    notes_ = store::make_shared_store(std::move(*notes));
    model_ = std::make_shared<Model>(
        dir_.path() / "models",
        [e = embedder_](const std::filesystem::path&)
            -> std::expected<std::shared_ptr<Embedder>, std::string> { return e; });
  }

  // Writes the files and imports them through kb_import's path, embedded unless `keywords_only`.
  // Every file is read in the order given, so passage ids follow that order.
  void add_documents(const std::vector<std::pair<std::string, std::string>>& files,
                     bool keywords_only = false) {
    std::vector<std::string> paths;
    for (const auto& [name, content] : files) {
      test::write_text(dir_.path() / "docs" / name, content);
      paths.push_back((dir_.path() / "docs" / name).string());
    }
    auto refused = import(paths, events_.app(), kb_, keywords_only ? nullptr : model_, {},
                          engine::Engine::Parakeet);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    ASSERT_TRUE(refused->empty());
    imported_ += files.size();
    ASSERT_TRUE(events_.wait_for("knowledge-changed", imported_));
    ASSERT_TRUE(eventually([&] { return !model_->indexing(); }));
    ASSERT_EQ(count(kb_, "SELECT count(*) FROM documents WHERE status != 'ready'"), 0);
  }

  // Fillers: `n` one-passage documents of words no test searches for.
  void add_fillers(std::size_t n) {
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < n; ++i, ++filler_)
      files.emplace_back("filler" + std::to_string(filler_) + ".txt",
                         "unrelated filler entry " + std::to_string(filler_));
    add_documents(files);
  }

  // A finished meeting in notes.db with one transcript line per text, 200 s apart, indexed.
  std::int64_t add_meeting(const std::string& title, const std::vector<std::string>& lines,
                           std::int64_t started_at = 1741176000000,
                           const std::vector<std::string>& summary = {}) {
    const auto id = notes_->with([&](store::NotesStore& s) {
      auto id = s.create_note(title, started_at).value();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto start = static_cast<std::int64_t>(i) * 200'000;
        EXPECT_TRUE(s.add_segment(id, store::NewLine{"system", lines[i], start, start + 1000, 1}));
      }
      if (!summary.empty()) {
        store::NoteOutput out;
        out.title = title;
        out.summary = summary;
        EXPECT_TRUE(s.save_notes(id, out, "m", started_at));
      }
      EXPECT_TRUE(s.set_status(id, "ready"));
      EXPECT_TRUE(s.set_cleanup_mode(id, "cloud"));
      return id;
    });
    auto note = notes_->with([&](store::NotesStore& s) { return s.get_note(id); });
    EXPECT_TRUE(note && *note);
    index_meeting(kb_, **note, model_->get(kb_));
    EXPECT_TRUE(eventually([&] { return !model_->indexing(); }));
    return id;
  }

  // The one passage whose text holds `word`.
  std::int64_t id_of(const std::string& word) {
    auto ids = kb_->with([&](Kb& k) {
      return k.connection()
          .query_column<std::int64_t>(
              "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rowid",
              "\"" + word + "\"")
          .value();
    });
    EXPECT_EQ(ids.size(), 1u) << word;
    return ids.empty() ? -1 : ids.front();
  }
  std::int64_t doc_of(std::int64_t chunk) {
    return count(kb_, "SELECT doc_id FROM chunks WHERE id = " + std::to_string(chunk));
  }

  std::expected<std::vector<Passage>, std::string> search(
      const std::string& query, std::size_t k = 10, SearchScope scope = SearchScope::All,
      const std::optional<ProjectScope>& project = std::nullopt, bool vectors = true,
      std::optional<std::string> question = std::nullopt) {
    return Kb::search(kb_, vectors ? embedder_.get() : nullptr, query, question.value_or(query), k,
                      scope, project);
  }

  test::TempDir dir_;
  std::shared_ptr<ChosenEmbedder> embedder_ = std::make_shared<ChosenEmbedder>();
  KbHandle kb_ = open_kb(dir_.path() / "knowledge.db");
  NotesHandle notes_;
  std::shared_ptr<Model> model_;
  metrics::testing::EventApp events_;

 private:
  std::size_t imported_ = 0;
  std::size_t filler_ = 0;
};

inline std::vector<std::int64_t> ids(const std::vector<Passage>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

}  // namespace quill::knowledge::testing
