// Hybrid search over the knowledge base: a full-text keyword ranking and an embedding ranking
// fused by reciprocal rank, a bonus for every query word a passage holds, passages pulled in for
// a rare query word or a closely matching question passage, and at most k hits in a fixed order.
// Without an embedder it ranks by keywords alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/kb.h"
#include "store/sqlite.h"
#include "util/json.h"

namespace quill::knowledge {

class Embedder;

// The part of the knowledge base searched.
enum class SearchScope : std::uint8_t {
  Documents = 0,  // imported documents only
  Meetings = 1,   // meeting documents only
  All = 2,
};

// A further restriction to one project: its imported documents (knowledge document ids) and its
// meetings (meeting ids). Empty lists match nothing.
struct ProjectScope {
  std::vector<std::int64_t> doc_ids;
  std::vector<std::int64_t> note_ids;
};

// One hit.
struct Passage {
  std::int64_t id = 0;                 // chunks.id
  std::string source;                  // the document's name
  std::string text;                    // the passage text
  std::optional<std::string> section;  // the heading the passage sits under
  std::optional<std::uint32_t> page;
  double score = 0.0;                    // fused score; 0 for a rare-word or question match
  std::optional<std::int64_t> note_id;   // the meeting of a meeting passage
  std::optional<std::int64_t> start_ms;  // where a meeting passage starts
  std::optional<float> question_score;   // best question-passage score
  std::optional<float> similarity;       // vector dot with the question plus heading overlap
  bool confirmed = false;                // keyword hit, strong vector hit, rare or strong question
  bool doc_has_questions = false;

  // From the eight columns (id, source, text, section, page, note_id, start_ms, has questions);
  // score 0, no question score or similarity, not confirmed. A page outside 0..2^32-1 is an error.
  static store::SqlResult<Passage> from_row(const store::Statement& row);

  // "id", "source", "text", "section", "page", "score", "noteId", "startMs" in this order; the
  // in-process fields are left out.
  util::Json to_json() const;
  static util::Json to_json(const std::vector<Passage>& hits);
};

// A place an answer cites: a document name and section, plus one value reference_position
// ignores.
struct Reference {
  std::string name;
  std::optional<std::string> section;
  std::int64_t value = 0;
};

// The position of the first of the first n references naming the passage's source and section
// (no section matches only no section), or n. n <= references.size().
std::size_t reference_position(const Passage& passage, std::span<const Reference> references,
                               std::size_t n);

// The full-text terms of a text: each word not a stop word, case kept, inside double quotes.
std::vector<std::string> match_terms(std::string_view text);
// The match keys of a text: each word neither a stop word nor a filler word, lower-cased, cut to
// its first five characters.
std::vector<std::string> word_keys(std::string_view text);
// base + 0.2 x (share of the text's keys found among the reference's keys), in 32-bit floats;
// exactly base when the text has no keys.
float overlap_boost(std::string_view reference, std::string_view text, float base);
// The text added to every search query to restrict it to the scope and the project.
std::string scope_clause(SearchScope scope, const std::optional<ProjectScope>& project);

// Dot product over the shorter of the two, in 32-bit floats.
float dot(std::span<const float> a, std::span<const float> b);

// Limits and thresholds of the search.
inline constexpr std::size_t RANK_LIMIT = 50;
inline constexpr float CONFIRMED_DOT = 0.6f;
inline constexpr float STRONG_QUESTION = 0.71f;

}  // namespace quill::knowledge
