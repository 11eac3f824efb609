/*
 * Stores which knowledge documents a meeting's answers may use. The choice is checked in order of
 * cost, first the counts, then the meeting, then each document, and written only once all of it
 * has passed. Each failure comes back as text for the user.
 */
#include "ai/prepare.h"

#include <algorithm>

#include <fmt/format.h>

#include "knowledge/projects.h"
#include "shell/shell.h"
#include "util/log.h"

namespace quill::ai::prepare {
namespace {

std::string limit_text() {
  return fmt::format("A meeting can use at most {} documents.", MAX_ANSWER_DOCS);
}

}  // namespace

std::expected<void, std::string> set_answer_docs(
    const std::shared_ptr<store::SharedStore<store::NotesStore>>& notes,
    const std::shared_ptr<store::SharedStore<knowledge::Kb>>& kb, std::int64_t note_id,
    const std::vector<std::int64_t>& doc_ids) {
  // Counts the ids as given, repeats included, which bounds the pairwise duplicate search below.
  // So 64 ids naming 5 documents pass, while 65 copies of one id do not.
  if (doc_ids.size() > MAX_REQUEST_IDS) return std::unexpected(limit_text());
  std::vector<std::int64_t> ids;
  for (const auto id : doc_ids)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (ids.size() > MAX_ANSWER_DOCS) return std::unexpected(limit_text());
  if (!notes || !kb) return std::unexpected(std::string("Something went wrong. Try again."));

  auto note = notes->with([&](store::NotesStore& s) { return s.get_note(note_id); });
  if (!note) return std::unexpected(knowledge::projects::user_message(note.error()));
  // The outer result reports a store error, the inner one a meeting that is not there.
  if (!*note) return std::unexpected(std::string("That meeting no longer exists."));

  auto checked = kb->with([&](knowledge::Kb& k) -> std::expected<void, std::string> {
    // The first missing document refuses the whole choice. An empty list passes and is stored as
    // such.
    for (const auto id : ids) {
      auto has = k.has_document(id);
      if (!has) return std::unexpected(knowledge::projects::user_message(store::StoreError(std::move(has.error()))));
      if (!*has) return std::unexpected(std::string("That document is no longer in Knowledge."));
    }
    return {};
  });
  if (!checked) return checked;

  // Reached only after every check, so a refused choice leaves the stored one as it was.
  auto stored = notes->with([&](store::NotesStore& s) { return s.set_answer_docs(note_id, ids); });
  if (!stored) return std::unexpected(knowledge::projects::user_message(stored.error()));
  return {};
}

std::expected<util::Json, std::string> set_answer_docs(shell::App& app, std::int64_t note_id,
                                                       const std::vector<std::int64_t>& doc_ids) {
  auto notes = app.state<store::SharedStore<store::NotesStore>>();
  auto kb = app.state<store::SharedStore<knowledge::Kb>>();
  auto r = set_answer_docs(notes, kb, note_id, doc_ids);
  if (!r) return std::unexpected(std::move(r.error()));
  // Success has nothing to report, so the command answers null.
  return util::Json();
}

}  // namespace quill::ai::prepare
