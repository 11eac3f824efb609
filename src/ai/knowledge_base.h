// What answers need of the knowledge base: its document list and its search. The program's
// implementation sits over the registered Kb and embedding model; tests hand in passages of their
// choosing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/kb.h"
#include "util/json.h"

namespace quill::ai {

// One search hit.
struct Passage {
  std::int64_t id = 0;
  std::string source;
  std::string text;
  std::optional<std::string> section;
  std::optional<std::uint32_t> page;
  double score = 0;
  std::optional<std::int64_t> note_id;
  std::optional<std::int64_t> start_ms;
  // Read by the blending of answer passages.
  std::optional<float> question_score;
  std::optional<float> similarity;
  bool confirmed = false;
  bool has_questions = false;

  // {"id", "source", "text", "section", "page", "score", "noteId", "startMs"}
  util::Json serialize() const;
  bool operator==(const Passage&) const = default;
};

enum class SearchScope { Documents, Meetings, Both };

class KnowledgeBase {
 public:
  virtual ~KnowledgeBase() = default;
  // The user's documents, newest first (the Kb's own lock taken and released inside).
  virtual std::expected<std::vector<knowledge::Document>, std::string> list() = 0;
  // At most k hits, best first: the query embedded with the embedding model when it loads (the
  // keywords alone otherwise), no project.
  virtual std::expected<std::vector<Passage>, std::string> search(std::string_view query,
                                                                  std::string_view keywords,
                                                                  std::size_t k,
                                                                  SearchScope scope) = 0;
};

}  // namespace quill::ai
