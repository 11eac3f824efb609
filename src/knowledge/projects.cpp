/*
 * Looks a project up by scanning the store's list, and turns store failures into sentences for the
 * user: a refusal keeps its own text, while other errors go to the log and a general sentence is
 * returned.
 */
#include "knowledge/projects.h"

#include "util/log.h"

namespace quill::knowledge::projects {

std::expected<void, std::string> require(store::NotesStore& store, std::int64_t project_id) {
  auto listed = store.list_projects(true);
  if (!listed) return std::unexpected(user_message(listed.error()));
  for (const auto& p : *listed)
    if (p.id == project_id) return {};
  util::logger("projects")->info("projects: refused project {}: it no longer exists", project_id);
  return std::unexpected(std::string(GONE));
}

std::string user_message(const store::StoreError& error) {
  if (error.is_refusal()) return error.text();
  util::logger("projects")->warn("projects: {}", error.text());
  return std::string(SOMETHING_WRONG);
}

}  // namespace quill::knowledge::projects
