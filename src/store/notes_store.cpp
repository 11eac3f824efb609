#include "store/notes_store.h"

#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "store/store_internal.h"
#include "util/clock.h"
#include "util/log.h"

namespace quill::store {

namespace {

auto log() { return util::logger("notes"); }

constexpr const char* BASE_BATCH = R"sql(
CREATE TABLE IF NOT EXISTS notes (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  type TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  duration_s INTEGER NOT NULL DEFAULT 0,
  source_app TEXT,
  language TEXT,
  engine TEXT,
  status TEXT NOT NULL DEFAULT 'recording',
  cleanup_mode TEXT
);
CREATE TABLE IF NOT EXISTS segments (
  id INTEGER PRIMARY KEY,
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  stream TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  raw_text TEXT NOT NULL,
  clean_text TEXT,
  confidence REAL
);
CREATE INDEX IF NOT EXISTS segments_note ON segments(note_id, start_ms);
CREATE TABLE IF NOT EXISTS bookmarks (
  id INTEGER PRIMARY KEY,
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  at_ms INTEGER NOT NULL,
  label TEXT
);
CREATE TABLE IF NOT EXISTS note_outputs (
  note_id INTEGER PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE,
  summary TEXT NOT NULL,
  decisions TEXT NOT NULL,
  action_items TEXT NOT NULL,
  open_questions TEXT NOT NULL,
  highlights TEXT NOT NULL,
  model TEXT,
  generated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS answers (
  id INTEGER PRIMARY KEY,
  note_id INTEGER NOT NULL,
  asked_ms INTEGER NOT NULL,
  speaker TEXT NOT NULL,
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  sources TEXT NOT NULL,
  mode TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS answers_note ON answers(note_id, asked_ms);
)sql";

constexpr const char* SHARES_BATCH = R"sql(
CREATE TABLE IF NOT EXISTS note_shares (
  note_id INTEGER PRIMARY KEY,
  share_id TEXT NOT NULL,
  url TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS share_revokes (
  share_id TEXT PRIMARY KEY
);
)sql";

// The format's small steps, each one batch.
constexpr char ADD_LINE_EDITS[] =
    "ALTER TABLE notes ADD COLUMN line_edits INTEGER NOT NULL DEFAULT 0;";
constexpr char ADD_CLEANUP_BLOCKED[] = "ALTER TABLE notes ADD COLUMN cleanup_blocked TEXT;";
constexpr char ADD_THOUGHTS[] = "ALTER TABLE notes ADD COLUMN thoughts TEXT;";
constexpr char ADD_LINE_SPEAKER[] = "ALTER TABLE segments ADD COLUMN speaker INTEGER;";

// Made on every open: for files that reached the speaker column before the index existed, and
// for the lookups of one meeting's participants (its view, the people of its to-dos), which
// would otherwise read every meeting's.
constexpr const char* EVERY_OPEN_INDEXES =
    "CREATE INDEX IF NOT EXISTS segments_speakers ON segments(note_id, stream, speaker);\n"
    "CREATE INDEX IF NOT EXISTS participants_note ON participants(note_id);";

constexpr char SPEAKERS_SCHEMA[] = R"sql(
CREATE TABLE speakers (
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (note_id, idx)
);
CREATE TABLE participants (
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  name TEXT NOT NULL
);
)sql";

constexpr char PARTICIPANTS_SCHEMA[] = R"sql(
ALTER TABLE participants ADD COLUMN origin TEXT NOT NULL DEFAULT 'platform';
ALTER TABLE participants ADD COLUMN spoke INTEGER NOT NULL DEFAULT 0;
ALTER TABLE participants ADD COLUMN me INTEGER NOT NULL DEFAULT 0;
CREATE TABLE speaking_spans (
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL
);
)sql";

constexpr char SPEAKER_SUGGESTIONS_SCHEMA[] = R"sql(
CREATE TABLE speaker_suggestions (
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (note_id, idx)
);
)sql";

constexpr char ADD_TITLE_BY_USER[] =
    "ALTER TABLE notes ADD COLUMN title_by_user INTEGER NOT NULL DEFAULT 0;";

constexpr char ADD_WRITTEN_SECTIONS[] = R"sql(
ALTER TABLE note_outputs ADD COLUMN overview TEXT;
ALTER TABLE note_outputs ADD COLUMN sections TEXT NOT NULL DEFAULT '[]';
)sql";

constexpr const char* TODOS_SCHEMA = R"sql(
CREATE TABLE todos (
  id INTEGER PRIMARY KEY,
  note_id INTEGER,
  source_index INTEGER,
  -- the item as the notes pass last wrote it; re-runs match on this, so the user's rewording
  -- still matches
  source_text TEXT,
  text TEXT NOT NULL,
  owner TEXT NOT NULL DEFAULT 'me',
  due_date TEXT,
  due_text TEXT,
  at_ms INTEGER,
  notes TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'open',
  position REAL NOT NULL DEFAULT 0,
  user_edited INTEGER NOT NULL DEFAULT 0,
  origin TEXT NOT NULL DEFAULT 'meeting',
  draft TEXT,
  created_at INTEGER NOT NULL,
  completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS todos_note ON todos(note_id);
CREATE TABLE todo_events (
  id INTEGER PRIMARY KEY,
  todo_id INTEGER NOT NULL,
  at INTEGER NOT NULL,
  actor TEXT NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS todo_events_todo ON todo_events(todo_id);
)sql";

constexpr char SUGGESTIONS_SCHEMA[] = R"sql(
CREATE TABLE todo_suggestions (
  id INTEGER PRIMARY KEY,
  todo_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  reason TEXT NOT NULL,
  source_note_id INTEGER,
  at_ms INTEGER,
  status TEXT NOT NULL DEFAULT 'open',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS todo_suggestions_todo ON todo_suggestions(todo_id);
)sql";

constexpr const char* PROJECTS_SCHEMA = R"sql(
CREATE TABLE projects (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  brief TEXT,
  created_at INTEGER NOT NULL,
  archived_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS projects_live_name ON projects(name COLLATE NOCASE)
  WHERE archived_at IS NULL;
CREATE TABLE note_projects (
  note_id INTEGER NOT NULL,
  project_id INTEGER NOT NULL,
  PRIMARY KEY (note_id, project_id)
);
CREATE INDEX IF NOT EXISTS note_projects_project ON note_projects(project_id);
CREATE TABLE project_documents (
  project_id INTEGER NOT NULL,
  doc_id INTEGER NOT NULL,
  PRIMARY KEY (project_id, doc_id)
);
)sql";

// Kept current by triggers, so every writer of the file (and every later step) keeps them right
// without knowing about them:
// - note_speakers: lines per (meeting, speaker key), one row per key that has lines, so a
//   meeting's speaker count is a short index range instead of a pass over all of its lines. The
//   key is the one the meeting list counts: 0 for the microphone, else the speaker number, -1 for
//   a line without one.
// - line_search and note_search: trigram full-text indexes of the lines' shown text and of each
//   meeting's title and written notes (the texts search looks at), keyed by line and meeting id.
//   They hold no copy of the text, and deleted text is scrubbed from them. New lines join
//   line_search in batches (NotesStore::index_new_lines): every line up to
//   search_state.lines_upto is in it, later ones are not yet, and search reads those directly.
// Built afresh from the file's own rows, whatever an earlier attempt left behind.
constexpr char SEARCH_SCHEMA[] = R"sql(
DROP TRIGGER IF EXISTS segments_speakers_insert;
DROP TRIGGER IF EXISTS segments_speakers_delete;
DROP TRIGGER IF EXISTS segments_speakers_update;
DROP TRIGGER IF EXISTS segments_search_insert;
DROP TRIGGER IF EXISTS segments_search_delete;
DROP TRIGGER IF EXISTS segments_search_update;
DROP TRIGGER IF EXISTS notes_search_insert;
DROP TRIGGER IF EXISTS notes_search_delete;
DROP TRIGGER IF EXISTS notes_search_update;
DROP TRIGGER IF EXISTS note_outputs_search_insert;
DROP TRIGGER IF EXISTS note_outputs_search_update;
DROP TRIGGER IF EXISTS note_outputs_search_delete;
DROP TABLE IF EXISTS note_speakers;
DROP TABLE IF EXISTS line_search;
DROP TABLE IF EXISTS note_search;
DROP TABLE IF EXISTS search_state;
CREATE INDEX IF NOT EXISTS notes_started ON notes(started_at);

CREATE TABLE note_speakers (
  note_id INTEGER NOT NULL,
  who INTEGER NOT NULL,
  lines INTEGER NOT NULL,
  PRIMARY KEY (note_id, who)
) WITHOUT ROWID;
INSERT INTO note_speakers (note_id, who, lines)
  SELECT note_id, CASE WHEN stream = 'mic' THEN 0 ELSE COALESCE(speaker, -1) END, COUNT(*)
  FROM segments GROUP BY 1, 2;
CREATE TRIGGER segments_speakers_insert AFTER INSERT ON segments BEGIN
  INSERT INTO note_speakers (note_id, who, lines)
    VALUES (new.note_id, CASE WHEN new.stream = 'mic' THEN 0 ELSE COALESCE(new.speaker, -1) END, 1)
    ON CONFLICT (note_id, who) DO UPDATE SET lines = lines + 1;
END;
CREATE TRIGGER segments_speakers_delete AFTER DELETE ON segments BEGIN
  UPDATE note_speakers SET lines = lines - 1 WHERE note_id = old.note_id
    AND who = CASE WHEN old.stream = 'mic' THEN 0 ELSE COALESCE(old.speaker, -1) END;
  DELETE FROM note_speakers WHERE note_id = old.note_id
    AND who = CASE WHEN old.stream = 'mic' THEN 0 ELSE COALESCE(old.speaker, -1) END
    AND lines <= 0;
END;
CREATE TRIGGER segments_speakers_update AFTER UPDATE OF note_id, stream, speaker ON segments
  WHEN old.note_id IS NOT new.note_id
    OR (CASE WHEN old.stream = 'mic' THEN 0 ELSE COALESCE(old.speaker, -1) END)
       IS NOT (CASE WHEN new.stream = 'mic' THEN 0 ELSE COALESCE(new.speaker, -1) END)
BEGIN
  UPDATE note_speakers SET lines = lines - 1 WHERE note_id = old.note_id
    AND who = CASE WHEN old.stream = 'mic' THEN 0 ELSE COALESCE(old.speaker, -1) END;
  DELETE FROM note_speakers WHERE note_id = old.note_id
    AND who = CASE WHEN old.stream = 'mic' THEN 0 ELSE COALESCE(old.speaker, -1) END
    AND lines <= 0;
  INSERT INTO note_speakers (note_id, who, lines)
    VALUES (new.note_id, CASE WHEN new.stream = 'mic' THEN 0 ELSE COALESCE(new.speaker, -1) END, 1)
    ON CONFLICT (note_id, who) DO UPDATE SET lines = lines + 1;
END;

CREATE VIRTUAL TABLE line_search USING fts5(
  body, tokenize = 'trigram', content = '', contentless_delete = 1);
INSERT INTO line_search (line_search, rank) VALUES ('secure-delete', 1);
INSERT INTO line_search (rowid, body) SELECT id, COALESCE(clean_text, raw_text) FROM segments;
CREATE TABLE search_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  lines_upto INTEGER NOT NULL
);
INSERT INTO search_state (id, lines_upto) SELECT 1, COALESCE(MAX(id), 0) FROM segments;
CREATE TRIGGER segments_search_insert AFTER INSERT ON segments
  WHEN new.id <= (SELECT lines_upto FROM search_state)
BEGIN
  INSERT INTO line_search (rowid, body) VALUES (new.id, COALESCE(new.clean_text, new.raw_text));
END;
CREATE TRIGGER segments_search_delete AFTER DELETE ON segments
  WHEN old.id <= (SELECT lines_upto FROM search_state)
BEGIN
  DELETE FROM line_search WHERE rowid = old.id;
END;
CREATE TRIGGER segments_search_update AFTER UPDATE OF id, raw_text, clean_text ON segments BEGIN
  DELETE FROM line_search
    WHERE rowid = old.id AND old.id <= (SELECT lines_upto FROM search_state);
  INSERT INTO line_search (rowid, body)
    SELECT new.id, COALESCE(new.clean_text, new.raw_text)
    WHERE new.id <= (SELECT lines_upto FROM search_state);
END;

CREATE VIRTUAL TABLE note_search USING fts5(
  title, overview, summary, decisions, action_items,
  tokenize = 'trigram', content = '', contentless_delete = 1);
INSERT INTO note_search (note_search, rank) VALUES ('secure-delete', 1);
INSERT INTO note_search (rowid, title, overview, summary, decisions, action_items)
  SELECT n.id, n.title, o.overview, o.summary, o.decisions, o.action_items
  FROM notes n LEFT JOIN note_outputs o ON o.note_id = n.id;
CREATE TRIGGER notes_search_insert AFTER INSERT ON notes BEGIN
  INSERT INTO note_search (rowid, title) VALUES (new.id, new.title);
END;
CREATE TRIGGER notes_search_delete AFTER DELETE ON notes BEGIN
  DELETE FROM note_search WHERE rowid = old.id;
END;
CREATE TRIGGER notes_search_update AFTER UPDATE OF id, title ON notes BEGIN
  DELETE FROM note_search WHERE rowid = old.id;
  INSERT INTO note_search (rowid, title, overview, summary, decisions, action_items)
    SELECT n.id, n.title, o.overview, o.summary, o.decisions, o.action_items
    FROM notes n LEFT JOIN note_outputs o ON o.note_id = n.id WHERE n.id = new.id;
END;
CREATE TRIGGER note_outputs_search_insert AFTER INSERT ON note_outputs BEGIN
  DELETE FROM note_search WHERE rowid = new.note_id;
  INSERT INTO note_search (rowid, title, overview, summary, decisions, action_items)
    SELECT n.id, n.title, new.overview, new.summary, new.decisions, new.action_items
    FROM notes n WHERE n.id = new.note_id;
END;
CREATE TRIGGER note_outputs_search_update AFTER UPDATE ON note_outputs BEGIN
  DELETE FROM note_search WHERE rowid IN (old.note_id, new.note_id);
  INSERT INTO note_search (rowid, title, overview, summary, decisions, action_items)
    SELECT n.id, n.title, o.overview, o.summary, o.decisions, o.action_items
    FROM notes n LEFT JOIN note_outputs o ON o.note_id = n.id
    WHERE n.id IN (old.note_id, new.note_id);
END;
CREATE TRIGGER note_outputs_search_delete AFTER DELETE ON note_outputs BEGIN
  DELETE FROM note_search WHERE rowid = old.note_id;
  INSERT INTO note_search (rowid, title)
    SELECT n.id, n.title FROM notes n WHERE n.id = old.note_id;
END;
)sql";

// What the meeting list shows, kept cheap to read again after a write:
// - notes.speaker_count: the number of note_speakers rows of the meeting, kept current as rows
//   come and go there (a new speaker key or the last line of one), so the list reads it with the
//   meeting row instead of looking it up per meeting.
// - list_changes: for every meeting whose listed values changed (its row, its written notes, its
//   speaker count, or the meeting itself added or deleted), the number of the latest such change,
//   increasing across the file. A reader that kept the list up to some number re-reads only the
//   meetings changed after it. Rows stay after their meeting is deleted, so the numbers never go
//   back, and new meetings are numbered above every id listed here (ids are never reused).
// Built afresh from the file's own rows, whatever an earlier attempt left behind (the column is
// added before this runs, when missing).
constexpr const char* LIST_SCHEMA = R"sql(
DROP TRIGGER IF EXISTS note_speakers_count_insert;
DROP TRIGGER IF EXISTS note_speakers_count_delete;
DROP TRIGGER IF EXISTS note_speakers_count_update;
DROP TRIGGER IF EXISTS notes_list_insert;
DROP TRIGGER IF EXISTS notes_list_delete;
DROP TRIGGER IF EXISTS notes_list_update;
DROP TRIGGER IF EXISTS note_outputs_list_insert;
DROP TRIGGER IF EXISTS note_outputs_list_delete;
DROP TRIGGER IF EXISTS note_outputs_list_update;
DROP TABLE IF EXISTS list_changes;
UPDATE notes SET speaker_count = (SELECT COUNT(*) FROM note_speakers c WHERE c.note_id = notes.id);
CREATE TRIGGER note_speakers_count_insert AFTER INSERT ON note_speakers BEGIN
  UPDATE notes SET speaker_count = speaker_count + 1 WHERE id = new.note_id;
END;
CREATE TRIGGER note_speakers_count_delete AFTER DELETE ON note_speakers BEGIN
  UPDATE notes SET speaker_count = speaker_count - 1 WHERE id = old.note_id;
END;
CREATE TRIGGER note_speakers_count_update AFTER UPDATE OF note_id ON note_speakers
  WHEN old.note_id IS NOT new.note_id
BEGIN
  UPDATE notes SET speaker_count = speaker_count - 1 WHERE id = old.note_id;
  UPDATE notes SET speaker_count = speaker_count + 1 WHERE id = new.note_id;
END;

CREATE TABLE list_changes (
  note_id INTEGER PRIMARY KEY,
  seq INTEGER NOT NULL
);
CREATE INDEX list_changes_seq ON list_changes(seq);
INSERT INTO list_changes (note_id, seq) SELECT id, 1 FROM notes;
CREATE TRIGGER notes_list_insert AFTER INSERT ON notes BEGIN
  INSERT INTO list_changes (note_id, seq)
    VALUES (new.id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM list_changes))
    ON CONFLICT (note_id) DO UPDATE SET seq = excluded.seq;
END;
CREATE TRIGGER notes_list_delete AFTER DELETE ON notes BEGIN
  INSERT INTO list_changes (note_id, seq)
    VALUES (old.id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM list_changes))
    ON CONFLICT (note_id) DO UPDATE SET seq = excluded.seq;
END;
CREATE TRIGGER notes_list_update
  AFTER UPDATE OF id, title, type, started_at, duration_s, status, planned_at, speaker_count
  ON notes
BEGIN
  INSERT INTO list_changes (note_id, seq)
    VALUES (old.id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM list_changes))
    ON CONFLICT (note_id) DO UPDATE SET seq = excluded.seq;
  INSERT INTO list_changes (note_id, seq)
    VALUES (new.id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM list_changes))
    ON CONFLICT (note_id) DO UPDATE SET seq = excluded.seq;
END;
CREATE TRIGGER note_outputs_list_insert AFTER INSERT ON note_outputs BEGIN
  INSERT INTO list_changes (note_id, seq)
    VALUES (new.note_id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM list_changes))
    ON CONFLICT (note_id) DO UPDATE SET seq = excluded.seq;
END;
CREATE TRIGGER note_outputs_list_delete AFTER DELETE ON note_outputs BEGIN
  INSERT INTO list_changes (note_id, seq)
    VALUES (old.note_id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM list_changes))
    ON CONFLICT (note_id) DO UPDATE SET seq = excluded.seq;
END;
CREATE TRIGGER note_outputs_list_update AFTER UPDATE OF note_id, summary, action_items
  ON note_outputs
BEGIN
  INSERT INTO list_changes (note_id, seq)
    VALUES (old.note_id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM list_changes))
    ON CONFLICT (note_id) DO UPDATE SET seq = excluded.seq;
  INSERT INTO list_changes (note_id, seq)
    VALUES (new.note_id, (SELECT COALESCE(MAX(seq), 0) + 1 FROM list_changes))
    ON CONFLICT (note_id) DO UPDATE SET seq = excluded.seq;
END;
)sql";

constexpr std::int64_t THIRTY_DAYS_MS = 2'592'000'000;

SqlResult<void> set_version(Connection& conn, std::int64_t v) {
  // The version is a constant of this file, never outside input.
  return conn.execute_batch(fmt::format("PRAGMA user_version = {};", v));
}

// Adds a column that a file may already carry (an earlier attempt, or a build that added it
// before the step existed). Table, name and type are constants of this file.
StoreResult<void> add_column_if_missing(Connection& conn, std::string_view table,
                                        std::string_view name, std::string_view type) {
  auto has = conn.query_value<bool>(
      "SELECT COUNT(*) > 0 FROM pragma_table_info(?1) WHERE name = ?2", table, name);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  return lift(
      conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, name, type)));
}

template <const char* SQL>
StoreResult<void> run_batch(Connection& conn, std::int64_t /*now*/) {
  return lift(conn.execute_batch(SQL));
}

StoreResult<void> backfill_todos(Connection& conn, std::int64_t now) {
  struct Row {
    std::int64_t id;
    std::string items;
    std::int64_t started_at;
  };
  auto rows = detail::collect<Row>(conn,
                                   "SELECT n.id, o.action_items, n.started_at FROM note_outputs o "
                                   "JOIN notes n ON n.id = o.note_id ORDER BY n.started_at",
                                   [](const Statement& s) -> SqlResult<Row> {
                                     QUILL_TRY_COL(id, s.int64(0));
                                     QUILL_TRY_COL(items, s.text(1));
                                     QUILL_TRY_COL(started, s.int64(2));
                                     return Row{*id, std::move(*items), *started};
                                   });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto items = json_action_items(row.items);
    if (auto r = sync_action_items(conn, row.id, items, now); !r) return r;
    if (row.started_at < now - THIRTY_DAYS_MS) {
      auto r =
          conn.execute("UPDATE todos SET status = 'done', completed_at = ?2 WHERE note_id = ?1",
                       row.id, row.started_at);
      if (!r) return std::unexpected(r.error());
    }
  }
  return {};
}

StoreResult<void> backfill_due_dates(Connection& conn, std::int64_t /*now*/) {
  struct Row {
    std::int64_t id;
    std::int64_t note_id;
    std::string due_text;
  };
  auto rows = detail::collect<Row>(
      conn,
      "SELECT id, note_id, due_text FROM todos WHERE due_date IS NULL AND due_text IS NOT NULL "
      "AND note_id IS NOT NULL AND user_edited = 0",
      [](const Statement& s) -> SqlResult<Row> {
        QUILL_TRY_COL(id, s.int64(0));
        QUILL_TRY_COL(note, s.int64(1));
        QUILL_TRY_COL(text, s.text(2));
        return Row{*id, *note, std::move(*text)};
      });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto base = meeting_date(conn, row.note_id);
    // A to-do whose meeting was deleted has no date to read its phrase against. Failing here
    // would fail the migration on every start and leave the file unopenable, so skip it.
    if (!base && base.error().no_rows()) continue;
    if (!base) return std::unexpected(base.error());
    auto due = parse_due(row.due_text, *base);
    if (!due) continue;
    auto r =
        conn.execute("UPDATE todos SET due_date = ?2 WHERE id = ?1", row.id, format_date(*due));
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

StoreResult<void> add_todos(Connection& conn, std::int64_t now) {
  if (auto r = conn.execute_batch(TODOS_SCHEMA); !r) return lift(std::move(r));
  return backfill_todos(conn, now);
}

StoreResult<void> add_suggestion_due_dates(Connection& conn, std::int64_t /*now*/) {
  return add_column_if_missing(conn, "todo_suggestions", "due_date", "TEXT");
}

StoreResult<void> add_guard_dropped(Connection& conn, std::int64_t /*now*/) {
  return add_column_if_missing(conn, "notes", "guard_dropped", "INTEGER NOT NULL DEFAULT 0");
}

StoreResult<void> add_projects(Connection& conn, std::int64_t /*now*/) {
  if (auto r = conn.execute_batch(PROJECTS_SCHEMA); !r) return lift(std::move(r));
  if (auto r = add_column_if_missing(conn, "notes", "planned_at", "INTEGER"); !r) return r;
  return add_column_if_missing(conn, "notes", "answer_docs", "TEXT");
}

// Once, after the large steps before it.
StoreResult<void> compact(Connection& conn, std::int64_t /*now*/) {
  return lift(conn.execute_batch("VACUUM;"));
}

StoreResult<void> add_list_changes(Connection& conn, std::int64_t /*now*/) {
  if (auto r = add_column_if_missing(conn, "notes", "speaker_count", "INTEGER NOT NULL DEFAULT 0");
      !r)
    return r;
  return lift(conn.execute_batch(LIST_SCHEMA));
}

// One numbered step of the file's format: it runs when the file's version is below `makes`, and
// the file is at `makes` once it has run.
struct Step {
  std::int64_t makes;
  StoreResult<void> (*run)(Connection&, std::int64_t now);
  // VACUUM can't run inside a transaction. A compaction that fails leaves the file as it was,
  // and opening goes on.
  bool alone_and_optional = false;
};

constexpr Step STEPS[] = {
    {1, run_batch<ADD_LINE_EDITS>},
    {2, run_batch<ADD_CLEANUP_BLOCKED>},
    {3, run_batch<ADD_THOUGHTS>},
    {4, run_batch<ADD_LINE_SPEAKER>},
    {5, run_batch<SPEAKERS_SCHEMA>},
    {6, run_batch<PARTICIPANTS_SCHEMA>},
    {7, run_batch<SPEAKER_SUGGESTIONS_SCHEMA>},
    {8, run_batch<ADD_TITLE_BY_USER>},
    {9, run_batch<ADD_WRITTEN_SECTIONS>},
    {10, add_todos},
    {11, backfill_due_dates},
    {12, run_batch<SUGGESTIONS_SCHEMA>},
    {13, add_suggestion_due_dates},
    {14, add_guard_dropped},
    {15, add_projects},
    {16, compact, true},
    {17, run_batch<SEARCH_SCHEMA>},
    {18, add_list_changes},
};
static_assert(std::size(STEPS) == NOTES_SCHEMA_VERSION);

// A file at this format or older gets a copy, "notes.db.bak-<its version>", before its steps
// run (once: a copy already there is kept); the backup rule came with the first step table, whose
// newest formats were 15 (projects) and 16 (compaction), and it spared exactly those two. Files
// of 15 and later migrate in place. A fixed number, not one behind NOTES_SCHEMA_VERSION, so a new
// step makes no copies of files already past it.
constexpr std::int64_t LAST_FORMAT_BACKED_UP = 14;
static_assert(LAST_FORMAT_BACKED_UP < NOTES_SCHEMA_VERSION);

// Runs `step` when the file is older than what it makes: with its version bump in one
// transaction, so a step that fails leaves nothing of itself behind.
StoreResult<void> migrate_step(Connection& conn, const Step& step, std::int64_t now) {
  auto v = user_version(conn);
  if (!v) return std::unexpected(v.error());
  if (*v >= step.makes) return {};
  if (step.alone_and_optional) {
    auto r = step.run(conn, now);
    if (r) r = lift(set_version(conn, step.makes));
    if (!r) log()->warn("notes: vacuum failed: {}", r.error().text());
    return {};
  }
  return detail::in_transaction(conn, [&]() -> StoreResult<void> {
    if (auto r = step.run(conn, now); !r) return r;
    return lift(set_version(conn, step.makes));
  });
}

// Brings the file to the current format, step by step from the version it has.
StoreResult<void> migrate(Connection& conn, std::int64_t now) {
  for (const auto& step : STEPS)
    if (auto r = migrate_step(conn, step, now); !r) return r;
  return lift(conn.execute_batch(EVERY_OPEN_INDEXES));
}

StoreError newer_file(const std::filesystem::path& path, std::int64_t version) {
  return StoreError::newer_file(newer_file_text(path.filename().string(), version));
}

// Every connection of the store is guarded from its start: no write of any kind commits once the
// file is newer than this program, however late a newer program upgraded it. The version it
// found goes to `newer`, for the sentences that tell the user why.
SqlResult<void> guard(Connection& conn, const std::filesystem::path& path,
                      const std::shared_ptr<std::atomic<std::int64_t>>& newer) {
  return conn.guard_version(NOTES_SCHEMA_VERSION,
                            [name = path.filename().string(), newer](std::int64_t version) {
                              newer->store(version);
                              return newer_file_text(name, version);
                            });
}

// The guard's refusal while opening means a newer program upgraded the file meanwhile.
StoreError opening_error(StoreError error) {
  if (auto* sql = error.sql(); sql && sql->code == SqlError::REFUSED)
    return StoreError::newer_file(sql->message);
  return error;
}

}  // namespace

namespace {
std::string made_by_newer(std::int64_t version) {
  return fmt::format("made by a newer Quill (format {}; this one reads up to {})", version,
                     NOTES_SCHEMA_VERSION);
}
}  // namespace

std::string newer_file_text(std::string_view file_name, std::int64_t version) {
  return fmt::format("{} was {}", file_name, made_by_newer(version));
}

std::string newer_meetings_text(std::int64_t version) {
  return "Your saved meetings were " + made_by_newer(version);
}

std::int64_t now_ms(const util::Clock* clock) {
  return util::now_ms_since_epoch(clock ? *clock : util::system_clock());
}

std::int64_t NotesStore::now_ms() const { return store::now_ms(clock_); }

StoreResult<NotesStore> NotesStore::open(const std::filesystem::path& path,
                                         const util::Clock* clock) {
  const std::string path_text = path.string();
  bool existed = false;
  if (path_text != ":memory:") {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    existed = !ec && st.type() != std::filesystem::file_type::not_found;
  }
  // A file made by a newer version is left exactly as it is: its version is read first without
  // writing anything, not even to its log's index.
  if (existed)
    if (auto v = read_user_version_untouched(path); v && *v > NOTES_SCHEMA_VERSION)
      return std::unexpected(newer_file(path, *v));
  auto conn = Connection::open(path_text);
  if (!conn) return std::unexpected(conn.error());
  auto newer = std::make_shared<std::atomic<std::int64_t>>(0);
  if (auto r = guard(*conn, path, newer); !r) return std::unexpected(r.error());
  if (auto r = detail::add_search_functions(*conn); !r) return std::unexpected(r.error());
  if (existed) {
    // Read again on the connection, before anything can write to it (even the journal mode):
    // the file may have been upgraded in between.
    (void)conn->set_busy_timeout(5000);
    auto v = user_version(*conn);
    if (!v) return std::unexpected(v.error());
    if (*v > NOTES_SCHEMA_VERSION) {
      conn->leave_log_on_close();
      return std::unexpected(newer_file(path, *v));
    }
  }
  prepare_connection(*conn);

  if (existed) {
    auto v = user_version(*conn);
    if (v && *v <= LAST_FORMAT_BACKED_UP) {
      std::filesystem::path backup = path_text + fmt::format(".bak-{}", *v);
      std::error_code ec;
      if (!std::filesystem::exists(backup, ec) && !ec) {
        auto r = conn->execute("VACUUM INTO ?1", backup.string());
        if (!r)
          log()->warn("notes: could not back up the notes database before migrating: {}",
                      r.error().message);
      }
    }
  }

  if (auto r = conn->execute_batch(BASE_BATCH); !r)
    return std::unexpected(opening_error(r.error()));
  if (auto r = conn->execute_batch(SHARES_BATCH); !r)
    return std::unexpected(opening_error(r.error()));
  if (auto r = migrate(*conn, store::now_ms(clock)); !r)
    return std::unexpected(opening_error(r.error()));
  NotesStore store(std::move(*conn), clock, std::move(newer));
  if (auto r = store.index_new_lines(); !r)
    log()->warn("notes: lines not indexed yet: {}", r.error().text());
  return store;
}

StoreResult<NotesStore> NotesStore::open_existing(const std::filesystem::path& path,
                                                  const util::Clock* clock) {
  if (auto v = read_user_version_untouched(path); v && *v > NOTES_SCHEMA_VERSION)
    return std::unexpected(newer_file(path, *v));
  auto conn = Connection::open(path.string(), Connection::read_write_flags());
  if (!conn) return std::unexpected(conn.error());
  auto newer = std::make_shared<std::atomic<std::int64_t>>(0);
  if (auto r = guard(*conn, path, newer); !r) return std::unexpected(r.error());
  if (auto r = detail::add_search_functions(*conn); !r) return std::unexpected(r.error());
  if (auto r = conn->set_busy_timeout(5000); !r) return std::unexpected(r.error());
  // Read again on the connection: the file may have been upgraded in between.
  auto v = user_version(*conn);
  if (!v) return std::unexpected(v.error());
  if (*v > NOTES_SCHEMA_VERSION) {
    conn->leave_log_on_close();
    return std::unexpected(newer_file(path, *v));
  }
  if (auto r = conn->execute_batch("PRAGMA secure_delete = ON;"); !r)
    return std::unexpected(r.error());
  // The desktop program writes the same file: a transaction that reads and then writes holds
  // the write lock from its start, so it can't be overtaken in between.
  conn->set_immediate_transactions();
  return NotesStore(std::move(*conn), clock, std::move(newer));
}

SqlResult<std::vector<std::int64_t>> column_ids(Statement& stmt) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto id = stmt.int64(0);
    if (!id) return std::unexpected(id.error());
    out.push_back(*id);
  }
}

StoreResult<std::vector<std::int64_t>> NotesStore::ids(IdQuery query, std::int64_t param) {
  const char* sql = nullptr;
  switch (query) {
    case IdQuery::DocumentsOfProject:
      sql = "SELECT doc_id FROM project_documents WHERE project_id = ?1 ORDER BY doc_id";
      break;
    case IdQuery::ProjectsOfNote:
      sql = "SELECT project_id FROM note_projects WHERE note_id = ?1 ORDER BY project_id";
      break;
    case IdQuery::NotesOfProject:
      sql = "SELECT note_id FROM note_projects WHERE project_id = ?1 ORDER BY note_id";
      break;
  }
  return detail::query_ids(conn_, sql, param);
}

StoreResult<std::vector<std::int64_t>> NotesStore::knowledge_notes() {
  return detail::query_ids(conn_,
                           "SELECT id FROM notes WHERE status = 'ready' AND cleanup_mode = 'cloud' "
                           "AND cleanup_blocked IS NOT 'converting' AND type IS NOT 'memo' "
                           "ORDER BY id");
}

StoreResult<Date> meeting_date(Connection& conn, std::int64_t note_id) {
  auto started =
      conn.query_value<std::int64_t>("SELECT started_at FROM notes WHERE id = ?1", note_id);
  if (!started) return std::unexpected(started.error());
  return local_date_of_ms(*started);
}

StoreResult<void> log_todo_event(Connection& conn, std::int64_t todo_id, std::string_view actor,
                                 std::string_view kind, const Json& detail, std::int64_t at) {
  auto r = conn.execute(
      "INSERT INTO todo_events (todo_id, at, actor, kind, detail) VALUES (?1, ?2, ?3, ?4, ?5)",
      todo_id, at, actor, kind, util::to_compact(detail));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace quill::store
