// Question passages: the questions a passage of an imported document stands under (its section
// heading, when that reads as a question) or contains (after "follow-up:" markers). Search scores
// a passage by its best question as well as by its own text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/kb.h"

namespace quill::knowledge {

class Embedder;
struct LoadedModel;

inline constexpr std::size_t QUESTION_BATCH = 32;

// The questions of one passage, in the order they are stored: the heading's first, then the
// follow-up questions ("follow-up:" ones before "follow up:" ones).
std::vector<std::string> find_questions(const std::optional<std::string>& section,
                                        std::string_view text);

// Inserts the passage's questions; the caller holds the Kb lock and a transaction.
store::SqlResult<void> add_questions(store::Connection& conn, std::int64_t chunk_id,
                                     std::int64_t doc_id, const std::optional<std::string>& section,
                                     std::string_view text);

// Embeds every stored question without a vector, 32 at a time, taking the Kb lock only for each
// batch's read and write. Vectors of a model that is no longer the one the store's vectors belong
// to are not written.
std::expected<void, std::string> embed_questions(const KbHandle& kb, const LoadedModel& model);

}  // namespace quill::knowledge
