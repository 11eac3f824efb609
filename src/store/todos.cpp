// To-dos as the user sees and changes them, their history, and the suggestions about them.
#include <map>
#include <set>

#include <fmt/format.h>

#include "store/store_internal.h"
#include "util/text.h"

namespace quill::store {

using detail::exec;
using detail::in_transaction;
using detail::opt_json;

namespace {

// Dates typed by hand are checked and then kept zero-padded, because the rest of the system
// compares due dates as "YYYY-MM-DD" text.
StoreResult<std::string> checked_date(const std::string& text) {
  // For example "2025-3-4" is stored as "2025-03-04"; compared as text, the unpadded form would
  // sort after "2025-03-31".
  auto date = parse_iso_date(text);
  if (!date)
    return std::unexpected(StoreError::invalid_parameter(fmt::format("bad date {}", text)));
  return format_date(*date);
}

Json object() { return Json::object(); }

}  // namespace

// Every key is set whether or not the field has a value, so readers get the same set of keys for
// each to-do.
Json TodoItem::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["note_id"] = opt_json(note_id);
  j["note_title"] = opt_json(note_title);
  j["note_started_at"] = opt_json(note_started_at);
  j["source_index"] = opt_json(source_index);
  j["text"] = text;
  j["owner"] = owner;
  j["due_date"] = opt_json(due_date);
  j["due_text"] = opt_json(due_text);
  j["at_ms"] = opt_json(at_ms);
  j["notes"] = notes;
  j["status"] = status;
  // JSON has no notation for infinity or NaN, so such a position is written as null.
  j["position"] = std::isfinite(position) ? Json(position) : Json(nullptr);
  j["origin"] = origin;
  j["created_at"] = created_at;
  j["completed_at"] = opt_json(completed_at);
  j["people"] = people;
  return j;
}

std::string TodoItem::serialize(const std::vector<TodoItem>& items) {
  Json array = Json::array();
  for (const auto& i : items) array.push_back(i.to_json());
  return util::to_compact(array);
}

Json TodoEvent::to_json() const {
  Json j = Json::object();
  j["at"] = at;
  j["actor"] = actor;
  j["kind"] = kind;
  j["detail"] = detail;
  return j;
}

Json TodoSuggestion::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["todo_id"] = todo_id;
  j["kind"] = kind;
  j["reason"] = reason;
  j["source_note_id"] = opt_json(source_note_id);
  j["source_note_title"] = opt_json(source_note_title);
  j["source_note_started_at"] = opt_json(source_note_started_at);
  j["at_ms"] = opt_json(at_ms);
  j["created_at"] = created_at;
  j["due_date"] = opt_json(due_date);
  return j;
}

// ---- Listing and editing -----------------------------------------------------------------------

namespace {

// The to-do columns of the list, read into a TodoItem (people aside).
const char* const TODO_COLUMNS =
    "SELECT t.id, t.note_id, n.title, n.started_at, t.text, t.owner, t.due_date, t.due_text, "
    "t.at_ms,\n"
    "  t.notes, t.status, t.position, t.origin, t.created_at, t.completed_at, t.source_index\n"
    "  FROM todos t LEFT JOIN notes n ON n.id = t.note_id\n";

SqlResult<TodoItem> read_todo(const Statement& s) {
  TodoItem t;
  QUILL_TRY_COL(id, s.int64(0));
  // The note's id, title and start are read as optional because a to-do added by hand may have no
  // meeting, and the LEFT JOIN then yields NULL for the note's columns.
  QUILL_TRY_COL(note, s.opt_int64(1));
  QUILL_TRY_COL(title, s.opt_text(2));
  QUILL_TRY_COL(started, s.opt_int64(3));
  QUILL_TRY_COL(text, s.text(4));
  QUILL_TRY_COL(owner, s.text(5));
  QUILL_TRY_COL(due, s.opt_text(6));
  QUILL_TRY_COL(due_text, s.opt_text(7));
  QUILL_TRY_COL(at, s.opt_int64(8));
  QUILL_TRY_COL(notes, s.text(9));
  QUILL_TRY_COL(status, s.text(10));
  QUILL_TRY_COL(position, s.real(11));
  QUILL_TRY_COL(origin, s.text(12));
  QUILL_TRY_COL(created, s.int64(13));
  QUILL_TRY_COL(completed, s.opt_int64(14));
  QUILL_TRY_COL(source_index, s.opt_int64(15));
  t.id = *id;
  t.note_id = *note;
  t.note_title = std::move(*title);
  t.note_started_at = *started;
  t.text = std::move(*text);
  t.owner = std::move(*owner);
  t.due_date = std::move(*due);
  t.due_text = std::move(*due_text);
  t.at_ms = *at;
  t.notes = std::move(*notes);
  t.status = std::move(*status);
  t.position = *position;
  t.origin = std::move(*origin);
  t.created_at = *created;
  t.completed_at = *completed;
  t.source_index = *source_index;
  return t;
}

// The people of the meetings: the participants who are not the user and the names given to the
// meeting's speakers, each (meeting, name) pair once, each meeting's names in byte order. For
// one meeting only when `note_id` is given: its own rows, read through the tables' note_id
// indexes, so a page's people cost what the page holds, not what the store does.
StoreResult<std::map<std::int64_t, std::vector<std::string>>> people_of(
    Connection& conn, std::optional<std::int64_t> note_id) {
  // UNION drops a name that is both a participant and a speaker of the same meeting, and the sort
  // by name lets the loop below append without sorting again.
  std::map<std::int64_t, std::vector<std::string>> people;
  auto stmt =
      note_id ? conn.prepare_kept(
                    "SELECT note_id, name FROM participants WHERE note_id = ?1 AND me = 0\n"
                    "  UNION SELECT note_id, name FROM speakers WHERE note_id = ?1 ORDER BY 1, 2")
              : conn.prepare(
                    "SELECT note_id, name FROM participants WHERE me = 0\n"
                    "  UNION SELECT note_id, name FROM speakers ORDER BY 1, 2");
  if (!stmt) return std::unexpected(stmt.error());
  // Only the statement for one meeting has a parameter to bind.
  if (note_id)
    if (auto b = stmt->bind(1, *note_id); !b) return std::unexpected(b.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    QUILL_TRY_COL(note, stmt->int64(0));
    QUILL_TRY_COL(name, stmt->text(1));
    people[*note].push_back(std::move(*name));
  }
  return people;
}

// Copies the names rather than moving them, since several to-dos can share one meeting. Without a
// meeting, or with one that has no names, the people stay empty.
void give_people(TodoItem& t, const std::map<std::int64_t, std::vector<std::string>>& people) {
  if (t.note_id)
    if (auto it = people.find(*t.note_id); it != people.end()) t.people = it->second;
}

}  // namespace

// Reads the people of all meetings in one query up front, so that filling in each row is a map
// lookup and not another query.
StoreResult<std::vector<TodoItem>> NotesStore::todos() {
  auto people = people_of(conn_, std::nullopt);
  if (!people) return std::unexpected(people.error());
  return detail::collect<TodoItem>(
      conn_, std::string(TODO_COLUMNS) + "  WHERE t.status != 'deleted' ORDER BY t.position, t.id",
      [&](const Statement& s) -> SqlResult<TodoItem> {
        auto t = read_todo(s);
        if (t) give_people(*t, *people);
        return t;
      });
}

namespace {

// The to-dos a filter keeps, after the cursor ?1, ?2 (none when NULL): ?3 the meeting, ?4 the
// badge's day, ?6 the search, lower-cased (the meeting list's own lower_holds, notes_read.cpp,
// so a LIMIT holds for a search too). NULL leaves a filter out.
constexpr const char* TODOS_KEPT =
    "  WHERE t.status != 'deleted' AND (?1 IS NULL OR (t.position, t.id) > (?1, ?2))\n"
    "  AND (?3 IS NULL OR t.note_id = ?3)\n"
    "  AND (?4 IS NULL OR (t.status = 'open' AND lower(trim(t.owner)) = 'me'\n"
    "       AND t.due_date IS NOT NULL AND t.due_date <= ?4))\n"
    "  AND (?6 IS NULL OR lower_holds(t.text, ?6) OR lower_holds(t.notes, ?6)\n"
    "       OR lower_holds(n.title, ?6))\n";

}  // namespace

StoreResult<Page<TodoItem, double>> NotesStore::todos_page(std::size_t limit,
                                                           const std::optional<TodosCursor>& after,
                                                           const TodosFilter& filter) {
  Page<TodoItem, double> page;
  // With no rows asked for there is no last row to make a cursor from; the back() calls below need
  // at least one row left after the resize.
  if (limit == 0) return page;
  // One row past the page tells whether another follows.
  auto rows = detail::collect<TodoItem>(
      conn_, std::string(TODO_COLUMNS) + TODOS_KEPT + "  ORDER BY t.position, t.id LIMIT ?5",
      read_todo, after ? std::optional(after->key) : std::nullopt,
      after ? std::optional(after->id) : std::nullopt, filter.note_id, filter.due_by,
      static_cast<std::int64_t>(limit) + 1, detail::search_needle(filter.search));
  if (!rows) return std::unexpected(rows.error());
  // With a limit of 2, three rows come back when more follow. The extra row is cut off first, so
  // the cursor names the last row handed out and the next page begins with the one cut off. On the
  // last page next stays unset.
  if (rows->size() > limit) {
    rows->resize(limit);
    page.next = TodosCursor{rows->back().position, rows->back().id};
  }
  // The people of the page's meetings only, read once a meeting.
  std::map<std::int64_t, std::vector<std::string>> people;
  // To-dos without a meeting are skipped, and the map remembers the meetings already read on this
  // page.
  for (auto& t : *rows) {
    if (!t.note_id) continue;
    if (!people.contains(*t.note_id)) {
      auto of = people_of(conn_, t.note_id);
      if (!of) return std::unexpected(of.error());
      // Indexing creates an entry even when the meeting has no names, so such a meeting isn't
      // queried again for its next to-do.
      people[*t.note_id] = (*of)[*t.note_id];
    }
    give_people(t, people);
  }
  page.rows = std::move(*rows);
  return page;
}

// The cursor is bound to nothing as well, so the count covers all that the filter keeps, whichever
// page is on show. The join with notes is needed here because the search also looks at the
// meeting's title.
StoreResult<std::int64_t> NotesStore::count_todos(const TodosFilter& filter) {
  // The same rows as the pages, with ?5 (the pages' LIMIT) bound to nothing.
  return lift(conn_.query_value<std::int64_t>(
      std::string("SELECT COUNT(*) FROM todos t LEFT JOIN notes n ON n.id = t.note_id\n") +
          TODOS_KEPT,
      std::nullopt, std::nullopt, filter.note_id, filter.due_by, std::nullopt,
      detail::search_needle(filter.search)));
}

// Text and date are checked before the transaction starts, so bad input writes nothing. The to-do
// belongs to "me", goes to the end of the list, and has origin 'manual', which keeps it out of
// reach of sync_action_items: that reads only those of origin 'meeting'.
StoreResult<std::int64_t> NotesStore::add_todo(std::optional<std::int64_t> note_id,
                                               std::string_view text,
                                               std::optional<std::string> due_date,
                                               std::optional<std::int64_t> at_ms) {
  std::string trimmed = util::trim(text);
  if (trimmed.empty()) return std::unexpected(StoreError::invalid_parameter("empty to-do"));
  if (due_date) {
    auto checked = checked_date(*due_date);
    if (!checked) return std::unexpected(checked.error());
    due_date = std::move(*checked);
  }
  // One reading of the clock serves both the row and its event, so created_at and the first entry
  // of the history agree.
  const auto now = now_ms();
  return in_transaction(conn_, [&]() -> StoreResult<std::int64_t> {
    if (auto r = exec(conn_,
                      "INSERT INTO todos (note_id, text, owner, due_date, at_ms, position, origin, "
                      "created_at)\n"
                      "  VALUES (?1, ?2, 'me', ?3, ?4, (SELECT COALESCE(MAX(position), 0) + 1 FROM "
                      "todos), 'manual', ?5)",
                      note_id, trimmed, due_date, at_ms, now);
        !r)
      return std::unexpected(r.error());
    // Read before the event is logged, because a later insert on the same connection would replace
    // this value.
    const auto id = conn_.last_insert_rowid();
    Json detail = object();
    detail["note_id"] = opt_json(note_id);
    detail["at_ms"] = opt_json(at_ms);
    if (auto r = log_todo_event(conn_, id, "me", "created", detail, now); !r)
      return std::unexpected(r.error());
    return id;
  });
}

// Setting user_edited is what makes sync_action_items leave the new text alone from now on. The
// source_text isn't touched, so the sync can still recognise the to-do by the wording of its item.
StoreResult<void> NotesStore::edit_todo(std::int64_t id, std::string_view text) {
  std::string trimmed = util::trim(text);
  if (trimmed.empty()) return std::unexpected(StoreError::invalid_parameter("empty to-do"));
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    // The old text is read inside the transaction and before the update, as the event needs it for
    // "from".
    auto previous = conn_.query_value<std::string>("SELECT text FROM todos WHERE id = ?1", id);
    if (!previous) return std::unexpected(previous.error());
    if (auto r =
            exec(conn_, "UPDATE todos SET text = ?2, user_edited = 1 WHERE id = ?1", id, trimmed);
        !r)
      return r;
    Json detail = object();
    detail["from"] = *previous;
    detail["to"] = trimmed;
    return log_todo_event(conn_, id, "me", "edited", detail, now_ms());
  });
}

// Renames the owner inside the text as well: with "Speaker 1" changed to "Anna", "Speaker 1 sends
// the deck" becomes "Anna sends the deck". The replacement takes whole words in exact case, so a
// mention spelled differently from the stored owner stays as it is.
StoreResult<void> NotesStore::set_todo_owner(std::int64_t id, std::string_view owner) {
  std::string trimmed = util::trim(owner);
  if (trimmed.empty()) return std::unexpected(StoreError::invalid_parameter("empty owner"));
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    auto stmt = conn_.first_row("SELECT text, owner FROM todos WHERE id = ?1", id);
    if (!stmt) return std::unexpected(stmt.error());
    QUILL_TRY_COL(text, stmt->text(0));
    QUILL_TRY_COL(previous, stmt->text(1));
    // Lets go of the SELECT before the same row is written; both values have been read out by now.
    stmt = Statement();
    std::string new_text = replace_word(*text, *previous, trimmed);
    if (auto r =
            exec(conn_, "UPDATE todos SET owner = ?2, text = ?3, user_edited = 1 WHERE id = ?1", id,
                 trimmed, new_text);
        !r)
      return r;
    Json detail = object();
    detail["from"] = *previous;
    detail["to"] = trimmed;
    return log_todo_event(conn_, id, "me", "owner", detail, now_ms());
  });
}

// Applies the changes in order within one transaction body, which ends at the first error. A to-do
// listed twice is compared the second time with the status its first change gave it.
StoreResult<void> NotesStore::set_todos_status(
    const std::vector<std::pair<std::int64_t, std::string>>& changes) {
  const auto now = now_ms();
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    for (const auto& [id, status] : changes) {
      // Turns the new status into the kind of event to log; any other word leaves it null and is
      // refused before the row is touched.
      const char* kind = status == "open"      ? "reopened"
                         : status == "done"    ? "done"
                         : status == "deleted" ? "deleted"
                                               : nullptr;
      if (!kind) return std::unexpected(StoreError::invalid_parameter(status));
      auto current = conn_.query_value<std::string>("SELECT status FROM todos WHERE id = ?1", id);
      if (!current) return std::unexpected(current.error());
      // Setting the status a to-do already has logs nothing, and it keeps its completed_at and its
      // user_edited flag.
      if (*current == status) continue;
      // The right-hand sides see the row as it was before the update, so status here is the old
      // one. A to-do done at 100, then deleted, then set to 'done' at 500 gets back its 100,
      // because deleting keeps completed_at. Going from 'open' to 'done' takes the present time,
      // and reopening clears it.
      if (auto r = exec(conn_,
                        "UPDATE todos SET status = ?2, user_edited = 1,\n"
                        "  completed_at = CASE ?2 WHEN 'done' THEN\n"
                        "  CASE WHEN status = 'deleted' AND completed_at IS NOT NULL THEN "
                        "completed_at ELSE ?3 END\n"
                        "  WHEN 'open' THEN NULL ELSE completed_at END WHERE id = ?1",
                        id, status, now);
          !r)
        return r;
      if (auto r = log_todo_event(conn_, id, "me", kind, object(), now); !r) return r;
    }
    return {};
  });
}

// A change without a date clears the due date; one with a date is checked and padded first. A bad
// date ends the whole list with an error, not just its own entry.
StoreResult<void> NotesStore::set_todos_due(
    const std::vector<std::pair<std::int64_t, std::optional<std::string>>>& changes) {
  const auto now = now_ms();
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    for (const auto& [id, given] : changes) {
      std::optional<std::string> date;
      if (given) {
        auto checked = checked_date(*given);
        if (!checked) return std::unexpected(checked.error());
        date = std::move(*checked);
      }
      auto current = conn_.query_value<std::optional<std::string>>(
          "SELECT due_date FROM todos WHERE id = ?1", id);
      if (!current) return std::unexpected(current.error());
      // Both sides are in padded form, so giving "2025-3-4" to a to-do due on "2025-03-04" counts
      // as no change: no event, no user_edited.
      if (*current == date) continue;
      if (auto r = exec(conn_, "UPDATE todos SET due_date = ?2, user_edited = 1 WHERE id = ?1", id,
                        date);
          !r)
        return r;
      Json detail = object();
      detail["to"] = opt_json(date);
      if (auto r = log_todo_event(conn_, id, "me", "due", detail, now); !r) return r;
    }
    return {};
  });
}

// Positions are real numbers, so a to-do can go between two others without renumbering: 1.5 falls
// between 1 and 2. Moving neither sets user_edited nor logs an event, so the sync still treats a
// to-do that was only moved as its own.
StoreResult<void> NotesStore::move_todo(std::int64_t id, double position) {
  auto r = conn_.execute("UPDATE todos SET position = ?2 WHERE id = ?1", id, position);
  if (!r) return std::unexpected(r.error());
  // An UPDATE that finds no row succeeds in SQL, so an unknown id has to be told from the number
  // of changed rows.
  if (*r == 0) return std::unexpected(SqlError::no_rows_error());
  return {};
}

// Events logged in the same millisecond have equal times; the id then decides their order.
StoreResult<std::vector<TodoEvent>> NotesStore::todo_events(std::int64_t id) {
  return detail::collect<TodoEvent>(
      conn_, "SELECT at, actor, kind, detail FROM todo_events WHERE todo_id = ?1 ORDER BY at, id",
      [](const Statement& s) -> SqlResult<TodoEvent> {
        QUILL_TRY_COL(at, s.int64(0));
        QUILL_TRY_COL(actor, s.text(1));
        QUILL_TRY_COL(kind, s.text(2));
        QUILL_TRY_COL(detail, s.text(3));
        // Detail that can't be parsed as JSON becomes null, so one bad entry doesn't cost the rest
        // of the history.
        return TodoEvent{*at, std::move(*actor), std::move(*kind),
                         util::parse_or(*detail, Json(nullptr))};
      },
      id);
}

// ---- Suggestions and focus ---------------------------------------------------------------------

StoreResult<std::vector<TodoItem>> NotesStore::askable_todos() {
  // Picks the open to-dos whose meeting has the 'cloud' cleanup mode. The inner join leaves out
  // to-dos without a meeting.
  auto ids = detail::query_ids(conn_,
                               "SELECT t.id FROM todos t JOIN notes n ON n.id = t.note_id\n"
                               "  WHERE t.status = 'open' AND n.cleanup_mode = 'cloud'");
  if (!ids) return std::unexpected(ids.error());
  std::set<std::int64_t> askable(ids->begin(), ids->end());
  // Filters the full list instead of reading the rows anew, which gives the results their people
  // and keeps the list's order by position and id.
  auto all = todos();
  if (!all) return all;
  std::vector<TodoItem> out;
  for (auto& t : *all)
    if (askable.count(t.id)) out.push_back(std::move(t));
  return out;
}

// Finds open to-dos of other meetings that this meeting may have settled: those whose owner or
// whose own meeting's people share a name with somebody here. It draws on askable_todos, so the
// 'cloud' condition holds here too.
StoreResult<std::vector<TodoItem>> NotesStore::done_candidates(std::int64_t note_id) {
  auto names = detail::query_texts(conn_,
                                   "SELECT name FROM participants WHERE note_id = ?1 AND me = 0\n"
                                   "  UNION SELECT name FROM speakers WHERE note_id = ?1",
                                   note_id);
  if (!names) return std::unexpected(names.error());
  auto askable = askable_todos();
  if (!askable) return askable;
  std::vector<TodoItem> out;
  for (auto& t : *askable) {
    // A meeting's own to-dos aren't candidates for being done in that same meeting.
    if (t.note_id == note_id) continue;
    // An owner of "me" is a placeholder and matches nobody, so the user's own to-dos get in only
    // through the people of their meeting.
    bool match = any_same_person(*names, t.owner) ||
                 std::any_of(t.people.begin(), t.people.end(),
                             [&](const std::string& p) { return any_same_person(*names, p); });
    if (match) out.push_back(std::move(t));
  }
  return out;
}

// The conditions sit inside the INSERT, so an item that fails them adds no row and raises no
// error. The to-do must exist and be open, and it must have no 'done' suggestion of any status:
// one that was dismissed isn't made again, and an item listed twice is stored once.
StoreResult<void> NotesStore::suggest_done(std::int64_t note_id,
                                           const std::vector<DoneReply>& items) {
  const auto now = now_ms();
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    for (const auto& item : items)
      if (auto r =
              exec(conn_,
                   "INSERT INTO todo_suggestions (todo_id, kind, reason, source_note_id, at_ms, "
                   "created_at)\n"
                   "  SELECT ?1, 'done', ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM todos WHERE "
                   "id = ?1 AND status = 'open')\n"
                   "  AND NOT EXISTS (SELECT 1 FROM todo_suggestions WHERE todo_id = ?1 AND "
                   "kind = 'done')",
                   item.id, item.reason, note_id, item.at_ms, now);
          !r)
        return r;
    return {};
  });
}

// Phrases are read relative to the date of the meeting they come from, not today: "Friday" from a
// meeting on 2025-03-05 means 2025-03-07 whenever this runs. A phrase that isn't understood is
// passed over without an error.
StoreResult<void> NotesStore::suggest_due(std::int64_t note_id,
                                          const std::vector<DueReply>& items) {
  auto base = meeting_date(conn_, note_id);
  if (!base) return std::unexpected(base.error());
  const auto now = now_ms();
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    for (const auto& item : items) {
      auto date = parse_due(item.due, *base);
      if (!date) continue;
      // A to-do with a due_text but no due_date is left out too: it was given a due phrase, even
      // if no date could be read from it. As with suggest_done, an earlier suggestion of this
      // kind, whatever its status, blocks another.
      if (auto r =
              exec(conn_,
                   "INSERT INTO todo_suggestions (todo_id, kind, reason, source_note_id, at_ms, "
                   "created_at, due_date)\n"
                   "  SELECT ?1, 'due', ?2, ?3, ?4, ?5, ?6\n"
                   "  WHERE EXISTS (SELECT 1 FROM todos WHERE id = ?1 AND status = 'open' AND "
                   "due_date IS NULL AND due_text IS NULL)\n"
                   "  AND NOT EXISTS (SELECT 1 FROM todo_suggestions WHERE todo_id = ?1 AND "
                   "kind = 'due')",
                   item.id, item.reason, note_id, item.at_ms, now, format_date(*date));
          !r)
        return r;
    }
    return {};
  });
}

// Suggestions are hidden by the present state of their to-do, not closed: one whose to-do is done
// drops out of the list and shows again if the to-do is reopened. A 'due' suggestion likewise
// disappears once the to-do has a date or a due phrase. The LEFT JOIN on notes keeps suggestions
// without a source meeting, such as those of set_focus.
StoreResult<std::vector<TodoSuggestion>> NotesStore::suggestions() {
  return detail::collect<TodoSuggestion>(
      conn_,
      "SELECT s.id, s.todo_id, s.kind, s.reason, s.source_note_id, n.title, n.started_at, s.at_ms, "
      "s.created_at,\n"
      "  s.due_date\n"
      "  FROM todo_suggestions s JOIN todos t ON t.id = s.todo_id LEFT JOIN notes n ON n.id = "
      "s.source_note_id\n"
      "  WHERE s.status = 'open' AND t.status = 'open' AND (s.kind != 'due' OR (t.due_date IS NULL "
      "AND t.due_text IS NULL))\n"
      "  ORDER BY s.id",
      [](const Statement& s) -> SqlResult<TodoSuggestion> {
        QUILL_TRY_COL(id, s.int64(0));
        QUILL_TRY_COL(todo, s.int64(1));
        QUILL_TRY_COL(kind, s.text(2));
        QUILL_TRY_COL(reason, s.text(3));
        QUILL_TRY_COL(source, s.opt_int64(4));
        QUILL_TRY_COL(title, s.opt_text(5));
        QUILL_TRY_COL(started, s.opt_int64(6));
        QUILL_TRY_COL(at, s.opt_int64(7));
        QUILL_TRY_COL(created, s.int64(8));
        QUILL_TRY_COL(due, s.opt_text(9));
        return TodoSuggestion{
            *id,      *todo, std::move(*kind), std::move(*reason), *source, std::move(*title),
            *started, *at,   *created,         std::move(*due)};
      });
}

// Marks the suggestion accepted, carries it out on the to-do and logs it, all in one transaction.
// Only open 'done' and 'due' suggestions are found, so a 'focus' one can't be accepted and none is
// carried out twice.
StoreResult<void> NotesStore::accept_suggestion(std::int64_t id) {
  const auto now = now_ms();
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    auto stmt = conn_.first_row(
        "SELECT todo_id, kind, reason, due_date FROM todo_suggestions\n"
        "  WHERE id = ?1 AND kind IN ('done', 'due') AND status = 'open'",
        id);
    if (!stmt) return std::unexpected(stmt.error());
    QUILL_TRY_COL(todo, stmt->int64(0));
    QUILL_TRY_COL(kind, stmt->text(1));
    QUILL_TRY_COL(reason, stmt->text(2));
    QUILL_TRY_COL(due, stmt->opt_text(3));
    // Ends the read before the updates below; the four values were taken out above.
    stmt = Statement();
    if (auto r = exec(conn_, "UPDATE todo_suggestions SET status = 'accepted' WHERE id = ?1", id);
        !r)
      return r;
    // Both branches set user_edited, so a later sync_action_items won't put the notes' due date
    // back over the accepted one or delete the to-do when its item is gone.
    if (*kind == "due") {
      if (auto r = exec(conn_, "UPDATE todos SET due_date = ?2, user_edited = 1 WHERE id = ?1",
                        *todo, *due);
          !r)
        return r;
    } else {
      if (auto r = exec(conn_,
                        "UPDATE todos SET status = 'done', user_edited = 1, completed_at = ?2 "
                        "WHERE id = ?1",
                        *todo, now);
          !r)
        return r;
    }
    Json detail = object();
    detail["kind"] = *kind;
    detail["reason"] = *reason;
    // Holds the accepted date for a 'due' suggestion; suggest_done stores none, so there is no
    // date to record for 'done'.
    detail["to"] = opt_json(*due);
    return log_todo_event(conn_, *todo, "me", "suggestion_accepted", detail, now);
  });
}

// Works for every kind, 'focus' included, and leaves the to-do itself alone. The row is kept as
// 'dismissed' rather than deleted, because the NOT EXISTS checks of suggest_done, suggest_due and
// set_focus look for it to avoid suggesting the same thing again.
StoreResult<void> NotesStore::dismiss_suggestion(std::int64_t id) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    auto stmt = conn_.first_row(
        "SELECT todo_id, kind, reason FROM todo_suggestions WHERE id = ?1 AND status = 'open'", id);
    if (!stmt) return std::unexpected(stmt.error());
    QUILL_TRY_COL(todo, stmt->int64(0));
    QUILL_TRY_COL(kind, stmt->text(1));
    QUILL_TRY_COL(reason, stmt->text(2));
    stmt = Statement();
    if (auto r = exec(conn_, "UPDATE todo_suggestions SET status = 'dismissed' WHERE id = ?1", id);
        !r)
      return r;
    Json detail = object();
    detail["kind"] = *kind;
    detail["reason"] = *reason;
    return log_todo_event(conn_, *todo, "me", "suggestion_dismissed", detail, now_ms());
  });
}

// Replaces the open focus list as a whole. With 1 and 2 in focus, new picks 2 and 3, and 3
// dismissed earlier, only 2 remains. An empty list of picks just clears the focus.
StoreResult<void> NotesStore::set_focus(const std::vector<FocusPick>& picks) {
  const auto now = now_ms();
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    // Has to come before the inserts: a to-do still in the old list would otherwise fail the
    // open-focus check and miss its new reason. Dismissed rows are spared, since they keep a to-do
    // from being picked again.
    if (auto r =
            exec(conn_, "DELETE FROM todo_suggestions WHERE kind = 'focus' AND status = 'open'");
        !r)
      return r;
    for (const auto& pick : picks)
      // The open-focus check keeps a to-do picked twice in one list to a single suggestion.
      if (auto r = exec(conn_,
                        "INSERT INTO todo_suggestions (todo_id, kind, reason, created_at)\n"
                        "  SELECT ?1, 'focus', ?2, ?3 WHERE EXISTS (SELECT 1 FROM todos WHERE id = "
                        "?1 AND status = 'open')\n"
                        "  AND NOT EXISTS (SELECT 1 FROM todo_suggestions WHERE todo_id = ?1 AND "
                        "kind = 'focus' AND status IN ('dismissed', 'open'))",
                        pick.id, pick.reason, now);
          !r)
        return r;
    return {};
  });
}

}  // namespace quill::store
