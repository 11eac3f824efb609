// Fixtures shared by the store's tests: old-version "notes.db" files made with the schema those
// versions had, and a pinned time zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/sqlite.h"

namespace quill::store::testing {

// Dates in these tests are read in UTC.
inline void pin_utc() {
  // The last argument overwrites a TZ that is already set. The change applies to the whole process
  // and isn't undone, so call this at the start of a test, before it starts threads that might
  // read the environment.
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ now. Without it localtime_r, which local_date_of_ms
  // relies on, may go on using the zone read earlier, since POSIX doesn't require that function to
  // look at TZ again.
  tzset();
}

// The schema a file had at version 9 (before to-dos existed).
inline constexpr const char* SCHEMA_V9 = R"sql(
CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL, type TEXT,
  started_at INTEGER NOT NULL, ended_at INTEGER, duration_s INTEGER NOT NULL DEFAULT 0,
  source_app TEXT, language TEXT, engine TEXT, status TEXT NOT NULL DEFAULT 'recording',
  cleanup_mode TEXT, line_edits INTEGER NOT NULL DEFAULT 0, cleanup_blocked TEXT, thoughts TEXT,
  title_by_user INTEGER NOT NULL DEFAULT 0);
CREATE TABLE segments (id INTEGER PRIMARY KEY,
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE, stream TEXT NOT NULL,
  start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, raw_text TEXT NOT NULL, clean_text TEXT,
  confidence REAL, speaker INTEGER);
CREATE INDEX segments_note ON segments(note_id, start_ms);
CREATE TABLE bookmarks (id INTEGER PRIMARY KEY,
  note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE, at_ms INTEGER NOT NULL,
  label TEXT);
CREATE TABLE note_outputs (note_id INTEGER PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE,
  summary TEXT NOT NULL, decisions TEXT NOT NULL, action_items TEXT NOT NULL,
  open_questions TEXT NOT NULL, highlights TEXT NOT NULL, model TEXT,
  generated_at INTEGER NOT NULL, overview TEXT, sections TEXT NOT NULL DEFAULT '[]');
CREATE TABLE answers (id INTEGER PRIMARY KEY, note_id INTEGER NOT NULL,
  asked_ms INTEGER NOT NULL, speaker TEXT NOT NULL, question TEXT NOT NULL,
  answer TEXT NOT NULL, sources TEXT NOT NULL, mode TEXT NOT NULL);
CREATE TABLE speakers (note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY KEY (note_id, idx));
CREATE TABLE participants (note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  name TEXT NOT NULL, origin TEXT NOT NULL DEFAULT 'platform', spoke INTEGER NOT NULL DEFAULT 0,
  me INTEGER NOT NULL DEFAULT 0);
CREATE TABLE speaking_spans (note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  name TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL);
CREATE TABLE speaker_suggestions (note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY KEY (note_id, idx));
PRAGMA user_version = 9;
)sql";

// What version 10 added.
inline constexpr const char* SCHEMA_V10_TODOS = R"sql(
CREATE TABLE todos (id INTEGER PRIMARY KEY, note_id INTEGER, source_index INTEGER,
  source_text TEXT, text TEXT NOT NULL, owner TEXT NOT NULL DEFAULT 'me', due_date TEXT,
  due_text TEXT, at_ms INTEGER, notes TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'open',
  position REAL NOT NULL DEFAULT 0, user_edited INTEGER NOT NULL DEFAULT 0,
  origin TEXT NOT NULL DEFAULT 'meeting', draft TEXT, created_at INTEGER NOT NULL,
  completed_at INTEGER);
CREATE TABLE todo_events (id INTEGER PRIMARY KEY, todo_id INTEGER NOT NULL, at INTEGER NOT NULL,
  actor TEXT NOT NULL, kind TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '{}');
PRAGMA user_version = 10;
)sql";

// What versions 11 to 15 added, with the indexes of versions 9 and 10 that the schemas above leave
// out and the share tables every open made (version 11 only filled in due dates). Together with
// those, a file as Quill left it at version 15.
inline constexpr const char* SCHEMA_V15_ADDED = R"sql(
CREATE INDEX answers_note ON answers(note_id, asked_ms);
CREATE INDEX segments_speakers ON segments(note_id, stream, speaker);
CREATE INDEX todos_note ON todos(note_id);
CREATE INDEX todo_events_todo ON todo_events(todo_id);
CREATE TABLE note_shares (note_id INTEGER PRIMARY KEY, share_id TEXT NOT NULL, url TEXT NOT NULL);
CREATE TABLE share_revokes (share_id TEXT PRIMARY KEY);
CREATE TABLE todo_suggestions (id INTEGER PRIMARY KEY, todo_id INTEGER NOT NULL,
  kind TEXT NOT NULL, reason TEXT NOT NULL, source_note_id INTEGER, at_ms INTEGER,
  status TEXT NOT NULL DEFAULT 'open', created_at INTEGER NOT NULL, due_date TEXT);
CREATE INDEX todo_suggestions_todo ON todo_suggestions(todo_id);
ALTER TABLE notes ADD COLUMN guard_dropped INTEGER NOT NULL DEFAULT 0;
CREATE TABLE projects (id INTEGER PRIMARY KEY, name TEXT NOT NULL, brief TEXT,
  created_at INTEGER NOT NULL, archived_at INTEGER);
CREATE UNIQUE INDEX projects_live_name ON projects(name COLLATE NOCASE) WHERE archived_at IS NULL;
CREATE TABLE note_projects (note_id INTEGER NOT NULL, project_id INTEGER NOT NULL,
  PRIMARY KEY (note_id, project_id));
CREATE INDEX note_projects_project ON note_projects(project_id);
CREATE TABLE project_documents (project_id INTEGER NOT NULL, doc_id INTEGER NOT NULL,
  PRIMARY KEY (project_id, doc_id));
ALTER TABLE notes ADD COLUMN planned_at INTEGER;
ALTER TABLE notes ADD COLUMN answer_docs TEXT;
PRAGMA user_version = 15;
)sql";

// Makes a file with `schema` and then `data`.
inline void make_db(const std::filesystem::path& path, const std::string& schema,
                    const std::string& data = "") {
  // The connection is local to this function, so a test can afterwards open the path through the
  // store without sharing it.
  auto conn = Connection::open(path.string());
  // A failed ASSERT returns from make_db only, and the calling test carries on. A test that can't
  // go on without the file has to check for a fatal failure itself, for instance with
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(conn) << conn.error().message;
  auto r = conn->execute_batch(schema);
  ASSERT_TRUE(r) << r.error().message;
  // With the default empty data the file keeps the bare schema and its version.
  if (!data.empty()) {
    // Runs as a second batch because its rows need the tables to exist, and so that a mistake in a
    // test's data is reported apart from one in the schema.
    auto d = conn->execute_batch(data);
    ASSERT_TRUE(d) << d.error().message;
  }
}

}  // namespace quill::store::testing
