#include "knowledge/search_commands.h"

#include <algorithm>

#include "knowledge/model.h"
#include "knowledge/projects.h"
#include "util/text.h"

namespace quill::knowledge {

namespace {

bool contains(const std::string& lower_text, std::string_view lower_query) {
  return lower_text.find(lower_query) != std::string::npos;
}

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
  std::optional<ProjectScope> project;
  if (project_id) {
    auto scope = project_scope(notes, *project_id);
    if (!scope) return std::unexpected(scope.error());
    project = std::move(*scope);
  }
  // The meeting store's lock is released before the model is fetched and the search runs.
  auto loaded = model.get(kb);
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

std::vector<MeetingMatch> match_meetings(std::string_view lower_query,
                                         const std::vector<store::NoteSummary>& meetings) {
  std::vector<MeetingMatch> out;
  for (const auto& m : meetings) {
    bool hit = contains(util::to_lower(m.title), lower_query);
    for (std::size_t i = 0; !hit && i < m.summary.size(); ++i)
      hit = contains(util::to_lower(m.summary[i]), lower_query);
    if (hit) out.push_back(MeetingMatch{m.id, m.title, m.started_at, std::nullopt, std::nullopt});
  }
  return out;
}

std::expected<util::Json, std::string> search_everything(
    const KbHandle& kb, const store::StoreHandle<store::NotesStore>& notes,
    const history::HistoryHandle& history, std::string_view query) {
  const std::string trimmed = util::trim(query);
  if (trimmed.empty())
    return reply(util::Json::array(), util::Json::array(), util::Json::array(),
                 util::Json::array());
  const std::string lower = util::to_lower(trimmed);

  struct Listed {
    std::vector<store::NoteSummary> meetings;
    std::vector<store::TodoItem> todos;
  };
  auto listed = notes->with([](store::NotesStore& s) -> std::expected<Listed, std::string> {
    auto meetings = s.list_notes();
    if (!meetings) return std::unexpected(meetings.error().text());
    auto todos = s.todos();
    if (!todos) return std::unexpected(todos.error().text());
    return Listed{std::move(*meetings), std::move(*todos)};
  });
  if (!listed) return std::unexpected(listed.error());

  // Meetings by title or summary first (newest first), then those found only through a passage.
  auto meetings = match_meetings(lower, listed->meetings);
  auto passages = Kb::search(kb, nullptr, trimmed, trimmed, 50, SearchScope::All, std::nullopt);
  if (!passages) return std::unexpected(passages.error());
  for (const auto& hit : *passages) {
    if (!hit.note_id) continue;
    auto entry = std::find_if(meetings.begin(), meetings.end(),
                              [&](const MeetingMatch& m) { return m.note_id == *hit.note_id; });
    if (entry == meetings.end()) {
      auto known = std::find_if(listed->meetings.begin(), listed->meetings.end(),
                                [&](const store::NoteSummary& s) { return s.id == *hit.note_id; });
      if (known == listed->meetings.end()) continue;
      meetings.push_back(
          MeetingMatch{known->id, known->title, known->started_at, std::nullopt, std::nullopt});
      entry = meetings.end() - 1;
    }
    if (!entry->text) {
      entry->text = hit.text;
      entry->start_ms = hit.start_ms;
    }
  }
  if (meetings.size() > EVERYTHING_LIMIT) meetings.resize(EVERYTHING_LIMIT);

  auto documents = Kb::search(kb, nullptr, trimmed, trimmed, EVERYTHING_LIMIT,
                              SearchScope::Documents, std::nullopt);
  if (!documents) return std::unexpected(documents.error());

  util::Json todos = util::Json::array();
  for (const auto& t : listed->todos) {
    if (todos.size() == EVERYTHING_LIMIT) break;
    if (contains(util::to_lower(t.text), lower) || contains(util::to_lower(t.notes), lower) ||
        (t.note_title && contains(util::to_lower(*t.note_title), lower)))
      todos.push_back(t.to_json());
  }

  auto dictations = history->with([&](history::History& h) {
    return h.list(trimmed, 0, static_cast<std::uint32_t>(EVERYTHING_LIMIT));
  });
  if (!dictations) return std::unexpected(dictations.error().text());

  util::Json meeting_json = util::Json::array();
  for (const auto& m : meetings) meeting_json.push_back(m.to_json());
  util::Json dictation_json = util::Json::array();
  for (const auto& d : *dictations) dictation_json.push_back(d.to_json());
  return reply(std::move(meeting_json), Passage::to_json(*documents), std::move(todos),
               std::move(dictation_json));
}

}  // namespace quill::knowledge
