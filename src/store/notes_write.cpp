// Meeting lifecycle, deletion, transcript lines, bookmarks, answers and written notes.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "store/notes_store.h"
#include "store/store_internal.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::store {

using detail::exec;
using detail::in_transaction;
using detail::query_ids;

namespace {

// Binding NULL as ?1 selects the shares of all notes, as delete_all does; delete_note binds one
// id. It reads note_shares, so it has to run before SHARE_DROP empties it, or the share ids would
// be lost and never reach share_revokes.
constexpr const char* SHARE_REVOKE =
    "INSERT OR IGNORE INTO share_revokes SELECT share_id FROM note_shares "
    "WHERE ?1 IS NULL OR note_id = ?1";
// Takes the same parameter as SHARE_REVOKE and must get the same value in the same transaction, so
// that the rows dropped are the ones just copied.
constexpr const char* SHARE_DROP = "DELETE FROM note_shares WHERE ?1 IS NULL OR note_id = ?1";

// A new meeting's id is above every id a meeting ever had in this file,
// so that nothing left by a deleted meeting (its audio files, above all) is taken for the new
// one's. list_changes keeps a row for every meeting added since it was made, deleted ones
// included.
constexpr const char* CREATE_NOTE =
    "INSERT INTO notes (id, title, started_at) VALUES ((SELECT MAX(COALESCE((SELECT MAX(note_id) "
    "FROM list_changes), 0), COALESCE((SELECT MAX(id) FROM notes), 0)) + 1), ?1, ?2)";
// The id follows the same rule as in CREATE_NOTE: with 12 as the highest id in list_changes and 9
// in notes, the new one is 13, and with both tables empty it is 1. title_by_user is set at once,
// so save_notes will not replace this title, and close_orphans puts the note back to prepared
// instead of deleting it.
constexpr const char* PREPARE_NOTE =
    "INSERT INTO notes (id, title, started_at, status, title_by_user, planned_at) VALUES "
    "((SELECT MAX(COALESCE((SELECT MAX(note_id) FROM list_changes), 0), COALESCE((SELECT MAX(id) "
    "FROM notes), 0)) + 1), ?1, ?2, 'prepared', 1, ?3)";

}  // namespace

// ---- Lifecycle -------------------------------------------------------------------------------

StoreResult<std::int64_t> NotesStore::create_note(std::string_view title, std::int64_t started_at) {
  if (auto r = exec(conn_, CREATE_NOTE, title, started_at); !r) return std::unexpected(r.error());
  // Must be read before another insert runs on this connection, since that would replace the
  // value.
  return conn_.last_insert_rowid();
}

StoreResult<std::int64_t> NotesStore::prepare_note(std::string_view title, std::int64_t started_at,
                                                   std::optional<std::int64_t> planned_at) {
  if (auto r = exec(conn_, PREPARE_NOTE, title, started_at, planned_at); !r)
    return std::unexpected(r.error());
  return conn_.last_insert_rowid();
}

StoreResult<bool> NotesStore::start_prepared(std::int64_t id, std::int64_t started_at) {
  // The status test sits inside the UPDATE, so checking and changing are one step and a second
  // start changes nothing. NULLIF clears the type only when it is 'memo'; left in place, that type
  // would survive save_notes and make back_to_prepared refuse the note.
  auto r = conn_.execute(
      "UPDATE notes SET status = 'recording', started_at = ?2, type = NULLIF(type, 'memo') "
      "WHERE id = ?1 AND status = 'prepared'",
      id, started_at);
  if (!r) return std::unexpected(r.error());
  // The result of execute is the number of rows changed: 0, and so false, for an unknown id or a
  // note that is not prepared.
  return *r == 1;
}

// The length comes in as milliseconds but is stored in whole seconds, rounded down: 61999 becomes
// 61. An empty ended_at is stored as NULL, which close_orphans uses for a meeting whose end is not
// known.
StoreResult<void> NotesStore::finish_note(std::int64_t id, std::optional<std::int64_t> ended_at,
                                          std::int64_t duration_ms) {
  return exec(
      conn_,
      "UPDATE notes SET ended_at = ?2, duration_s = ?3 / 1000, status = 'ready' WHERE id = ?1", id,
      ended_at, duration_ms);
}

// Applies no rule about which status may follow which; start_prepared and back_to_prepared carry
// such conditions in their own SQL.
StoreResult<void> NotesStore::set_status(std::int64_t id, std::string_view status) {
  return exec(conn_, "UPDATE notes SET status = ?2 WHERE id = ?1", id, status);
}

StoreResult<void> NotesStore::set_engine(std::int64_t id, std::string_view engine) {
  return exec(conn_, "UPDATE notes SET engine = ?2 WHERE id = ?1", id, engine);
}

// The value 'memo' sticks: save_notes replaces other types with the generated one but keeps this
// one.
StoreResult<void> NotesStore::set_type(std::int64_t id, std::string_view type) {
  return exec(conn_, "UPDATE notes SET type = ?2 WHERE id = ?1", id, type);
}

StoreResult<void> NotesStore::set_title(std::int64_t id, std::string_view title) {
  // A title of nothing but spaces matches no row, so the old title and its title_by_user flag both
  // stay. Otherwise the flag is raised, and from then on save_notes leaves the title alone.
  return exec(
      conn_,
      "UPDATE notes SET title = TRIM(?2), title_by_user = 1 WHERE id = ?1 AND TRIM(?2) != ''", id,
      title);
}

StoreResult<void> NotesStore::set_thoughts(std::int64_t id, std::string_view text) {
  // Text that is empty or only spaces is stored as NULL. One-argument TRIM strips spaces only, so
  // a lone line break is kept here, which is why close_orphans trims tabs and line breaks too when
  // it looks for thoughts.
  return exec(conn_, "UPDATE notes SET thoughts = NULLIF(TRIM(?2), '') WHERE id = ?1", id, text);
}

StoreResult<void> NotesStore::set_planned_at(std::int64_t id, std::optional<std::int64_t> planned) {
  return exec(conn_, "UPDATE notes SET planned_at = ?2 WHERE id = ?1", id, planned);
}

StoreResult<void> NotesStore::set_cleanup_mode(std::int64_t id, std::string_view mode) {
  return exec(conn_, "UPDATE notes SET cleanup_mode = ?2 WHERE id = ?1", id, mode);
}

StoreResult<void> NotesStore::set_cleanup_blocked(std::int64_t id,
                                                  std::optional<std::string> reason) {
  // An empty reason clears the block. The value 'converting' has a meaning of its own:
  // queued_notes passes over such a note, and release_processing sets it to ready and local-only.
  return exec(conn_, "UPDATE notes SET cleanup_blocked = ?2 WHERE id = ?1", id, reason);
}

StoreResult<void> NotesStore::add_guard_dropped(std::int64_t id, std::int64_t count) {
  // The sum is made inside the UPDATE, so the caller passes only the increase and needs no earlier
  // read that could be out of date.
  return exec(conn_, "UPDATE notes SET guard_dropped = guard_dropped + ?2 WHERE id = ?1", id,
              count);
}

StoreResult<std::int64_t> NotesStore::guard_dropped(std::int64_t id) {
  return lift(conn_.query_value<std::int64_t>("SELECT guard_dropped FROM notes WHERE id = ?1", id));
}

StoreResult<bool> NotesStore::back_to_prepared(std::int64_t id) {
  return in_transaction(conn_, [&]() -> StoreResult<bool> {
    // Only a settled note without transcript lines goes back. COALESCE is needed because comparing
    // a NULL type with 'memo' gives NULL, which would shut out each note that has no type. The
    // start time stays as it was.
    auto r = conn_.execute(
        "UPDATE notes SET status = 'prepared', ended_at = NULL, duration_s = 0 WHERE id = ?1 "
        "AND status NOT IN ('prepared', 'recording', 'processing') "
        "AND COALESCE(type, '') != 'memo' "
        "AND NOT EXISTS (SELECT 1 FROM segments WHERE note_id = ?1)",
        id);
    if (!r) return std::unexpected(r.error());
    // A refused note returns here, before the deletes, so its participants and speaking spans
    // stay.
    if (*r != 1) return false;
    // Participants and speaking spans belong to the recording attempt being undone. They go in the
    // same transaction as the status change, so a prepared note is not left with half of them.
    if (auto e = exec(conn_, "DELETE FROM participants WHERE note_id = ?1", id); !e)
      return std::unexpected(e.error());
    if (auto e = exec(conn_, "DELETE FROM speaking_spans WHERE note_id = ?1", id); !e)
      return std::unexpected(e.error());
    return true;
  });
}

StoreResult<std::vector<std::int64_t>> NotesStore::queued_notes() {
  // IS NOT treats NULL as different from 'converting', so notes without a block are included; with
  // != they would drop out. The id settles the order of notes with equal start times.
  return query_ids(conn_,
                   "SELECT id FROM notes WHERE status = 'queued' AND cleanup_blocked IS NOT ?1 "
                   "ORDER BY started_at, id",
                   std::string_view("converting"));
}

StoreResult<std::vector<std::int64_t>> NotesStore::release_processing() {
  return in_transaction(conn_, [&]() -> StoreResult<std::vector<std::int64_t>> {
    // Runs before the 'processing' update and takes converting notes whatever their status. Since
    // it leaves them 'ready', the second update no longer matches them: they are logged here but
    // are not among the ids returned. In the other order, a note that was both would be returned
    // as well.
    auto converting = query_ids(conn_,
                                "UPDATE notes SET cleanup_mode = 'local_only', cleanup_blocked = "
                                "NULL, status = 'ready' WHERE cleanup_blocked = 'converting' "
                                "RETURNING id");
    if (!converting) return std::unexpected(converting.error());
    for (auto id : *converting)
      util::logger("notes")->info(
          "notes: recovery: note {} left converting to local-only, set ready and local-only", id);
    return query_ids(conn_,
                     "UPDATE notes SET status = 'ready' WHERE status = 'processing' RETURNING id");
  });
}

// Settles each meeting still marked as recording, except those in keep. It returns the ids it
// finished, not those deleted or put back to prepared. No transaction spans the loop, so an error
// leaves the earlier meetings settled, and another call finds only the rest, because their status
// has changed.
StoreResult<std::vector<std::int64_t>> NotesStore::close_orphans(
    const std::vector<std::int64_t>& keep, const OrphanAudio& audio) {
  // last_end is empty when the meeting has no lines, which differs from a line ending at 0.
  // keep_flag marks a title set by the user or thoughts that are not blank.
  struct Orphan {
    std::int64_t id;
    std::int64_t started_at;
    std::optional<std::int64_t> last_end;
    bool keep_flag;
  };
  // The LEFT JOIN keeps meetings without lines, for which MAX gives NULL. The rows are gathered
  // before the loop starts, so updating and deleting notes there does not disturb the query.
  auto orphans = detail::collect<Orphan>(
      conn_,
      "SELECT n.id, n.started_at, MAX(s.end_ms), "
      "(n.title_by_user = 1 OR TRIM(COALESCE(n.thoughts, ''), ' ' || char(9) || char(10) || "
      "char(13)) != '') "
      "FROM notes n LEFT JOIN segments s ON s.note_id = n.id "
      "WHERE n.status = 'recording' GROUP BY n.id",
      [](const Statement& s) -> SqlResult<Orphan> {
        QUILL_TRY_COL(id, s.int64(0));
        QUILL_TRY_COL(started, s.int64(1));
        QUILL_TRY_COL(last, s.opt_int64(2));
        QUILL_TRY_COL(flag, s.flag(3));
        return Orphan{*id, *started, *last, *flag};
      });
  if (!orphans) return std::unexpected(orphans.error());
  auto log = util::logger("notes");
  std::vector<std::int64_t> finished;
  for (const auto& o : *orphans) {
    if (std::find(keep.begin(), keep.end(), o.id) != keep.end()) continue;
    // What was recorded: the audio may run past the last line (speech not transcribed yet when
    // the program ended, or silence), and the lines past the audio (its last buffer lost).
    const std::optional<std::int64_t> audio_ms =
        audio.length_ms ? audio.length_ms(o.id) : std::optional<std::int64_t>(0);
    // An empty value means the length is unknown. A missing length_ms callback gave 0 above
    // instead, so such a meeting is judged by its lines alone.
    if (!audio_ms) {
      // There is audio but how much can't be told: the meeting stays, never deleted with its
      // audio left behind. It is as long as its lines so far, with no known end, so that a later
      // start measures it once its audio can be read.
      const std::int64_t duration = o.last_end.value_or(0);
      if (auto r = finish_note(o.id, std::nullopt, duration); !r) return std::unexpected(r.error());
      finished.push_back(o.id);
      if (o.last_end)
        log->info(
            "notes: recovery: note {} left recording, closed at {} ms (lines to {} ms, its audio "
            "can't be measured)",
            o.id, duration, *o.last_end);
      else
        log->info(
            "notes: recovery: note {} left recording without lines, kept: its audio can't be "
            "measured",
            o.id);
      continue;
    }
    // The longer of the two wins: lines to 61000 ms and audio of 64500 ms give 64500, stored as 64
    // seconds, with the end 64500 ms after the start. Testing last_end itself, not its value,
    // makes a line that ends at 0 count as recorded.
    if (o.last_end || *audio_ms > 0) {
      const std::int64_t duration = std::max(o.last_end.value_or(0), *audio_ms);
      if (auto r = finish_note(o.id, o.started_at + duration, duration); !r)
        return std::unexpected(r.error());
      finished.push_back(o.id);
      if (o.last_end)
        log->info(
            "notes: recovery: note {} left recording, closed at {} ms (lines to {} ms, "
            "audio {} ms)",
            o.id, duration, *o.last_end, *audio_ms);
      else
        log->info(
            "notes: recovery: note {} left recording without lines, kept with its audio "
            "({} ms)",
            o.id, *audio_ms);
      continue;
    }
    // Nothing was recorded: an audio file holds no sound yet and goes with the meeting.
    if (audio.remove) audio.remove(o.id);
    // What the user typed decides: a titled note or one with thoughts can be started again through
    // start_prepared, while an empty one has nothing to keep.
    if (o.keep_flag) {
      if (auto r = set_status(o.id, "prepared"); !r) return std::unexpected(r.error());
      log->info(
          "notes: recovery: note {} left recording with nothing recorded, back to prepared "
          "(titled or with notes)",
          o.id);
    } else {
      // Passing true keeps the meeting's open to-dos open; delete_note only cuts their link to it.
      if (auto r = delete_note(o.id, true); !r) return std::unexpected(r.error());
      log->info("notes: recovery: note {} left recording with nothing recorded, deleted", o.id);
    }
  }
  return finished;
}

// Gives a length to notes whose audio could not be measured before. A note that still can't be
// read is skipped and left unchanged, so it can be tried again, and only the ids measured now are
// returned.
StoreResult<std::vector<std::int64_t>> NotesStore::measure_pending(const OrphanAudio& audio) {
  if (!audio.length_ms) return std::vector<std::int64_t>{};
  struct Pending {
    std::int64_t id;
    std::int64_t started_at;
    std::int64_t duration_s;
    std::optional<std::int64_t> last_end;
  };
  // LENGTH_PENDING_SQL is pasted into the query text, so it has to be valid next to the aliases n
  // and s and filters rows before they are grouped.
  auto pending =
      detail::collect<Pending>(conn_,
                               fmt::format("SELECT n.id, n.started_at, n.duration_s, MAX(s.end_ms) "
                                           "FROM notes n LEFT JOIN segments s ON s.note_id = n.id "
                                           "WHERE {} GROUP BY n.id",
                                           LENGTH_PENDING_SQL),
                               [](const Statement& s) -> SqlResult<Pending> {
                                 QUILL_TRY_COL(id, s.int64(0));
                                 QUILL_TRY_COL(started, s.int64(1));
                                 QUILL_TRY_COL(duration, s.int64(2));
                                 QUILL_TRY_COL(last, s.opt_int64(3));
                                 return Pending{*id, *started, *duration, *last};
                               });
  if (!pending) return std::unexpected(pending.error());
  auto log = util::logger("notes");
  std::vector<std::int64_t> measured;
  for (const auto& p : *pending) {
    const std::optional<std::int64_t> audio_ms = audio.length_ms(p.id);
    if (!audio_ms) {
      log->info(
          "notes: recovery: note {}: its audio still can't be measured, tried again next start",
          p.id);
      continue;
    }
    // The stored seconds go back to milliseconds, and the longest value wins, so a note never gets
    // shorter here. With 90 s stored, lines to 90400 ms and audio of 95250 ms, the result is
    // 95250.
    const std::int64_t duration =
        std::max({p.duration_s * 1000, p.last_end.value_or(0), *audio_ms});
    // Both columns come from one duration, so the end and the length agree; 95250 is stored as 95
    // seconds. The status is not touched.
    if (auto r = exec(conn_,
                      "UPDATE notes SET ended_at = started_at + ?2, duration_s = ?2 / 1000 "
                      "WHERE id = ?1",
                      p.id, duration);
        !r)
      return std::unexpected(r.error());
    measured.push_back(p.id);
    log->info("notes: recovery: note {} measured at {} ms (audio {} ms)", p.id, duration,
              *audio_ms);
  }
  return measured;
}

// ---- Deleting --------------------------------------------------------------------------------

StoreResult<void> NotesStore::delete_note(std::int64_t id, bool keep_todos) {
  // All steps share one transaction, so a failure part way does not leave a note stripped of some
  // of its rows. The order matters: to-dos are found through note_id before that link is cleared,
  // and the note's own row goes last.
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    static constexpr const char* TABLES[] = {"DELETE FROM segments WHERE note_id = ?1",
                                             "DELETE FROM bookmarks WHERE note_id = ?1",
                                             "DELETE FROM note_outputs WHERE note_id = ?1",
                                             "DELETE FROM speakers WHERE note_id = ?1",
                                             "DELETE FROM participants WHERE note_id = ?1",
                                             "DELETE FROM speaking_spans WHERE note_id = ?1",
                                             "DELETE FROM speaker_suggestions WHERE note_id = ?1",
                                             "DELETE FROM answers WHERE note_id = ?1",
                                             "DELETE FROM note_projects WHERE note_id = ?1"};
    for (const char* sql : TABLES)
      if (auto r = exec(conn_, sql, id); !r) return r;
    // Open to-dos are marked deleted, not removed, and each gets an event. To-dos with another
    // status keep it in either case.
    if (!keep_todos) {
      auto open =
          query_ids(conn_, "SELECT id FROM todos WHERE note_id = ?1 AND status = 'open'", id);
      if (!open) return std::unexpected(open.error());
      const auto now = now_ms();
      // The event records the note's id because the to-do itself loses it below, when note_id is
      // set to NULL. One detail and one time serve all events of this deletion.
      Json detail = Json::object();
      detail["note_id"] = id;
      for (auto todo : *open) {
        if (auto r = exec(conn_, "UPDATE todos SET status = 'deleted' WHERE id = ?1", todo); !r)
          return r;
        if (auto r = log_todo_event(conn_, todo, "me", "deleted", detail, now); !r) return r;
      }
    }
    // Covers to-dos of every status, with or without keep_todos, so none points at a note that is
    // gone.
    if (auto r = exec(conn_, "UPDATE todos SET note_id = NULL WHERE note_id = ?1", id); !r)
      return r;
    if (auto r =
            exec(conn_,
                 "UPDATE todo_suggestions SET source_note_id = NULL WHERE source_note_id = ?1", id);
        !r)
      return r;
    // The share ids are saved before the rows holding them are dropped, and both happen with the
    // deletion or not at all.
    if (auto r = exec(conn_, SHARE_REVOKE, id); !r) return r;
    if (auto r = exec(conn_, SHARE_DROP, id); !r) return r;
    return exec(conn_, "DELETE FROM notes WHERE id = ?1", id);
  });
}

StoreResult<void> NotesStore::delete_all() {
  auto deleted = in_transaction(conn_, [&]() -> StoreResult<void> {
    // Null makes the ?1 IS NULL branch true, so both statements cover every share.
    if (auto r = exec(conn_, SHARE_REVOKE, Null{}); !r) return r;
    if (auto r = exec(conn_, SHARE_DROP, Null{}); !r) return r;
    // To-dos and their events are removed outright here, unlike in delete_note. list_changes is
    // not in the list, so ids go on from where they were: if the highest note ever added was 40,
    // the next one is 41.
    return lift(conn_.execute_batch(
        "DELETE FROM segments; DELETE FROM bookmarks; DELETE FROM note_outputs; "
        "DELETE FROM speakers; DELETE FROM participants; DELETE FROM speaking_spans; "
        "DELETE FROM speaker_suggestions; DELETE FROM answers; DELETE FROM todos; "
        "DELETE FROM todo_events; DELETE FROM todo_suggestions; DELETE FROM note_projects; "
        "DELETE FROM project_documents; DELETE FROM projects; DELETE FROM notes;"));
  });
  if (!deleted) return deleted;
  // Runs only once the deletion has succeeded. An error from here therefore means that compacting
  // failed, while the rows are already deleted.
  return lift(compact_database(conn_));
}

// ---- Transcript lines ------------------------------------------------------------------------

StoreResult<std::int64_t> NotesStore::add_segment(std::int64_t note_id, const NewLine& line) {
  // Lines arrive every few seconds while a meeting is recorded: the insert, with the triggers
  // it carries, is compiled once per connection.
  if (!add_line_) {
    auto stmt = conn_.prepare(
        "INSERT INTO segments (note_id, stream, start_ms, end_ms, raw_text, confidence) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return std::unexpected(stmt.error());
    add_line_ = std::move(*stmt);
  }
  // Binding and running share one result, and run is skipped when binding fails, so a line never
  // goes in with values left from the one before.
  auto inserted = add_line_->bind_all(note_id, line.stream, line.start_ms, line.end_ms,
                                      line.raw_text, line.confidence);
  if (inserted) inserted = add_line_->run();
  // Done on failure too, before the error is returned: the statement is kept for the next line and
  // must be reset before it can be bound again.
  add_line_->reset();
  if (!inserted) return std::unexpected(inserted.error());
  // Read before index_new_lines, whose own insert would change the connection's last rowid.
  const std::int64_t id = conn_.last_insert_rowid();
  // Lines reach the search index in batches: one index write per line would cost more than the
  // line itself. Until then search reads them directly.
  if (id % LINE_INDEX_BATCH == 0) {
    // A failure is only logged, because the line itself is already stored. Nothing is lost from
    // the index: the next run takes every line above lines_upto, including those missed now.
    if (auto r = index_new_lines(); !r)
      util::logger("notes")->warn("notes: lines not indexed yet: {}", r.error().text());
  }
  return id;
}

StoreResult<void> NotesStore::index_new_lines() {
  // A savepoint works both alone and inside a caller's transaction. This notes which case it is,
  // since only the outermost release commits, and only then may the whole transaction be rolled
  // back on failure.
  const bool outermost = !conn_.in_transaction();
  if (auto r = conn_.execute_batch("SAVEPOINT index_lines"); !r) return std::unexpected(r.error());
  // Copies the lines above the mark, then moves the mark: with lines_upto at 100 and lines up to
  // 130, ids 101 to 130 are added and the mark becomes 130. Both belong to one savepoint; if only
  // one of them took effect, lines would be indexed twice or missed. Cleaned text is preferred to
  // raw.
  auto r = conn_.execute_batch(
      "INSERT INTO line_search (rowid, body) SELECT id, COALESCE(clean_text, raw_text) "
      "FROM segments WHERE id > (SELECT lines_upto FROM search_state);"
      "UPDATE search_state SET lines_upto = (SELECT COALESCE(MAX(id), 0) FROM segments);");
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE has to follow to close
  // it. A caller's transaction stays open with its own changes intact.
  if (!r) {
    (void)conn_.execute_batch("ROLLBACK TO index_lines; RELEASE index_lines;");
    return std::unexpected(r.error());
  }
  if (auto done = conn_.execute_batch("RELEASE index_lines"); !done) {
    // A release that commits and fails (the file's version guard refusing it) leaves the
    // transaction open.
    if (outermost && conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK");
    return std::unexpected(done.error());
  }
  return {};
}

StoreResult<void> NotesStore::set_clean_text(std::int64_t line_id, std::string_view text) {
  // raw_text is left as it was, and line_edits does not grow, unlike in edit_line. An empty text
  // still counts as cleaned, because uncleaned_ids looks for NULL.
  return exec(conn_, "UPDATE segments SET clean_text = ?2 WHERE id = ?1", line_id, text);
}

StoreResult<std::vector<std::int64_t>> NotesStore::uncleaned_ids(std::int64_t note_id) {
  // There is no ORDER BY, so callers must not rely on the order of the ids.
  return query_ids(conn_, "SELECT id FROM segments WHERE note_id = ?1 AND clean_text IS NULL",
                   note_id);
}

StoreResult<LineEdit> NotesStore::edit_line(std::int64_t line_id, std::string_view text) {
  // The reads come first so that the result describes the note before this edit, and one
  // transaction keeps them in step with the updates that follow.
  return in_transaction(conn_, [&]() -> StoreResult<LineEdit> {
    LineEdit result;
    std::int64_t note_id = 0;
    {
      // Takes the text as the user saw it: the cleaned one if there is one, else the raw one. The
      // block ends this statement's life before the line is updated.
      auto stmt = conn_.first_row(
          "SELECT COALESCE(clean_text, raw_text), note_id FROM segments WHERE id = ?1", line_id);
      if (!stmt) return std::unexpected(stmt.error());
      auto prev = stmt->text(0);
      auto note = stmt->int64(1);
      if (!prev) return std::unexpected(prev.error());
      if (!note) return std::unexpected(note.error());
      result.previous_text = std::move(*prev);
      note_id = *note;
    }
    // A note whose engine is NULL gives an empty value, not an error.
    auto engine = conn_.query_value<std::optional<std::string>>(
        "SELECT engine FROM notes WHERE id = ?1", note_id);
    if (!engine) return std::unexpected(engine.error());
    result.engine = std::move(*engine);
    {
      // Counts the words of the whole note, not just the edited line. It uses raw_text, which
      // edits do not change, so the total stays the same however often lines are corrected.
      auto raws = conn_.query_column<std::string>(
          "SELECT raw_text FROM segments WHERE note_id = ?1", note_id);
      if (!raws) return std::unexpected(raws.error());
      std::uint32_t total = 0;
      for (const auto& raw : *raws) {
        // A word is counted at its first character after whitespace or at the start of a line, so
        // repeated spaces add nothing: "so  we ship" gives 3. Starting anew for each line keeps
        // the last word of one and the first of the next apart.
        bool in_word = false;
        for (char32_t c : util::to_u32(raw)) {
          bool space = util::is_whitespace(c);
          if (!space && !in_word) ++total;
          in_word = !space;
        }
      }
      result.word_total = total;
    }
    if (auto r = exec(conn_, "UPDATE segments SET clean_text = ?2 WHERE id = ?1", line_id, text);
        !r)
      return std::unexpected(r.error());
    // Each call adds one, even when the new text equals the old.
    if (auto r = exec(conn_,
                      "UPDATE notes SET line_edits = line_edits + 1 "
                      "WHERE id = (SELECT note_id FROM segments WHERE id = ?1)",
                      line_id);
        !r)
      return std::unexpected(r.error());
    return result;
  });
}

// ---- Bookmarks and answers -------------------------------------------------------------------

StoreResult<std::int64_t> NotesStore::add_bookmark(std::int64_t note_id, std::int64_t at_ms,
                                                   std::optional<std::string> label) {
  if (auto r = exec(conn_, "INSERT INTO bookmarks (note_id, at_ms, label) VALUES (?1, ?2, ?3)",
                    note_id, at_ms, label);
      !r)
    return std::unexpected(r.error());
  return conn_.last_insert_rowid();
}

StoreResult<std::vector<Bookmark>> NotesStore::bookmarks(std::int64_t note_id) {
  // Bookmarks come in meeting order, and those at the same moment in the order of their ids.
  auto stmt =
      conn_.prepare("SELECT at_ms, label FROM bookmarks WHERE note_id = ?1 ORDER BY at_ms, id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, note_id); !b) return std::unexpected(b.error());
  std::vector<Bookmark> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // Having no further row is the normal end; a note without bookmarks gives an empty list.
    if (!*row) return out;
    auto at = stmt->int64(0);
    auto label = stmt->opt_text(1);
    if (!at) return std::unexpected(at.error());
    if (!label) return std::unexpected(label.error());
    out.push_back({*at, std::move(*label)});
  }
}

Json StoredAnswer::to_json() const {
  Json j = Json::object();
  j["asked_ms"] = asked_ms;
  j["speaker"] = speaker;
  j["question"] = question;
  j["answer"] = answer;
  Json list = Json::array();
  for (const auto& s : sources) list.push_back(s.to_json());
  j["sources"] = std::move(list);
  j["mode"] = mode;
  return j;
}

StoreResult<void> NotesStore::add_answer(std::int64_t note_id, const StoredAnswer& a) {
  // The sources go into one column as JSON text, which answers turns back with
  // Source::list_from_json.
  return exec(conn_,
              "INSERT INTO answers (note_id, asked_ms, speaker, question, answer, sources, mode) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              note_id, a.asked_ms, a.speaker, a.question, a.answer, sources_json(a.sources),
              a.mode);
}

StoreResult<std::vector<StoredAnswer>> NotesStore::answers(std::int64_t note_id) {
  auto stmt = conn_.prepare(
      "SELECT asked_ms, speaker, question, answer, sources, mode FROM answers "
      "WHERE note_id = ?1 ORDER BY asked_ms, id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, note_id); !b) return std::unexpected(b.error());
  std::vector<StoredAnswer> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto asked = stmt->int64(0);
    auto speaker = stmt->text(1);
    auto question = stmt->text(2);
    auto answer = stmt->text(3);
    auto sources = stmt->text(4);
    auto mode = stmt->text(5);
    // The five text columns share a type and can be checked in one loop; asked is a number and is
    // checked apart. All checks must come before the values are moved out below.
    for (auto* e : {&speaker, &question, &answer, &sources, &mode})
      if (!*e) return std::unexpected(e->error());
    if (!asked) return std::unexpected(asked.error());
    out.push_back({*asked, std::move(*speaker), std::move(*question), std::move(*answer),
                   Source::list_from_json(*sources), std::move(*mode)});
  }
}

StoreResult<void> NotesStore::delete_answer(std::int64_t note_id, const StoredAnswer& a) {
  // StoredAnswer carries no row id, so time and question together identify it. If two rows of the
  // note agree in both, both are deleted.
  return exec(conn_, "DELETE FROM answers WHERE note_id = ?1 AND asked_ms = ?2 AND question = ?3",
              note_id, a.asked_ms, a.question);
}

StoreResult<std::vector<std::int64_t>> NotesStore::answer_docs(std::int64_t note_id) {
  auto text = conn_.query_value<std::optional<std::string>>(
      "SELECT answer_docs FROM notes WHERE id = ?1", note_id);
  // An unknown note counts as having no documents, as do a NULL column, text that does not parse
  // and JSON that is not a list of numbers. Other database errors are returned.
  if (!text && text.error().no_rows()) return std::vector<std::int64_t>{};
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<std::int64_t>{};
  auto parsed = util::parse_strict(**text);
  if (!parsed) return std::vector<std::int64_t>{};
  auto ids = util::value_as<std::vector<std::int64_t>>(*parsed);
  return ids ? std::move(*ids) : std::vector<std::int64_t>{};
}

StoreResult<void> NotesStore::set_answer_docs(std::int64_t note_id,
                                              const std::vector<std::int64_t>& docs) {
  // Drops repeats but keeps the order of first appearance: 7, 3, 7 is stored as 7, 3.
  std::vector<std::int64_t> unique;
  for (auto d : docs)
    if (std::find(unique.begin(), unique.end(), d) == unique.end()) unique.push_back(d);
  return exec(conn_, "UPDATE notes SET answer_docs = ?2 WHERE id = ?1", note_id,
              util::to_compact(Json(unique)));
}

StoreResult<void> NotesStore::forget_document(std::int64_t doc_id) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    if (auto r = exec(conn_, "DELETE FROM project_documents WHERE doc_id = ?1", doc_id); !r)
      return r;
    // Rebuilds the list without the document: [4,9,12] without 9 becomes [4,12], and a list
    // holding only 9 becomes [], not NULL. The EXISTS test leaves notes that do not name the
    // document unwritten.
    return exec(
        conn_,
        "UPDATE notes SET answer_docs = "
        "(SELECT json_group_array(value) FROM json_each(notes.answer_docs) WHERE value != ?1) "
        "WHERE json_valid(answer_docs) "
        "AND EXISTS (SELECT 1 FROM json_each(notes.answer_docs) WHERE value = ?1)",
        doc_id);
  });
}

// ---- Written notes ---------------------------------------------------------------------------

StoreResult<void> NotesStore::save_notes(std::int64_t note_id, const NoteOutput& output,
                                         std::string_view model, std::int64_t generated_at) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    // A title set by the user and the type 'memo' survive; otherwise the generated values are
    // taken, also where the type is NULL, since that falls to ELSE. The note becomes ready and
    // loses its cleanup block in the same statement.
    auto changed = conn_.execute(
        "UPDATE notes SET title = CASE title_by_user WHEN 1 THEN title ELSE ?2 END, "
        "type = CASE type WHEN 'memo' THEN type ELSE ?3 END, "
        "status = 'ready', cleanup_blocked = NULL WHERE id = ?1",
        note_id, output.title, output.type);
    if (!changed) return std::unexpected(changed.error());
    // An update that matches no row is not an error in SQL, so an unknown note is turned into one
    // here, before output is stored for it.
    if (*changed == 0) return std::unexpected(SqlError::no_rows_error());
    // An earlier output for the note is replaced as a whole row, so a new column must be added to
    // this list as well or it falls back to its default.
    if (auto r = exec(conn_,
                      "INSERT OR REPLACE INTO note_outputs "
                      "(note_id, summary, decisions, action_items, open_questions, highlights, "
                      "model, generated_at, overview, sections) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                      note_id, texts_json(output.summary), texts_json(output.decisions),
                      action_items_json(output.action_items), texts_json(output.open_questions),
                      highlights_json(output.highlights), model, generated_at, output.overview,
                      sections_json(output.sections));
        !r)
      return r;
    // Part of the same transaction, so the action items in the stored output and the synced ones
    // change together.
    return sync_action_items(conn_, note_id, output.action_items, generated_at);
  });
}

StoreResult<void> NotesStore::update_notes(std::int64_t note_id, const NoteOutput& output) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    // Changes the content only: model and generated_at keep telling how the notes were first made,
    // and the note's title, type and status stay as they are.
    if (auto r = exec(conn_,
                      "UPDATE note_outputs SET summary = ?2, decisions = ?3, action_items = ?4, "
                      "open_questions = ?5, highlights = ?6, overview = ?7, sections = ?8 "
                      "WHERE note_id = ?1",
                      note_id, texts_json(output.summary), texts_json(output.decisions),
                      action_items_json(output.action_items), texts_json(output.open_questions),
                      highlights_json(output.highlights), output.overview,
                      sections_json(output.sections));
        !r)
      return r;
    // Uses the present time, since the change happens now and the stored generated_at belongs to
    // the earlier generation.
    return sync_action_items(conn_, note_id, output.action_items, now_ms());
  });
}

}  // namespace quill::store
