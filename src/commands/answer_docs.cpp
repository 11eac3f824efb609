/*
 * Answers which documents were chosen for a meeting: it binds the note id and then the shared
 * store, checks that the note exists and reads its ids in one locked call, and hands either the
 * list or a sentence for the user back to the reply.
 */
#include "commands/answer_docs.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "commands/arm_support.h"
#include "commands/project_commands.h"
#include "knowledge/projects.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {

void arm_answer_docs(shell::App& app, shell::CommandCall& call) {
  using Ids = std::vector<std::int64_t>;
  namespace projects = knowledge::projects;
  QUILL_BIND(note_id, arg<std::int64_t>(call, "noteId"));
  QUILL_BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  // Both reads under one lock: the meeting can't go away between them.
  auto docs = (*notes)->with([&](store::NotesStore& s) -> std::expected<Ids, std::string> {
    auto note = s.get_note(*note_id);
    if (!note) return std::unexpected(projects::user_message(note.error()));
    // get_note answers on two levels: the outer one is a store failure, the inner one an absent
    // note. Without this check an unknown id could not be told from a meeting with no documents
    // chosen.
    if (!*note) return std::unexpected(std::string(MEETING_GONE));
    auto ids = s.answer_docs(*note_id);
    if (!ids) return std::unexpected(projects::user_message(ids.error()));
    return std::move(*ids);
  });
  if (!docs) return (void)call.reply.error(std::move(docs.error()));
  call.reply.ok(Json(std::move(*docs)));
}

}  // namespace quill::commands
