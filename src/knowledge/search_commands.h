// The bodies of the two search commands: "kb_search" (the hybrid search over all documents and
// meetings, or one project's) and "search_everything" (one keyword query across meetings,
// documents, to-dos and dictations). Both run on a command task; neither holds two stores' locks
// at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/kb.h"
#include "knowledge/search.h"
#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/json.h"

namespace quill::knowledge {

class Model;

// At most this many entries in each list of search_everything.
inline constexpr std::size_t EVERYTHING_LIMIT = 5;

// The project's documents and meetings; a missing project or a store failure gives the text the
// user sees. Takes and releases the meeting store's lock.
std::expected<ProjectScope, std::string> project_scope(
    const store::StoreHandle<store::NotesStore>& notes, std::int64_t project_id);

// "query" is searched as given (not trimmed) for both texts, over everything or the project,
// with the embedding model when it loads and by keywords otherwise.
std::expected<std::vector<Passage>, std::string> kb_search(
    const KbHandle& kb, Model& model, const store::StoreHandle<store::NotesStore>& notes,
    const std::string& query, std::uint64_t k, std::optional<std::int64_t> project_id);

// One entry of the meetings list of search_everything.
struct MeetingMatch {
  std::int64_t note_id = 0;
  std::string title;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> start_ms;  // where the matching passage starts
  std::optional<std::string> text;       // the matching passage

  util::Json to_json() const;
  bool operator==(const MeetingMatch&) const = default;
};

// {"meetings", "documents", "todos", "dictations"}, five at most each; a blank query touches no
// store. Meetings and to-dos match as the meeting list's search does (NotesFilter, TodosFilter:
// Unicode's lower-casing of both sides), read by the store a page at a time. Any failed read
// fails the whole reply with the database's text.
std::expected<util::Json, std::string> search_everything(
    const KbHandle& kb, const store::StoreHandle<store::NotesStore>& notes,
    const history::HistoryHandle& history, std::string_view query);

}  // namespace quill::knowledge
