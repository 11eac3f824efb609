/*
 * Lists to-dos from the notes database and marks single ones done or open. Listing runs on a
 * connection the caller hands in and builds its query from one of a few fixed conditions; marking
 * opens the store itself from Paths for the length of one call and writes through it. Both check
 * their arguments before they touch the database, so a call refused for those has changed nothing.
 */
#include "mcp/todo_tools.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "mcp/meeting_tools.h"
#include "store/notes_store.h"

namespace quill::mcp {
namespace {

// The parts that go after WHERE and ORDER BY. They are views of string literals, so they stay
// valid however long they are kept.
struct TodoList {
  std::string_view condition;
  std::string_view order;
};

// The three lists are fixed texts: only the limit and nothing from the client reaches the SQL,
// and that as a bound parameter.
std::optional<TodoList> todo_list(std::string_view status) {
  // "open" and "waiting" share the stored status 'open' and differ by owner, compared without case
  // or outer spaces: " Me " counts as 'me' and lands in the first list.
  if (status == "open")
    return TodoList{"t.status = 'open' AND LOWER(TRIM(t.owner)) = 'me'", "t.position, t.id"};
  if (status == "waiting")
    return TodoList{"t.status = 'open' AND LOWER(TRIM(t.owner)) != 'me'", "t.position, t.id"};
  if (status == "done") return TodoList{"t.status = 'done'", "t.completed_at DESC, t.id DESC"};
  return std::nullopt;
}

// The column numbers follow the SELECT in list_todos, so the two have to change together.
std::expected<Json, sql::Error> todo_row(const sql::Statement& row) {
  auto id = row.int64(0);
  if (!id) return std::unexpected(id.error());
  auto text = row.text(1);
  if (!text) return std::unexpected(text.error());
  auto owner = row.text(2);
  if (!owner) return std::unexpected(owner.error());
  auto due = row.opt_text(3);
  if (!due) return std::unexpected(due.error());
  auto meeting = row.opt_int64(4);
  if (!meeting) return std::unexpected(meeting.error());
  auto title = row.opt_text(5);
  if (!title) return std::unexpected(title.error());
  Json t = Json::object();
  t["id"] = *id;
  t["text"] = std::move(*text);
  t["owner"] = std::move(*owner);
  // An absent value is written as null, not left out, so each row has the same members.
  t["due"] = *due ? Json(**due) : Json(nullptr);
  t["meeting_id"] = *meeting ? Json(**meeting) : Json(nullptr);
  t["meeting_title"] = *title ? Json(**title) : Json(nullptr);
  return t;
}

}  // namespace

std::string update_error(std::string_view store_error) {
  return fmt::format("Couldn't update your to-do: {}", store_error);
}

ToolResult list_todos(sql::Connection& db, const Json& arguments) {
  std::string status = "open";
  if (const Json* s = args::find(arguments, "status")) {
    if (!s->is_string()) return ToolResult::refused("status must be text.");
    status = s->get<std::string>();
  }
  // 50 applies when no limit is given; 100 is the most a client may ask for.
  auto limit = args::limit(arguments, 50, 100);
  if (!limit) return ToolResult::refused(limit.error());
  const auto list = todo_list(status);
  if (!list) {
    return ToolResult::refused(
        fmt::format("status must be open, done or waiting, not \"{}\".", status));
  }
  // With the limit bound and not written in, only three different texts reach prepare_kept. The
  // LEFT JOIN keeps to-dos that have no meeting.
  auto stmt = db.prepare_kept(
      fmt::format("SELECT t.id, t.text, t.owner, COALESCE(t.due_date, t.due_text), t.note_id, "
                  "n.title\n             FROM todos t LEFT JOIN notes n ON n.id = t.note_id "
                  "WHERE {} ORDER BY {} LIMIT ?1",
                  list->condition, list->order));
  if (!stmt) return ToolResult::db(stmt.error());
  if (auto b = stmt->bind(1, *limit); !b) return ToolResult::db(b.error());
  Json todos = Json::array();
  for (;;) {
    auto more = stmt->step();
    if (!more) return ToolResult::db(more.error());
    if (!*more) break;
    auto row = todo_row(*stmt);
    if (!row) return ToolResult::db(row.error());
    todos.push_back(std::move(*row));
  }
  Json out = Json::object();
  out["todos"] = std::move(todos);
  return ToolResult::ok(std::move(out));
}

std::expected<Json, std::string> complete_todo(const Paths& paths, const Json& arguments) {
  const Json* id_arg = args::find(arguments, "id");
  // A missing id and one that isn't a whole number get the same refusal.
  const auto id = id_arg ? args::whole_number(*id_arg) : std::nullopt;
  if (!id) return std::unexpected("id must be a whole number.");
  // Left out, "done" means true; false sets the to-do back to open.
  bool done = true;
  if (const Json* d = args::find(arguments, "done")) {
    if (!d->is_boolean()) return std::unexpected("done must be true or false.");
    done = d->get<bool>();
  }
  struct stat st {};
  // Looked at before the store is opened, so that a missing file gets its own text and not a store
  // error.
  if (::stat(paths.notes_db.c_str(), &st) != 0)
    return std::unexpected(std::string(NO_MEETINGS_TEXT));
  auto store = store::NotesStore::open_existing(paths.notes_db);
  if (!store) return std::unexpected(update_error(store.error().text()));
  // The one to-do, not the whole list: what the reply names is its text.
  auto text = store->connection().query_value<std::string>(
      "SELECT text FROM todos WHERE id = ?1 AND status != 'deleted'", *id);
  // A deleted to-do is answered just like an id that never existed.
  if (!text && text.error().no_rows())
    return std::unexpected(fmt::format("No to-do with id {}.", *id));
  if (!text) return std::unexpected(update_error(text.error().text()));
  // Only the status changes, through the store, so the change is recorded as the user's own.
  if (auto set = store->set_todos_status({{*id, done ? "done" : "open"}}); !set) {
    return std::unexpected(update_error(set.error().text()));
  }
  Json out = Json::object();
  out["id"] = *id;
  out["text"] = *text;
  out["done"] = done;
  return out;
}

}  // namespace quill::mcp
