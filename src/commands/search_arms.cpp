/*
 * Connects the two search commands to the knowledge base: each binds its arguments, then its
 * shared stores, runs the search and replies with the hits or the error. Binding stops at the
 * first failure, so the order of the BIND lines decides which refusal the interface sees.
 */
#include "commands/search_arms.h"

#include "commands/binding.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "knowledge/search_commands.h"
#include "store/history.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {

#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

void arm_kb_search(shell::App& app, shell::CommandCall& call) {
  BIND(query, arg<std::string>(call, "query"));
  BIND(k, arg<std::uint64_t>(call, "k"));
  // A missing or null "projectId" is no error; the search gets an empty optional.
  BIND(project, opt_arg<std::int64_t>(call, "projectId"));
  BIND(kb, shared<store::SharedStore<knowledge::Kb>>(app, call, "kb"));
  BIND(model, shared<knowledge::Model>(app, call, "model"));
  // The same store type is called "notes" in the other command; the name given here is the one a
  // refusal shows.
  BIND(notes, shared<store::SharedStore<store::NotesStore>>(app, call, "store"));
  auto hits = knowledge::kb_search(*kb, **model, *notes, *query, *k, *project);
  if (!hits) return (void)call.reply.error(std::move(hits.error()));
  call.reply.ok(knowledge::Passage::to_json(*hits));
}

void arm_search_everything(shell::App& app, shell::CommandCall& call) {
  BIND(query, arg<std::string>(call, "query"));
  BIND(kb, shared<store::SharedStore<knowledge::Kb>>(app, call, "kb"));
  BIND(notes, shared<store::SharedStore<store::NotesStore>>(app, call, "notes"));
  BIND(history, shared<store::SharedStore<history::History>>(app, call, "history"));
  auto found = knowledge::search_everything(*kb, *notes, *history, *query);
  if (!found) return (void)call.reply.error(std::move(found.error()));
  call.reply.ok(std::move(*found));
}

#undef BIND

}  // namespace quill::commands
