// Projects group meetings and knowledge documents under a name and an optional brief.
#include <fmt/format.h>
#include <sqlite3.h>

#include "store/store_internal.h"
#include "util/text.h"

namespace quill::store {

using detail::exec;
using detail::in_transaction;
using detail::opt_json;

namespace {

// Both limits are compared with util::char_count of the trimmed text, so they count characters
// rather than bytes, and padding around the text uses up none of the allowance.
constexpr std::size_t PROJECT_NAME_LIMIT = 100;
constexpr std::size_t PROJECT_BRIEF_LIMIT = 500;

// A StoreError need not come from the database, so sql() is tested before its code is read. Every
// kind of constraint failure matches here, and the callers below report it as a name already
// taken.
bool is_constraint(const StoreError& e) { return e.sql() && e.sql()->code == SQLITE_CONSTRAINT; }

}  // namespace

// A missing brief or archive time is written as null rather than left out, so the object has the
// same keys for every project.
Json Project::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["brief"] = opt_json(brief);
  j["created_at"] = created_at;
  j["archived_at"] = opt_json(archived_at);
  j["meetings"] = meetings;
  j["documents"] = documents;
  return j;
}

// Trimming comes before both checks: a name of spaces counts as empty, and 100 characters with
// spaces around them still pass. The trimmed copy is returned, and that is what callers must
// store.
StoreResult<std::string> project_name(std::string_view name) {
  std::string trimmed = util::trim(name);
  if (trimmed.empty()) return std::unexpected(StoreError::refused("A project needs a name."));
  if (util::char_count(trimmed) > PROJECT_NAME_LIMIT)
    return std::unexpected(StoreError::refused(
        fmt::format("A project name can be at most {} characters.", PROJECT_NAME_LIMIT)));
  return trimmed;
}

// A blank brief is not an error. It becomes an empty optional, which create_project stores as no
// brief and set_project_brief uses to clear an earlier one.
StoreResult<std::optional<std::string>> project_brief(std::string_view brief) {
  std::string trimmed = util::trim(brief);
  if (trimmed.empty()) return std::optional<std::string>();
  if (util::char_count(trimmed) > PROJECT_BRIEF_LIMIT)
    return std::unexpected(StoreError::refused(
        fmt::format("A brief can be at most {} characters.", PROJECT_BRIEF_LIMIT)));
  return std::optional<std::string>(std::move(trimmed));
}

// Both texts are checked before any SQL runs. Whether the name is free is left to the table's
// constraint, so no separate lookup can go stale before the insert.
StoreResult<std::int64_t> NotesStore::create_project(std::string_view name, std::string_view brief,
                                                     std::int64_t created_at) {
  auto n = project_name(name);
  if (!n) return std::unexpected(n.error());
  auto b = project_brief(brief);
  if (!b) return std::unexpected(b.error());
  auto r = exec(conn_, "INSERT INTO projects (name, brief, created_at) VALUES (?1, ?2, ?3)", *n, *b,
                created_at);
  if (!r && is_constraint(r.error()))
    return std::unexpected(StoreError::refused("A project with that name already exists."));
  if (!r) return std::unexpected(r.error());
  // SQLite keeps this value per connection, so it has to be read before anything else is inserted
  // through conn_.
  return conn_.last_insert_rowid();
}

// An id that matches no row changes nothing and still counts as success.
StoreResult<void> NotesStore::rename_project(std::int64_t id, std::string_view name) {
  auto n = project_name(name);
  if (!n) return std::unexpected(n.error());
  auto r = exec(conn_, "UPDATE projects SET name = ?2 WHERE id = ?1", id, *n);
  if (!r && is_constraint(r.error()))
    return std::unexpected(StoreError::refused("A project with that name already exists."));
  return r;
}

StoreResult<void> NotesStore::set_project_brief(std::int64_t id, std::string_view brief) {
  auto b = project_brief(brief);
  if (!b) return std::unexpected(b.error());
  return exec(conn_, "UPDATE projects SET brief = ?2 WHERE id = ?1", id, *b);
}

// The archived_at IS NULL condition keeps the first archive time: archiving at 10 and again at 20
// leaves 10.
StoreResult<void> NotesStore::archive_project(std::int64_t id, std::int64_t at) {
  return exec(conn_, "UPDATE projects SET archived_at = ?2 WHERE id = ?1 AND archived_at IS NULL",
              id, at);
}

// A live project may have taken the name in the meantime. The update then breaks the constraint,
// and this project stays archived until one of the two is renamed.
StoreResult<void> NotesStore::restore_project(std::int64_t id) {
  auto r = exec(conn_, "UPDATE projects SET archived_at = NULL WHERE id = ?1", id);
  if (!r && is_constraint(r.error()))
    return std::unexpected(
        StoreError::refused("Another project already has this name. Rename one of them first."));
  return r;
}

StoreResult<void> NotesStore::delete_project(std::int64_t id) {
  // The link rows go before the project they point to, all in one transaction. The meetings and
  // documents themselves are not touched.
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    if (auto r = exec(conn_, "DELETE FROM note_projects WHERE project_id = ?1", id); !r) return r;
    if (auto r = exec(conn_, "DELETE FROM project_documents WHERE project_id = ?1", id); !r)
      return r;
    return exec(conn_, "DELETE FROM projects WHERE id = ?1", id);
  });
}

// The list replaces the meeting's whole set of projects, so an empty one just removes its links.
StoreResult<void> NotesStore::set_note_projects(std::int64_t note_id,
                                                const std::vector<std::int64_t>& ids) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    if (auto r = exec(conn_, "DELETE FROM note_projects WHERE note_id = ?1", note_id); !r) return r;
    // A repeated id is ignored, and an id without a project row selects nothing to insert, so
    // neither fails the call. A missing meeting likewise gets no links.
    for (auto project : ids)
      if (auto r = exec(conn_,
                        "INSERT OR IGNORE INTO note_projects (note_id, project_id) SELECT ?1, ?2 "
                        "WHERE EXISTS (SELECT 1 FROM notes WHERE id = ?1) "
                        "AND EXISTS (SELECT 1 FROM projects WHERE id = ?2)",
                        note_id, project);
          !r)
        return r;
    return {};
  });
}

// Each count is its own subquery, because joining both link tables would multiply meetings by
// documents. The first sort term is 0 for live projects and 1 for archived ones, which puts the
// archived last; the id settles equal names.
StoreResult<std::vector<Project>> NotesStore::list_projects(bool include_archived) {
  return detail::collect<Project>(
      conn_,
      "SELECT p.id, p.name, p.brief, p.created_at, p.archived_at, "
      "(SELECT COUNT(*) FROM note_projects np WHERE np.project_id = p.id), "
      "(SELECT COUNT(*) FROM project_documents pd WHERE pd.project_id = p.id) "
      "FROM projects p WHERE ?1 OR p.archived_at IS NULL "
      "ORDER BY p.archived_at IS NOT NULL, p.name COLLATE NOCASE, p.id",
      [](const Statement& s) -> SqlResult<Project> {
        // The column numbers follow the SELECT list, and the braces below fill Project by
        // position, so a new column must be placed consistently in all three.
        QUILL_TRY_COL(id, s.int64(0));
        QUILL_TRY_COL(name, s.text(1));
        QUILL_TRY_COL(brief, s.opt_text(2));
        QUILL_TRY_COL(created, s.int64(3));
        QUILL_TRY_COL(archived, s.opt_int64(4));
        QUILL_TRY_COL(meetings, s.int64(5));
        QUILL_TRY_COL(documents, s.int64(6));
        return Project{*id,       std::move(*name), std::move(*brief), *created,
                       *archived, *meetings,        *documents};
      },
      include_archived);
}

}  // namespace quill::store
