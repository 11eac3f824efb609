/*
 * Turns each to-do command into one call on the meeting store and answers with that call's result
 * or the store's own error text. Arguments are bound before the store is looked up, so a malformed
 * argument is answered first and never reaches the store. The lambdas capture locals by reference,
 * which holds because the store call finishes before the arm returns.
 */
#include "commands/todo_commands.h"

#include "commands/arm_support.h"
#include "commands/notes_of.h"
#include "store/notes_store.h"
#include "store/shared_store.h"

namespace quill::commands {

namespace {
using store::NotesStore;
using Notes = store::SharedStore<NotesStore>;
using I64 = std::int64_t;
using Due = std::optional<std::string>;

// Runs one store call under the lock and answers with its result.
template <class F>
void run(shell::App& app, CommandCall& call, F&& f) {
  QUILL_BIND(notes, notes_of(app, call));
  support::reply_store(call, (*notes)->with(std::forward<F>(f)));
}

// Like run, but for calls that return rows: they become a JSON array, and no rows give an empty
// array and not an error.
template <class F>
void run_list(shell::App& app, CommandCall& call, F&& f) {
  QUILL_BIND(notes, notes_of(app, call));
  auto items = (*notes)->with(std::forward<F>(f));
  if (!items) return (void)call.reply.error(items.error().text());
  call.reply.ok(support::json_list(*items));
}
}  // namespace

void arm_list_todos(shell::App& app, shell::CommandCall& call) {
  // Without "limit" the whole list, as the callers that don't page have it.
  QUILL_BIND(limit, opt_arg<std::uint64_t>(call, "limit"));
  // In this form the cursor and the filters aren't read at all, so a bad cursor without "limit"
  // goes unnoticed.
  if (!*limit) return run_list(app, call, [](NotesStore& s) { return s.todos(); });
  QUILL_BIND(cursor, support::cursor_arg<double>(call));
  QUILL_BIND(note_id, opt_arg<I64>(call, "noteId"));
  QUILL_BIND(due_by, opt_arg<std::string>(call, "dueBy"));
  // The limit is checked here and may be refused, so the store gets size and not the raw argument.
  QUILL_BIND(size, support::page_size(call, **limit));
  QUILL_BIND(notes, notes_of(app, call));
  store::TodosFilter filter;
  filter.note_id = *note_id;
  filter.due_by = *due_by;
  auto page = (*notes)->with([&](NotesStore& s) { return s.todos_page(*size, *cursor, filter); });
  if (!page) return (void)call.reply.error(page.error().text());
  call.reply.ok(support::json_page("todos", *page));
}

void arm_count_todos(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(note_id, opt_arg<I64>(call, "noteId"));
  QUILL_BIND(due_by, opt_arg<std::string>(call, "dueBy"));
  // An absent argument leaves its field empty, which means no filtering by it. The filter is
  // filled as in arm_list_todos, so count and pages agree.
  store::TodosFilter filter;
  filter.note_id = *note_id;
  filter.due_by = *due_by;
  run(app, call, [&](NotesStore& s) { return s.count_todos(filter); });
}

void arm_list_todo_events(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  run_list(app, call, [&](NotesStore& s) { return s.todo_events(*id); });
}

void arm_list_todo_suggestions(shell::App& app, shell::CommandCall& call) {
  run_list(app, call, [](NotesStore& s) { return s.suggestions(); });
}

void arm_set_todo_status(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  QUILL_BIND(status, arg<std::string>(call, "status"));
  // A list of one pair goes through the bulk call, so single and bulk changes follow the same
  // rules and give the same errors.
  std::vector<std::pair<I64, std::string>> one{{*id, std::move(*status)}};
  run(app, call, [&](NotesStore& s) { return s.set_todos_status(one); });
}

void arm_set_todos_status(shell::App& app, shell::CommandCall& call) {
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  QUILL_BIND(changes, (support::pairs_arg<I64, std::string>(call, "changes")));
  run(app, call, [&](NotesStore& s) { return s.set_todos_status(*changes); });
}

void arm_set_todo_due(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  // An absent or null "due" both arrive as an empty optional, which clears the date.
  QUILL_BIND(due, opt_arg<std::string>(call, "due"));
  std::vector<std::pair<I64, Due>> one{{*id, std::move(*due)}};
  run(app, call, [&](NotesStore& s) { return s.set_todos_due(one); });
}

void arm_set_todos_due(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(changes, (support::pairs_arg<I64, Due>(call, "changes")));
  run(app, call, [&](NotesStore& s) { return s.set_todos_due(*changes); });
}

void arm_set_todo_owner(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  QUILL_BIND(owner, arg<std::string>(call, "owner"));
  run(app, call, [&](NotesStore& s) { return s.set_todo_owner(*id, *owner); });
}

void arm_edit_todo(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  QUILL_BIND(text, arg<std::string>(call, "text"));
  run(app, call, [&](NotesStore& s) { return s.edit_todo(*id, *text); });
}

void arm_move_todo(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  // A fraction lets a to-do go between two neighbours without renumbering them: between 1 and 2 it
  // can take 1.5.
  QUILL_BIND(position, arg<double>(call, "position"));
  run(app, call, [&](NotesStore& s) { return s.move_todo(*id, *position); });
}

void arm_accept_todo_suggestion(shell::App& app, shell::CommandCall& call) {
  QUILL_BIND(id, arg<I64>(call, "id"));
  run(app, call, [&](NotesStore& s) { return s.accept_suggestion(*id); });
}

}  // namespace quill::commands
