/*
 * Carries out the project commands by decoding their arguments, working on the notes store under
 * its lock and answering the call with a value, null or a sentence for the user. Most go through
 * one helper that checks the project exists and runs the operation in the same locked step, so the
 * project can't disappear in between. Store errors are turned into sentences on the way out, and
 * the reply is sent once the lock has been released. Linking a document also asks the knowledge
 * base first, and placing a meeting in projects checks the meeting and each project before it
 * writes.
 */
#include "commands/project_commands.h"

#include "commands/arm_support.h"
#include "commands/notes_of.h"
#include "knowledge/kb.h"
#include "knowledge/projects.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {

namespace {
using store::NotesStore;
using store::StoreError;
using Notes = store::SharedStore<NotesStore>;
using I64 = std::int64_t;
namespace projects = knowledge::projects;

// What a project command's body gives: nothing or a value, else the sentence to show.
template <class T>
using Outcome = std::expected<T, std::string>;

// Turns a store error into the user's sentence and passes a success on unchanged. The result is
// taken as an rvalue so that its value can be moved out.
template <class T>
Outcome<T> sentence(store::StoreResult<T>&& r) {
  if (!r) return std::unexpected(projects::user_message(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// A statement's outcome without its count of changed rows.
store::StoreResult<void> ran(store::SqlResult<int>&& r) {
  // Dropping the count makes a statement that changed no rows a success, such as linking a
  // document twice or removing a link that isn't there.
  if (!r) return std::unexpected(StoreError(std::move(r.error())));
  return {};
}

// Answers the call exactly once: the error sentence, null for an operation without a value, or the
// value as Json.
template <class T>
void reply(CommandCall& call, Outcome<T>&& r) {
  if (!r) return (void)call.reply.error(std::move(r.error()));
  if constexpr (std::is_void_v<T>)
    call.reply.ok(nullptr);
  else
    call.reply.ok(Json(std::move(*r)));
}

// The common pattern: under the store's lock, the project must exist, then `f` runs.
template <class F>
void on_project(shell::App& app, CommandCall& call, I64 project_id, F&& f) {
  QUILL_BIND(notes, notes_of(app, call));
  // The return type is spelled out as that of `f`, because the refusal and the result have
  // different types and the lambda's type could not be deduced from both.
  reply(call, (*notes)->with([&](NotesStore& s) -> decltype(f(s)) {
    if (auto ok = projects::require(s, project_id); !ok) return std::unexpected(ok.error());
    return f(s);
  }));
}
}  // namespace

void arm_archive_project(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  on_project(app, call, *id, [&](NotesStore& s) {
    // Archiving again is accepted; the store keeps the first time.
    return sentence(s.archive_project(*id, s.now_ms()));
  });
}

void arm_restore_project(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  on_project(app, call, *id, [&](NotesStore& s) { return sentence(s.restore_project(*id)); });
}

void arm_delete_project(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  on_project(app, call, *id, [&](NotesStore& s) { return sentence(s.delete_project(*id)); });
}

void arm_rename_project(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  QUILL_BIND(name, arg<std::string>(call, "name"));
  // Checked before any lock; the store checks again and keeps the trimmed form.
  if (auto ok = store::project_name(*name); !ok) return (void)call.reply.error(ok.error().text());
  // A name that passes the text check can still be refused here: " hiring " clashes with a live
  // project "Hiring", which only the store can tell.
  on_project(app, call, *id, [&](NotesStore& s) { return sentence(s.rename_project(*id, *name)); });
}

void arm_set_project_brief(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  QUILL_BIND(brief, arg<std::string>(call, "brief"));
  // A brief that is too long is refused before the project is looked up, so this error wins even
  // when the project is gone.
  if (auto ok = store::project_brief(*brief); !ok) return (void)call.reply.error(ok.error().text());
  on_project(app, call, *id,
             [&](NotesStore& s) { return sentence(s.set_project_brief(*id, *brief)); });
}

void arm_add_project_document(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(notes, notes_of(app, call));
  QUILL_BIND(kb, (shared<store::SharedStore<knowledge::Kb>>(app, call, "kb")));
  QUILL_BIND(project_id, arg<I64>(call, "projectId"));
  QUILL_BIND(doc_id, arg<I64>(call, "docId"));
  // The answer is copied out, which frees the knowledge base's lock before the store's is taken.
  auto known = (*kb)->with([&](knowledge::Kb& k) { return k.has_document(*doc_id); });
  if (!known) return (void)call.reply.error(projects::user_message(StoreError(known.error())));
  // A failed lookup and a plain "no" are separate cases. Documents that belong to a meeting also
  // end here, as only imported ones can be linked.
  if (!*known) return (void)call.reply.error(std::string(DOCUMENT_GONE));
  reply(call, (*notes)->with([&](NotesStore& s) -> Outcome<void> {
    // Checked here and not through `on_project`, because the document has to be checked first,
    // outside this lock.
    if (auto ok = projects::require(s, *project_id); !ok) return std::unexpected(ok.error());
    // A link that already exists is ignored, so repeating the command is harmless. Selecting from
    // projects means no row is written without a matching project.
    return sentence(ran(s.connection().execute(
        "INSERT OR IGNORE INTO project_documents (project_id, doc_id) "
        "SELECT id, ?2 FROM projects WHERE id = ?1",
        *project_id, *doc_id)));
  }));
}

void arm_remove_project_document(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(project_id, arg<I64>(call, "projectId"));
  QUILL_BIND(doc_id, arg<I64>(call, "docId"));
  on_project(app, call, *project_id, [&](NotesStore& s) {
    // The knowledge base isn't asked, so a link can be removed even after its document has gone.
    return sentence(ran(s.connection().execute(
        "DELETE FROM project_documents WHERE project_id = ?1 AND doc_id = ?2", *project_id,
        *doc_id)));
  });
}

void arm_project_documents(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(project_id, arg<I64>(call, "projectId"));
  on_project(app, call, *project_id, [&](NotesStore& s) {
    return sentence(s.ids(store::IdQuery::DocumentsOfProject, *project_id));
  });
}

void arm_note_projects(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(note_id, arg<I64>(call, "noteId"));
  QUILL_BIND(notes, notes_of(app, call));
  reply(call, (*notes)->with([&](NotesStore& s) {
    // The meeting isn't checked: an unknown id gives an empty list, not an error.
    return sentence(s.ids(store::IdQuery::ProjectsOfNote, *note_id));
  }));
}

void arm_set_note_projects(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(notes, notes_of(app, call));
  QUILL_BIND(note_id, arg<I64>(call, "noteId"));
  QUILL_BIND(project_ids, arg<std::vector<I64>>(call, "projectIds"));
  reply(call, (*notes)->with([&](NotesStore& s) -> Outcome<void> {
    // Two layers: the outer one fails on a database error, the inner one is empty when there is no
    // such meeting.
    auto note = s.get_note(*note_id);
    if (!note) return std::unexpected(projects::user_message(note.error()));
    if (!*note) return std::unexpected(std::string(MEETING_GONE));
    // Every id is checked before the write, so one missing project refuses the whole list and
    // leaves the meeting's projects as they were.
    for (const I64 id : *project_ids)
      if (auto ok = projects::require(s, id); !ok) return std::unexpected(ok.error());
    // Replaces the whole set; an empty list takes the meeting out of all its projects.
    return sentence(s.set_note_projects(*note_id, *project_ids));
  }));
}

}  // namespace quill::commands
