/*
 * Carries out the two searches behind the commands. kb_search turns a project id into document and
 * meeting ids, fetches the embedder and hands both to Kb::search. search_everything reads the
 * meeting store, the knowledge base and the dictation history in turn, and joins meetings found by
 * title or summary with those found by passage before it builds the JSON. A store's lock is
 * released before the next store is read, and a failed read ends the command.
 */
#include "knowledge/search_commands.h"

#include <algorithm>

#include "knowledge/model.h"
#include "knowledge/projects.h"
#include "util/text.h"

namespace quill::knowledge {

namespace {

util::Json reply(util::Json meetings, util::Json documents, util::Json todos,
                 util::Json dictations) {
  util::Json out = util::Json::object();
  out["meetings"] = std::move(meetings);
  out["documents"] = std::move(documents);
  out["todos"] = std::move(todos);
  out["dictations"] = std::move(dictations);
  return out;
}

}  // namespace

std::expected<ProjectScope, std::string> project_scope(
    const store::StoreHandle<store::NotesStore>& notes, std::int64_t project_id) {
  return notes->with([&](store::NotesStore& s) -> std::expected<ProjectScope, std::string> {
    // Checked first, because an unknown id could otherwise give two empty lists, which look like a
    // project with nothing in it and end in an empty result instead of an error.
    if (auto r = projects::require(s, project_id); !r) return std::unexpected(r.error());
    auto docs = s.ids(store::IdQuery::DocumentsOfProject, project_id);
    if (!docs) return std::unexpected(projects::user_message(docs.error()));
    auto meetings = s.ids(store::IdQuery::NotesOfProject, project_id);
    if (!meetings) return std::unexpected(projects::user_message(meetings.error()));
    return ProjectScope{std::move(*docs), std::move(*meetings)};
  });
}

std::expected<std::vector<Passage>, std::string> kb_search(
    const KbHandle& kb, Model& model, const store::StoreHandle<store::NotesStore>& notes,
    const std::string& query, std::uint64_t k, std::optional<std::int64_t> project_id) {
  // Unset means no restriction, while a project with two empty lists matches nothing, so the two
  // cases must stay apart.
  std::optional<ProjectScope> project;
  if (project_id) {
    auto scope = project_scope(notes, *project_id);
    if (!scope) return std::unexpected(scope.error());
    project = std::move(*scope);
  }
  // The meeting store's lock is released before the model is fetched and the search runs.
  auto loaded = model.get(kb);
  // A model that fails to load is no error here: the null embedder makes the search rank by
  // keywords alone. loaded must outlive the search, since embedder is a raw pointer taken from it.
  Embedder* embedder = loaded ? loaded->embedder.get() : nullptr;
  return Kb::search(kb, embedder, query, query, static_cast<std::size_t>(k), SearchScope::All,
                    project);
}

util::Json MeetingMatch::to_json() const {
  util::Json j = util::Json::object();
  j["noteId"] = note_id;
  j["title"] = title;
  j["startedAt"] = started_at;
  j["startMs"] = start_ms ? util::Json(*start_ms) : util::Json(nullptr);
  j["text"] = text ? util::Json(*text) : util::Json(nullptr);
  return j;
}

std::expected<util::Json, std::string> search_everything(
    const KbHandle& kb, const store::StoreHandle<store::NotesStore>& notes,
    const history::HistoryHandle& history, std::string_view query) {
  const std::string trimmed = util::trim(query);
  if (trimmed.empty())
    return reply(util::Json::array(), util::Json::array(), util::Json::array(),
                 util::Json::array());

  // The store matches and stops at the page: nothing here grows with the number of meetings.
  struct Listed {
    std::vector<store::NoteSummary> meetings;
    std::vector<store::TodoItem> todos;
  };
  // Both lists are read under one hold of the lock, so they show the same state of the store.
  auto listed = notes->with([&](store::NotesStore& s) -> std::expected<Listed, std::string> {
    store::NotesFilter meetings_filter;
    meetings_filter.search = trimmed;
    auto meetings = s.list_notes_page(EVERYTHING_LIMIT, std::nullopt, meetings_filter);
    if (!meetings) return std::unexpected(meetings.error().text());
    store::TodosFilter todos_filter;
    todos_filter.search = trimmed;
    auto todos = s.todos_page(EVERYTHING_LIMIT, std::nullopt, todos_filter);
    if (!todos) return std::unexpected(todos.error().text());
    return Listed{std::move(meetings->rows), std::move(todos->rows)};
  });
  if (!listed) return std::unexpected(listed.error());

  // Meetings by title or summary first (newest first), then those found only through a passage,
  // in the passages' order, as many as there is room for.
  std::vector<MeetingMatch> meetings;
  for (const auto& m : listed->meetings)
    meetings.push_back(MeetingMatch{m.id, m.title, m.started_at, std::nullopt, std::nullopt});
  // Ranks by keywords alone. Document passages count towards the 50 and several hits may share a
  // meeting, so the hits can yield far fewer meetings than 50.
  auto passages = Kb::search(kb, nullptr, trimmed, trimmed, 50, SearchScope::All, std::nullopt);
  if (!passages) return std::unexpected(passages.error());
  // Looks through meetings as it stands at the call. The iterator must not be kept across a
  // push_back, which may move the elements.
  auto listed_at = [&](std::int64_t id) {
    return std::find_if(meetings.begin(), meetings.end(),
                        [&](const MeetingMatch& m) { return m.note_id == id; });
  };
  std::vector<std::int64_t> others;
  for (const auto& hit : *passages)
    if (hit.note_id && listed_at(*hit.note_id) == meetings.end() &&
        std::find(others.begin(), others.end(), *hit.note_id) == others.end())
      others.push_back(*hit.note_id);
  if (meetings.size() < EVERYTHING_LIMIT && !others.empty()) {
    // A passage of a meeting the store no longer has (its document not forgotten yet) is
    // passed over.
    auto found = notes->with([&](store::NotesStore& s) -> std::expected<void, std::string> {
      for (auto id : others) {
        // Counts the meetings really added: with three title matches and four ids in others, the
        // first of them gone, the second and third fill the list and the fourth isn't read.
        if (meetings.size() == EVERYTHING_LIMIT) break;
        auto m = s.note_summary(id);
        if (!m) return std::unexpected(m.error().text());
        if (*m)
          meetings.push_back(
              MeetingMatch{id, (*m)->title, (*m)->started_at, std::nullopt, std::nullopt});
      }
      return {};
    });
    if (!found) return std::unexpected(found.error());
  }
  for (const auto& hit : *passages) {
    if (!hit.note_id) continue;
    auto entry = listed_at(*hit.note_id);
    // Only a meeting's first hit fills in its passage; later ones don't replace it. Title matches
    // get theirs here too, and stay null when none of their passages is among the hits.
    if (entry != meetings.end() && !entry->text) {
      entry->text = hit.text;
      entry->start_ms = hit.start_ms;
    }
  }

  // A search of its own, since meeting passages in the mixed list above could crowd documents out.
  auto documents = Kb::search(kb, nullptr, trimmed, trimmed, EVERYTHING_LIMIT,
                              SearchScope::Documents, std::nullopt);
  if (!documents) return std::unexpected(documents.error());

  auto dictations = history->with([&](history::History& h) {
    return h.list(trimmed, 0, static_cast<std::uint32_t>(EVERYTHING_LIMIT));
  });
  if (!dictations) return std::unexpected(dictations.error().text());

  // Built only after the reads have all succeeded, so no partial reply is returned.
  util::Json meeting_json = util::Json::array();
  for (const auto& m : meetings) meeting_json.push_back(m.to_json());
  util::Json todo_json = util::Json::array();
  for (const auto& t : listed->todos) todo_json.push_back(t.to_json());
  util::Json dictation_json = util::Json::array();
  for (const auto& d : *dictations) dictation_json.push_back(d.to_json());
  return reply(std::move(meeting_json), Passage::to_json(*documents), std::move(todo_json),
               std::move(dictation_json));
}

}  // namespace quill::knowledge
