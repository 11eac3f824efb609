// The knowledge documents the answers of one meeting may draw on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "knowledge/kb.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/json.h"

namespace quill::shell {
class App;
}

namespace quill::ai::prepare {

// At most this many distinct documents per meeting, and this many ids in one request.
inline constexpr std::size_t MAX_ANSWER_DOCS = 5;
inline constexpr std::size_t MAX_REQUEST_IDS = 64;

// Checks the choice (limits, the meeting, each document) and stores the distinct ids in the
// order first given.
std::expected<void, std::string> set_answer_docs(
    const std::shared_ptr<store::SharedStore<store::NotesStore>>& notes,
    const std::shared_ptr<store::SharedStore<knowledge::Kb>>& kb, std::int64_t note_id,
    const std::vector<std::int64_t>& doc_ids);
std::expected<util::Json, std::string> set_answer_docs(shell::App& app, std::int64_t note_id,
                                                       const std::vector<std::int64_t>& doc_ids);

}  // namespace quill::ai::prepare
