/*
 * Answers the shell's to-do, project and knowledge-list commands. A command first turns the call's
 * JSON arguments into typed values, then fetches the shared store and runs its query in a callback
 * passed to `with`, which holds the store's lock meanwhile. A failure at any of these steps is
 * sent through `call.reply` as text and ends the function, so the success reply at the bottom is
 * reached only with a good result.
 */
#include "commands/todo_project_arms.h"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/arm_support.h"
#include "commands/binding.h"
#include "knowledge/kb.h"
#include "knowledge/projects.h"
#include "store/notes_store.h"
#include "store/shared_store.h"
#include "util/clock.h"

namespace quill::commands {

namespace {

using Notes = store::SharedStore<store::NotesStore>;
namespace projects = knowledge::projects;

// Declares `var` in the calling function and returns from that function on failure. It expands to
// two statements, so it can't be the unbraced body of an `if`. `var` stays wrapped: `*var` is the
// value, and for an optional argument still an optional, hence `**limit` further down.
#define BIND(var, expr) \
  auto var = (expr);    \
  if (!var) return (void)call.reply.error(std::move(var.error()))

}  // namespace

void arm_dismiss_todo_suggestion(shell::App& app, shell::CommandCall& call) {
  BIND(id, arg<std::int64_t>(call, "id"));
  BIND(notes, shared<Notes>(app, call, "store"));
  auto done = (*notes)->with([&](store::NotesStore& s) { return s.dismiss_suggestion(*id); });
  if (!done) return (void)call.reply.error(done.error().text());
  call.reply.ok(nullptr);
}

void arm_add_todo(shell::App& app, shell::CommandCall& call) {
  BIND(text, arg<std::string>(call, "text"));
  BIND(due, opt_arg<std::string>(call, "due"));
  BIND(note_id, opt_arg<std::int64_t>(call, "noteId"));
  BIND(at_ms, opt_arg<std::int64_t>(call, "atMs"));
  BIND(notes, shared<Notes>(app, call, "store"));
  // The optionals go on as they are, absent or not. Trimming the text and refusing a blank one or
  // a bad date happen in the store, so its error text is the reply.
  auto id = (*notes)->with(
      [&](store::NotesStore& s) { return s.add_todo(*note_id, *text, *due, *at_ms); });
  if (!id) return (void)call.reply.error(id.error().text());
  app.emit("todos-changed", *id);
  call.reply.ok(*id);
}

void arm_create_project(shell::App& app, shell::CommandCall& call) {
  BIND(name, arg<std::string>(call, "name"));
  BIND(brief, opt_arg<std::string>(call, "brief"));
  // Both checks run before the lock, so a refusal never waits for it.
  auto checked_name = store::project_name(*name);
  if (!checked_name) return (void)call.reply.error(projects::user_message(checked_name.error()));
  // A missing or null brief is checked as an empty string. The result is itself optional, so a
  // blank brief is unwrapped to an empty string once more for `create_project`.
  auto checked_brief = store::project_brief(brief->value_or(""));
  if (!checked_brief) return (void)call.reply.error(projects::user_message(checked_brief.error()));
  BIND(notes, shared<Notes>(app, call, "store"));
  auto id = (*notes)->with([&](store::NotesStore& s) {
    // Read with the lock held, so the creation time doesn't include a wait for other users of the
    // store.
    const auto now = util::now_ms_since_epoch(util::system_clock());
    return s.create_project(*checked_name, checked_brief->value_or(""), now);
  });
  if (!id) return (void)call.reply.error(projects::user_message(id.error()));
  call.reply.ok(*id);
}

void arm_list_projects(shell::App& app, shell::CommandCall& call) {
  BIND(archived, opt_arg<bool>(call, "includeArchived"));
  BIND(notes, shared<Notes>(app, call, "store"));
  auto list = (*notes)->with(
      [&](store::NotesStore& s) { return s.list_projects(archived->value_or(false)); });
  if (!list) return (void)call.reply.error(projects::user_message(list.error()));
  util::Json out = util::Json::array();
  for (const auto& p : *list) out.push_back(p.to_json());
  call.reply.ok(std::move(out));
}

void arm_project_notes(shell::App& app, shell::CommandCall& call) {
  BIND(project_id, arg<std::int64_t>(call, "projectId"));
  BIND(notes, shared<Notes>(app, call, "store"));
  // The check and the read under one hold of the lock.
  auto ids = (*notes)->with(
      [&](store::NotesStore& s) -> std::expected<std::vector<std::int64_t>, std::string> {
        // An archived project passes, a deleted one is refused. This error is already text for the
        // user, while the one from `ids` still needs `user_message`.
        if (auto live = projects::require(s, *project_id); !live)
          return std::unexpected(live.error());
        auto r = s.ids(store::IdQuery::NotesOfProject, *project_id);
        if (!r) return std::unexpected(projects::user_message(r.error()));
        return std::move(*r);
      });
  if (!ids) return (void)call.reply.error(std::move(ids.error()));
  call.reply.ok(*ids);
}

void arm_kb_list(shell::App& app, shell::CommandCall& call) {
  // Without "limit" the whole list, as the callers that don't page have it.
  BIND(limit, opt_arg<std::uint64_t>(call, "limit"));
  BIND(kb, shared<store::SharedStore<knowledge::Kb>>(app, call, "kb"));
  // Tests whether a limit was given, not its value: 0 enters the branch too and is refused by
  // `page_size` instead of returning everything.
  if (*limit) {
    BIND(cursor, support::cursor_arg<std::int64_t>(call));
    BIND(size, support::page_size(call, **limit));
    auto page = (*kb)->with([&](knowledge::Kb& k) { return k.list_page(*size, *cursor); });
    if (!page) return (void)call.reply.error(page.error().text());
    return (void)call.reply.ok(support::json_page("documents", *page));
  }
  // A cursor without a limit isn't read. The reply here is a bare array, while a page is an object
  // with "documents" and "next".
  auto docs = (*kb)->with([](knowledge::Kb& k) { return k.list(); });
  if (!docs) return (void)call.reply.error(docs.error().text());
  call.reply.ok(support::json_list(*docs));
}

#undef BIND

}  // namespace quill::commands
