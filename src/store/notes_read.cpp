#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/notes_store.h"
#include "store/store_internal.h"
#include "util/text.h"

namespace quill::store {

using detail::collect;
using detail::opt_json;

namespace {

const std::string HEAD_QUERY = fmt::format(
    "SELECT n.id, n.title, n.type, n.started_at, n.duration_s, n.status, o.summary, "
    "o.action_items, n.speaker_count, n.planned_at, {} "
    "FROM notes n LEFT JOIN note_outputs o ON o.note_id = n.id",
    LENGTH_PENDING_SQL);

SqlResult<NoteSummary> read_head(const Statement& s) {
  NoteSummary n;
  QUILL_TRY_COL(id, s.int64(0));
  QUILL_TRY_COL(title, s.text(1));
  QUILL_TRY_COL(type, s.opt_text(2));
  QUILL_TRY_COL(started, s.int64(3));
  QUILL_TRY_COL(duration, s.int64(4));
  QUILL_TRY_COL(status, s.text(5));
  QUILL_TRY_COL(summary, s.opt_text(6));
  QUILL_TRY_COL(items, s.opt_text(7));
  QUILL_TRY_COL(speakers, s.int64(8));
  QUILL_TRY_COL(planned, s.opt_int64(9));
  QUILL_TRY_COL(pending, s.flag(10));
  n.id = *id;
  n.title = std::move(*title);
  n.type = std::move(*type);
  n.started_at = *started;
  n.duration_s = *duration;
  n.status = std::move(*status);
  if (*summary) n.summary = json_texts(**summary);
  if (*items) n.action_items = json_action_items(**items);
  n.speakers = *speakers;
  n.planned_at = *planned;
  n.length_pending = *pending;
  return n;
}

SqlResult<Line> read_line(const Statement& s) {
  Line l;
  QUILL_TRY_COL(id, s.int64(0));
  QUILL_TRY_COL(stream, s.text(1));
  QUILL_TRY_COL(start, s.int64(2));
  QUILL_TRY_COL(end, s.int64(3));
  QUILL_TRY_COL(text, s.text(4));
  QUILL_TRY_COL(speaker, s.opt_int64(5));
  QUILL_TRY_COL(name, s.opt_text(6));
  QUILL_TRY_COL(suggestion, s.opt_text(7));
  l.id = *id;
  l.stream = std::move(*stream);
  l.start_ms = *start;
  l.end_ms = *end;
  l.text = std::move(*text);
  l.speaker = *speaker;
  l.name = std::move(*name);
  l.suggestion = std::move(*suggestion);
  return l;
}

// The written notes of a meeting, title and type from the meeting row. Lists that can't be read
// are empty; the rest of the notes still shows.
SqlResult<std::optional<NoteOutput>> read_note_output(Connection& conn, std::int64_t id) {
  auto stmt = conn.prepare(
      "SELECT n.title, COALESCE(n.type, 'other'), o.summary, o.decisions, o.action_items,\n"
      "o.open_questions, o.highlights, o.overview, o.sections\n"
      "FROM note_outputs o JOIN notes n ON n.id = o.note_id WHERE o.note_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<NoteOutput>();
  NoteOutput out;
  QUILL_TRY_COL(title, stmt->text(0));
  QUILL_TRY_COL(type, stmt->text(1));
  QUILL_TRY_COL(summary, stmt->text(2));
  QUILL_TRY_COL(decisions, stmt->text(3));
  QUILL_TRY_COL(items, stmt->text(4));
  QUILL_TRY_COL(questions, stmt->text(5));
  QUILL_TRY_COL(highlights, stmt->text(6));
  QUILL_TRY_COL(overview, stmt->opt_text(7));
  QUILL_TRY_COL(sections, stmt->text(8));
  out.title = std::move(*title);
  out.type = std::move(*type);
  out.summary = json_texts(*summary);
  out.decisions = json_texts(*decisions);
  out.action_items = json_action_items(*items);
  out.open_questions = json_texts(*questions);
  out.highlights = Highlight::list_from_json(*highlights);
  out.overview = std::move(*overview);
  out.sections = Section::list_from_json(*sections);
  return std::optional<NoteOutput>(std::move(out));
}

}  // namespace

Json NoteSummary::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["title"] = title;
  j["type"] = opt_json(type);
  j["started_at"] = started_at;
  j["duration_s"] =
      length_unknown(length_pending, duration_s, speakers) ? Json() : Json(duration_s);
  j["status"] = status;
  j["summary"] = summary;
  Json items = Json::array();
  for (const auto& a : action_items) items.push_back(a.to_json());
  j["action_items"] = std::move(items);
  j["speakers"] = speakers;
  j["planned_at"] = opt_json(planned_at);
  return j;
}

Json Line::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["stream"] = stream;
  j["start_ms"] = start_ms;
  j["end_ms"] = end_ms;
  j["text"] = text;
  j["speaker"] = opt_json(speaker);
  j["name"] = opt_json(name);
  j["suggestion"] = opt_json(suggestion);
  return j;
}

std::string Line::who() const {
  if (stream == "mic") return "You";
  if (name) return *name;
  if (speaker) return fmt::format("Speaker {}", *speaker);
  return "Them";
}

Json Participant::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["origin"] = origin;
  j["spoke"] = spoke;
  j["me"] = me;
  return j;
}

Json Note::to_json() const {
  Json j = summary.to_json();
  j["cleanup_mode"] = opt_json(cleanup_mode);
  j["cleanup_blocked"] = opt_json(cleanup_blocked);
  Json lines = Json::array();
  for (const auto& l : segments) lines.push_back(l.to_json());
  j["segments"] = std::move(lines);
  j["notes"] = notes ? notes->serialize() : Json(nullptr);
  j["thoughts"] = opt_json(thoughts);
  Json people = Json::array();
  for (const auto& p : participants) people.push_back(p.to_json());
  j["participants"] = std::move(people);
  return j;
}

namespace {

// Newest first; meetings that started at the same moment, the later added first (the order of a
// backward walk over the started_at index).
bool listed_before(const NoteSummary& a, const NoteSummary& b) {
  if (a.started_at != b.started_at) return a.started_at > b.started_at;
  return a.id > b.id;
}

// Past this many changed meetings the whole list is read again.
constexpr std::size_t MAX_PATCHED = 64;

}  // namespace

// Brings a kept list up to date by re-reading only the meetings changed since it was read.
// False when too much changed for that to pay.
StoreResult<bool> NotesStore::refresh_list(ListCache& cache) {
  struct Change {
    std::int64_t id;
    std::int64_t seq;
  };
  // Read before the meetings themselves: a change committed in between is past the recorded
  // number and is read again next time.
  auto changes = collect<Change>(
      conn_, "SELECT note_id, seq FROM list_changes WHERE seq > ?1 ORDER BY seq LIMIT ?2",
      [](const Statement& s) -> SqlResult<Change> {
        QUILL_TRY_COL(id, s.int64(0));
        QUILL_TRY_COL(seq, s.int64(1));
        return Change{*id, *seq};
      },
      cache.seq, static_cast<std::int64_t>(MAX_PATCHED + 1));
  if (!changes) return std::unexpected(changes.error());
  if (changes->size() > MAX_PATCHED) return false;
  if (changes->empty()) return true;
  auto stmt = conn_.prepare(fmt::format("{} WHERE n.id = ?1", HEAD_QUERY));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<NoteSummary> fresh;
  std::vector<std::int64_t> changed;
  for (const auto& c : *changes) {
    changed.push_back(c.id);
    if (auto b = stmt->bind(1, c.id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto head = read_head(*stmt);
      if (!head) return std::unexpected(head.error());
      fresh.push_back(std::move(*head));
    }
    stmt->reset();
  }
  std::erase_if(cache.notes, [&](const NoteSummary& n) {
    return std::find(changed.begin(), changed.end(), n.id) != changed.end();
  });
  for (auto& n : fresh) {
    auto at = std::upper_bound(cache.notes.begin(), cache.notes.end(), n, listed_before);
    cache.notes.insert(at, std::move(n));
  }
  cache.seq = changes->back().seq;
  return true;
}

StoreResult<std::vector<NoteSummary>> NotesStore::list_notes() {
  // The list is shown far more often than meetings change, and reading it means parsing every
  // meeting's summary and action items. Outside a transaction it is kept together with the
  // connection's change count (every write through it, triggers included) and the file's data
  // version (every commit through another connection or process); after either moves, only the
  // meetings named in list_changes since are read again. Inside a transaction it is always read
  // whole, since what the transaction wrote may yet be rolled back.
  const bool cacheable = !conn_.in_transaction();
  std::int64_t version = 0;
  std::int64_t seq = 0;
  if (cacheable) {
    auto v = conn_.query_value<std::int64_t>("PRAGMA data_version");
    if (!v) return std::unexpected(StoreError(std::move(v.error())));
    version = *v;
    if (list_cache_) {
      if (list_cache_->changes == conn_.total_changes() && list_cache_->data_version == version)
        return list_cache_->notes;
      auto patched = refresh_list(*list_cache_);
      if (!patched) {
        list_cache_.reset();
        return std::unexpected(StoreError(std::move(patched.error())));
      }
      if (*patched) {
        list_cache_->changes = conn_.total_changes();
        list_cache_->data_version = version;
        return list_cache_->notes;
      }
      list_cache_.reset();
    }
    auto s = conn_.query_value<std::int64_t>("SELECT COALESCE(MAX(seq), 0) FROM list_changes");
    if (!s) return std::unexpected(StoreError(std::move(s.error())));
    seq = *s;
  }
  auto count = conn_.query_value<std::int64_t>("SELECT COUNT(*) FROM notes");
  if (!count) return std::unexpected(StoreError(std::move(count.error())));
  auto stmt = conn_.prepare(fmt::format("{} ORDER BY n.started_at DESC, n.id DESC", HEAD_QUERY));
  if (!stmt) return std::unexpected(StoreError(std::move(stmt.error())));
  std::vector<NoteSummary> notes;
  notes.reserve(static_cast<std::size_t>(*count));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) break;
    auto head = read_head(*stmt);
    if (!head) return std::unexpected(StoreError(std::move(head.error())));
    notes.push_back(std::move(*head));
  }
  if (cacheable) list_cache_ = ListCache{notes, conn_.total_changes(), version, seq};
  return notes;
}

namespace {

// SQLite's lower() folds ASCII only, and what the list's search finds must not depend on where
// it runs: these give the statements the program's own lower-casing (Unicode's full rules).
//   lower_holds(text, needle)        the text, lower-cased, holds the needle (lower-cased already)
//   lower_lines_hold(list, needle)   one of the texts of a stored JSON list of texts does (as the
//                                    list reads it: anything else holds no text)
// A NULL text holds nothing.
std::string_view value_text(sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

bool lowered_holds(std::string_view text, std::string_view needle) {
  return util::to_lower(text).find(needle) != std::string::npos;
}

template <bool (*Holds)(std::string_view, std::string_view)>
void sql_holds(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL)
    return sqlite3_result_int(ctx, 0);
  try {
    sqlite3_result_int(ctx, Holds(value_text(args[0]), value_text(args[1])) ? 1 : 0);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

bool lines_hold(std::string_view list, std::string_view needle) {
  const auto lines = json_texts(list);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return lowered_holds(line, needle); });
}

}  // namespace

std::optional<std::string> detail::search_needle(std::string_view search) {
  std::string needle = util::to_lower(util::trim(search));
  if (needle.empty()) return std::nullopt;
  return needle;
}

SqlResult<void> detail::add_search_functions(Connection& conn) {
  constexpr int FLAGS = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  struct Function {
    const char* name;
    void (*body)(sqlite3_context*, int, sqlite3_value**);
  };
  for (const auto& f : {Function{"lower_holds", &sql_holds<lowered_holds>},
                        Function{"lower_lines_hold", &sql_holds<lines_hold>}}) {
    const int rc = sqlite3_create_function_v2(conn.handle(), f.name, 2, FLAGS, nullptr, f.body,
                                              nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
  }
  return {};
}

namespace {

// The list's order walked from the top or from a cursor (the started_at index backwards), with
// every filter applied in the statement, so that the LIMIT is the page's and only the page's
// rows are read. ?6 is the search, lower-cased, or NULL for none.
const std::string PAGE_FILTERS =
    "(?3 IS NULL OR n.id IN (SELECT note_id FROM note_projects WHERE project_id = ?3)) "
    "AND (?4 IS NULL OR n.id != ?4) "
    "AND (?6 IS NULL OR lower_holds(n.title, ?6) OR lower_lines_hold(o.summary, ?6)) "
    "ORDER BY n.started_at DESC, n.id DESC LIMIT ?5";
// ?1 and ?2 (the cursor) go unused from the top: bound to NULL, like any parameter a statement
// numbers past.
const std::string PAGE_FROM_TOP = fmt::format("{} WHERE {}", HEAD_QUERY, PAGE_FILTERS);
const std::string PAGE_AFTER =
    fmt::format("{} WHERE (n.started_at, n.id) < (?1, ?2) AND {}", HEAD_QUERY, PAGE_FILTERS);

}  // namespace

StoreResult<Page<NoteSummary, std::int64_t>> NotesStore::list_notes_page(
    std::size_t limit, const std::optional<NotesCursor>& after, const NotesFilter& filter) {
  if (limit == 0) return Page<NoteSummary, std::int64_t>{};
  auto stmt = conn_.prepare_kept(after ? PAGE_AFTER : PAGE_FROM_TOP);
  if (!stmt) return std::unexpected(StoreError(std::move(stmt.error())));
  // One row past the page tells whether another page follows.
  auto bound = stmt->bind_all(after ? std::optional(after->key) : std::nullopt,
                              after ? std::optional(after->id) : std::nullopt, filter.project,
                              filter.leave_out, static_cast<std::int64_t>(limit) + 1,
                              detail::search_needle(filter.search));
  if (!bound) return std::unexpected(StoreError(std::move(bound.error())));
  auto read = read_page<NoteSummary, std::int64_t>(
      *stmt, limit, read_head, [](const NoteSummary& n) { return n.started_at; });
  if (!read) return std::unexpected(StoreError(std::move(read.error())));
  return std::move(*read);
}

StoreResult<std::optional<NoteSummary>> NotesStore::note_summary(std::int64_t id) {
  static const std::string ONE = fmt::format("{} WHERE n.id = ?1", HEAD_QUERY);
  auto stmt = conn_.prepare_kept(ONE);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<NoteSummary>();
  auto head = read_head(*stmt);
  if (!head) return std::unexpected(head.error());
  return std::optional<NoteSummary>(std::move(*head));
}

StoreResult<std::optional<Note>> NotesStore::get_note(std::int64_t id) {
  Note note;
  {
    auto head = note_summary(id);
    if (!head) return std::unexpected(head.error());
    if (!*head) return std::optional<Note>();
    note.summary = std::move(**head);
  }
  auto lines = collect<Line>(
      conn_,
      "SELECT s.id, s.stream, s.start_ms, s.end_ms, COALESCE(s.clean_text, s.raw_text), s.speaker, "
      "sp.name, sg.name FROM segments s "
      "LEFT JOIN speakers sp ON sp.note_id = s.note_id AND sp.idx = s.speaker "
      "LEFT JOIN speaker_suggestions sg ON sg.note_id = s.note_id AND sg.idx = s.speaker "
      "WHERE s.note_id = ?1 ORDER BY s.start_ms, s.id",
      read_line, id);
  if (!lines) return std::unexpected(lines.error());
  note.segments = std::move(*lines);
  {
    auto stmt = conn_.first_row(
        "SELECT cleanup_mode, cleanup_blocked, engine, thoughts FROM notes WHERE id = ?1", id);
    if (!stmt) return std::unexpected(stmt.error());
    QUILL_TRY_COL(mode, stmt->opt_text(0));
    QUILL_TRY_COL(blocked, stmt->opt_text(1));
    QUILL_TRY_COL(engine, stmt->opt_text(2));
    QUILL_TRY_COL(thoughts, stmt->opt_text(3));
    note.cleanup_mode = std::move(*mode);
    note.cleanup_blocked = std::move(*blocked);
    note.engine = std::move(*engine);
    note.thoughts = std::move(*thoughts);
  }
  auto output = read_note_output(conn_, id);
  if (!output) return std::unexpected(output.error());
  note.notes = std::move(*output);
  auto people = collect<Participant>(
      conn_, "SELECT name, origin, spoke, me FROM participants WHERE note_id = ?1 ORDER BY rowid",
      [](const Statement& s) -> SqlResult<Participant> {
        QUILL_TRY_COL(name, s.text(0));
        QUILL_TRY_COL(origin, s.text(1));
        QUILL_TRY_COL(spoke, s.flag(2));
        QUILL_TRY_COL(me, s.flag(3));
        return Participant{std::move(*name), std::move(*origin), *spoke, *me};
      },
      id);
  if (!people) return std::unexpected(people.error());
  note.participants = std::move(*people);
  return std::optional<Note>(std::move(note));
}

}  // namespace quill::store
