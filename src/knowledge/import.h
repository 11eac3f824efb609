// Getting the user's files into the knowledge base: import() checks sizes and records every
// accepted file as an "indexing" document, then one thread per call reads, cuts, embeds and
// stores each file and marks it "ready" or "failed".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "metrics/sink.h"

namespace quill::shell {
class App;
}

namespace quill::knowledge {

// Files above this size are refused at import.
inline constexpr std::uintmax_t IMPORT_LIMIT = 10'485'760;

struct ImportJob {
  std::int64_t doc_id = 0;
  std::string path;
};

// Everything the indexing thread owns.
struct IndexRun {
  std::vector<ImportJob> jobs;
  KbHandle kb;
  std::shared_ptr<Model> model;
  metrics::Sink metrics;
  engine::Engine engine = engine::Engine::Parakeet;
  shell::App* app = nullptr;  // emits "knowledge-changed"; the app outlives every thread
};

class ChosenPaths;

// Checks and records the files, starts the indexing thread, and gives the refusal texts. With
// `chosen`, a path that is not in it is refused too.
std::expected<std::vector<std::string>, std::string> import(
    const std::vector<std::string>& paths, shell::App& app, const KbHandle& kb,
    std::shared_ptr<Model> model, metrics::Sink metrics, engine::Engine engine,
    const ChosenPaths* chosen = nullptr, util::Clock& clock = util::system_clock());

// The indexing thread's body.
void index_documents(IndexRun run);

// A character count rounded up to a power of ten (0 stays 0).
std::uint64_t round_chars(std::uint64_t chars);

// The paths the core handed to the interface in this run (the file dialog's answers); only
// these may be imported.
class ChosenPaths {
 public:
  void add(const std::string& path);
  bool contains(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

// The name a document gets from its path.
std::string document_name(const std::string& path);

// The refusal of a path the core never handed out.
std::string not_chosen_text(const std::string& path);

}  // namespace quill::knowledge
