// Keeps a meeting's to-dos in step with the action items of its written notes: one to-do per
// item, recognised again by its wording, never overwriting what the user changed.
#include <optional>

#include "store/notes_store.h"

namespace quill::store {

namespace {
// Similarity is 1 - distance / longer length: for wordings of 20 characters, 2 edits give 0.9 and
// match, 4 edits give 0.8 and don't.
constexpr double MATCH_THRESHOLD = 0.85;

// A meeting to-do as loaded before the sync; matched is set once an item has claimed it, so that
// no two items share one to-do.
struct Existing {
  std::int64_t id;
  std::string text;
  bool user_edited;
  bool matched = false;
};
}  // namespace

// Loads the note's to-dos, lets each item in turn claim the most similar free one or insert a new
// one, then clears up what nobody claimed. It opens no transaction itself, so what happens to the
// writes made before an error is up to the caller.
StoreResult<void> sync_action_items(Connection& conn, std::int64_t note_id,
                                    const std::vector<ActionItem>& items, std::int64_t now) {
  std::vector<Existing> todos;
  {
    // Compares with the wording the notes last gave, not the user's own, so a reworded to-do is
    // still recognised. Deleted to-dos are loaded too: a matching item then updates the deleted
    // row instead of bringing the to-do back as a new one.
    auto stmt = conn.prepare(
        "SELECT id, COALESCE(source_text, text), user_edited FROM todos "
        "WHERE note_id = ?1 AND origin = 'meeting' ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, note_id); !b) return std::unexpected(b.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = stmt->int64(0);
      auto text = stmt->text(1);
      auto edited = stmt->flag(2);
      if (!id) return std::unexpected(id.error());
      if (!text) return std::unexpected(text.error());
      if (!edited) return std::unexpected(edited.error());
      todos.push_back({*id, std::move(*text), *edited});
    }
  }

  auto base = meeting_date(conn, note_id);
  if (!base) return std::unexpected(base.error());
  // The maximum runs over all to-dos, not just this note's, so new ones land at the end of the
  // whole list.
  auto max_position = conn.query_value<double>("SELECT COALESCE(MAX(position), 0) FROM todos");
  if (!max_position) return std::unexpected(max_position.error());
  double position = *max_position;

  for (std::size_t k = 0; k < items.size(); ++k) {
    const ActionItem& item = items[k];
    Existing* best = nullptr;
    double best_score = -1;
    for (auto& todo : todos) {
      if (todo.matched) continue;
      double score = similarity(item.text, todo.text);
      // Ties go to the later to-do in id order.
      if (score >= MATCH_THRESHOLD && score >= best_score) {
        best = &todo;
        best_score = score;
      }
    }
    std::optional<std::string> due_date;
    if (item.due)
      if (auto d = parse_due(*item.due, *base)) due_date = format_date(*d);
    const auto index = static_cast<std::int64_t>(k);

    if (best) {
      best->matched = true;
      SqlResult<int> r;
      // After a user's change only the link to the item, its wording and a known time are
      // refreshed; text, owner and due date stay.
      if (best->user_edited) {
        r = conn.execute(
            "UPDATE todos SET source_index = ?2, source_text = ?3, at_ms = COALESCE(?4, at_ms) "
            "WHERE id = ?1",
            best->id, index, item.text, item.at_ms);
      } else {
        r = conn.execute(
            "UPDATE todos SET source_index = ?2, source_text = ?3, text = ?3, owner = ?4, "
            "due_text = ?5, due_date = ?6, at_ms = COALESCE(?7, at_ms) WHERE id = ?1",
            best->id, index, item.text, item.owner, item.due, due_date, item.at_ms);
      }
      if (!r) return std::unexpected(r.error());
      continue;
    }

    position += 1.0;
    auto r = conn.execute(
        "INSERT INTO todos (note_id, source_index, source_text, text, owner, due_text, due_date, "
        "position, origin, created_at, at_ms) "
        "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, 'meeting', ?8, ?9)",
        note_id, index, item.text, item.owner, item.due, due_date, position, now, item.at_ms);
    if (!r) return std::unexpected(r.error());
    std::int64_t todo_id = conn.last_insert_rowid();
    Json detail = Json::object();
    detail["note_id"] = note_id;
    if (auto e = log_todo_event(conn, todo_id, "ai", "created", detail, now); !e) return e;
  }

  for (const auto& todo : todos) {
    if (todo.matched) continue;
    // The user's to-do outlives its item and only loses the index. Its source_text stays, so a
    // later sync can match it again.
    if (todo.user_edited) {
      auto r = conn.execute("UPDATE todos SET source_index = NULL WHERE id = ?1", todo.id);
      if (!r) return std::unexpected(r.error());
      continue;
    }
    if (auto r = conn.execute("DELETE FROM todo_events WHERE todo_id = ?1", todo.id); !r)
      return std::unexpected(r.error());
    if (auto r = conn.execute("DELETE FROM todos WHERE id = ?1", todo.id); !r)
      return std::unexpected(r.error());
  }
  return {};
}

}  // namespace quill::store
