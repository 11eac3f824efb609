/*
 * Answers the kb_ commands by taking arguments and shared objects from the call, working on the
 * knowledge base or its model, and replying with a result or an error. Archive and restore are one
 * status move with its ends swapped. Import gets the single registered set of chosen paths, which
 * drops on the main window also fill. Delete works on two stores in turn, the meeting store first,
 * each under its own lock.
 */
#include "commands/knowledge_commands.h"

#include "commands/arm_support.h"
#include "engine/stt.h"
#include "knowledge/commands.h"
#include "knowledge/import.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "metrics/sink.h"
#include "shell/file_drop.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {

namespace {
using knowledge::DocStatus;
using knowledge::Kb;
using I64 = std::int64_t;
using KbStore = store::SharedStore<Kb>;

auto kb_of(shell::App& app, const CommandCall& call) { return shared<KbStore>(app, call, "kb"); }

// Gets the one set of chosen paths, registering it on first use. The state is read again after
// manage(), so a caller that lost the race gets the registered set and not its own.
std::shared_ptr<knowledge::ChosenPaths> chosen_paths(shell::App& app) {
  if (auto chosen = app.state<knowledge::ChosenPaths>()) return chosen;
  app.manage(std::make_shared<knowledge::ChosenPaths>());  // a racing registration wins
  return app.state<knowledge::ChosenPaths>();
}

// A document that isn't in `from` stays as it is. That, like an unknown id, is no error: the reply
// is null as for a real move.
void move(shell::App& app, CommandCall& call, DocStatus from, DocStatus to) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  QUILL_BIND(kb, kb_of(app, call));
  auto moved = (*kb)->with([&](Kb& k) { return k.move_status(*id, from, to); });
  if (!moved) return (void)call.reply.error(moved.error().text());
  call.reply.ok(nullptr);
}

// The document's passages, their full-text rows (found through the passages, so first) and
// questions, then the document. The full-text table deletes securely.
store::SqlResult<void> delete_document(store::Connection& conn, I64 id) {
  auto tx = store::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  for (const char* sql : {
           "DELETE FROM chunks_fts WHERE rowid IN (SELECT id FROM chunks WHERE doc_id = ?1)",
           "DELETE FROM chunks WHERE doc_id = ?1",
           "DELETE FROM questions WHERE doc_id = ?1",
           "DELETE FROM documents WHERE id = ?1",
       })
    if (auto r = conn.execute(sql, id); !r) return std::unexpected(r.error());
  // Reached only when all four statements succeeded. A failing one returns its error before this,
  // with nothing committed.
  return tx->commit();
}
}  // namespace

void arm_kb_pick(shell::App& app, shell::CommandCall& call) {
  // The knowledge base's own body: the file dialog, whose answers are the only paths kb_import
  // takes.
  knowledge::handle_command(app, call);
}

void arm_kb_import(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(paths, arg<std::vector<std::string>>(call, "paths"));
  QUILL_BIND(kb, kb_of(app, call));
  QUILL_BIND(model, shared<knowledge::Model>(app, call, "model"));
  QUILL_BIND(sink, shared<metrics::MetricSink>(app, call, "metrics"));
  QUILL_BIND(selection, shared<engine::stt::Selection>(app, call, "selection"));
  auto chosen = chosen_paths(app);
  auto refused = knowledge::import(*paths, app, *kb, *model, metrics::MetricSink::as_sink(*sink),
                                   (*selection)->current_engine(), chosen.get());
  // `refused` holds either an error for the whole command or the messages for files that weren't
  // added, so a refused file still gives a successful reply.
  if (!refused) return (void)call.reply.error(std::move(refused.error()));
  call.reply.ok(Json(std::move(*refused)));
}

void arm_kb_indexing(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(model, shared<knowledge::Model>(app, call, "model"));
  call.reply.ok((*model)->indexing());
}

void arm_kb_archive(shell::App& app, shell::CommandCall& call) {
  move(app, call, DocStatus::Ready, DocStatus::Archived);
}

void arm_kb_restore(shell::App& app, shell::CommandCall& call) {
  move(app, call, DocStatus::Archived, DocStatus::Ready);
}

void arm_kb_delete(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  QUILL_BIND(kb, kb_of(app, call));
  QUILL_BIND(notes, (shared<store::SharedStore<store::NotesStore>>(app, call, "store")));
  auto forgotten = (*notes)->with([&](store::NotesStore& s) { return s.forget_document(*id); });
  if (!forgotten) return (void)call.reply.error(forgotten.error().text());
  auto deleted = (*kb)->with([&](Kb& k) { return delete_document(k.connection(), *id); });
  // The stores share no transaction: when this half fails, the document stays in the knowledge
  // base although the meeting store has already forgotten it.
  if (!deleted) return (void)call.reply.error(deleted.error().text());
  call.reply.ok(nullptr);
}

void allow_dropped_files(shell::App& app) {
  // The handler keeps a reference to `app`, which must outlive it.
  shell::on_file_drop(app, [&app](const std::string& window, const std::vector<std::string>& paths) {
    // Only the main window's page may import.
    if (window != "main") return;
    auto chosen = chosen_paths(app);
    for (const auto& path : paths) chosen->add(path);
  });
}

}  // namespace quill::commands
