// Speakers (numbered voices of the other side) and participants (the people of the call).
#include <fmt/format.h>

#include "store/store_internal.h"

namespace quill::store {

using detail::exec;
using detail::in_transaction;

namespace {

// A meeting's notes output as read for a rename: a column that can't be read takes part as an
// empty list and is not written back.
struct RenameOutput {
  std::optional<std::vector<std::string>> summary, decisions, open_questions;
  std::optional<std::vector<ActionItem>> action_items;
  // Empty here means the column is NULL, not that it was unreadable: a failed read of the overview
  // ends the rename, so this one is written back each time.
  std::optional<std::string> overview;
  std::optional<std::vector<Section>> sections;
};

// Changes texts where replace_word finds `from` as a whole word, so "Speaker 2" leaves "Speaker
// 20" alone. Fields that are nullopt are skipped. rename_speakers calls it twice for each pair,
// from old name to token and from token to new name.
void rename_in_output(RenameOutput& out, const std::string& from, const std::string& to) {
  auto texts = [&](std::optional<std::vector<std::string>>& list) {
    if (!list) return;
    for (auto& t : *list) t = replace_word(t, from, to);
  };
  texts(out.summary);
  texts(out.decisions);
  texts(out.open_questions);
  if (out.overview) *out.overview = replace_word(*out.overview, from, to);
  if (out.sections) {
    for (auto& s : *out.sections) {
      s.heading = replace_word(s.heading, from, to);
      for (auto& b : s.bullets) {
        b.text = replace_word(b.text, from, to);
        for (auto& sub : b.sub) sub = replace_word(sub, from, to);
      }
    }
  }
  // An owner changes only when it equals `from` entirely, and the item's text is left alone: "Ask
  // Speaker 2" owned by "Speaker 2" keeps its text and is then owned by "Anna".
  if (out.action_items)
    for (auto& a : *out.action_items)
      if (a.owner == from) a.owner = to;
}

// The to-do side of a rename. Unlike action items in the output, the text and source text are
// rewritten here along with the owner. Rows are updated one by one, so it counts on the caller's
// transaction to undo the earlier ones when a later one fails.
StoreResult<void> rename_in_todos(Connection& conn, std::int64_t note_id, const std::string& from,
                                  const std::string& to) {
  struct Row {
    std::int64_t id;
    std::string text, owner;
    std::optional<std::string> source_text;
  };
  // The rows are gathered before the first UPDATE, so the table isn't changed while it is still
  // being read.
  auto rows = detail::collect<Row>(
      conn, "SELECT id, text, owner, source_text FROM todos WHERE note_id = ?1",
      [](const Statement& s) -> SqlResult<Row> {
        QUILL_TRY_COL(id, s.int64(0));
        QUILL_TRY_COL(text, s.text(1));
        QUILL_TRY_COL(owner, s.text(2));
        QUILL_TRY_COL(source, s.opt_text(3));
        return Row{*id, std::move(*text), std::move(*owner), std::move(*source)};
      },
      note_id);
  if (!rows) return std::unexpected(rows.error());
  for (auto& r : *rows) {
    if (r.owner == from) r.owner = to;
    r.text = replace_word(r.text, from, to);
    if (r.source_text) r.source_text = replace_word(*r.source_text, from, to);
    if (auto e =
            exec(conn, "UPDATE todos SET text = ?2, owner = ?3, source_text = ?4 WHERE id = ?1",
                 r.id, r.text, r.owner, r.source_text);
        !e)
      return e;
  }
  return {};
}

}  // namespace

// Takes pairs of segment id and speaker number. The note id in the WHERE clause keeps a segment
// that belongs to another note unchanged.
StoreResult<void> NotesStore::set_speakers(
    std::int64_t note_id, const std::vector<std::pair<std::int64_t, std::int64_t>>& lines) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    for (auto [line, speaker] : lines)
      if (auto r = exec(conn_, "UPDATE segments SET speaker = ?3 WHERE id = ?1 AND note_id = ?2",
                        line, note_id, speaker);
          !r)
        return r;
    return {};
  });
}

StoreResult<std::vector<std::string>> NotesStore::speaker_names() {
  return detail::query_texts(conn_, "SELECT DISTINCT name FROM speakers ORDER BY name");
}

// A later suggestion for the same number replaces the earlier one. Suggestions have their own
// table, so a name given by rename_speakers is not affected.
StoreResult<void> NotesStore::suggest_speakers(
    std::int64_t note_id, const std::vector<std::pair<std::int64_t, std::string>>& names) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    for (const auto& [idx, name] : names)
      if (auto r = exec(conn_,
                        "INSERT OR REPLACE INTO speaker_suggestions (note_id, idx, name) "
                        "VALUES (?1, ?2, ?3)",
                        note_id, idx, name);
          !r)
        return r;
    return {};
  });
}

// Stores the new names, merges numbers that end up with the same name, then rewrites the old names
// in the note's output and to-dos. It all runs in one transaction, since texts that still use the
// old names would no longer match the speakers table if only a part were kept.
StoreResult<void> NotesStore::rename_speakers(
    std::int64_t note_id, const std::vector<std::pair<std::int64_t, std::string>>& names) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    // Runs parallel to `names`: old_names[i] is what the number in names[i] was called before. The
    // token loops below pair them by index, so each pass must push exactly one entry.
    std::vector<std::string> old_names;
    for (const auto& [idx, name] : names) {
      auto current = conn_.query_value<std::string>(
          "SELECT name FROM speakers WHERE note_id = ?1 AND idx = ?2", note_id, idx);
      if (current) {
        old_names.push_back(std::move(*current));
      } else if (current.error().no_rows()) {
        // A number without a stored name appears in the notes as "Speaker N", so the first rename
        // of 2 to "Anna" has to look for "Speaker 2".
        old_names.push_back(fmt::format("Speaker {}", idx));
      } else {
        return std::unexpected(current.error());
      }
      // All new names are stored before the merge loop looks for equal ones. When 1 Anna and 2 Ben
      // are swapped, a check right after the first write would find both called Ben and merge
      // them.
      if (auto r = exec(conn_,
                        "INSERT OR REPLACE INTO speakers (note_id, idx, name) VALUES (?1, ?2, ?3)",
                        note_id, idx, name);
          !r)
        return r;
    }
    // Giving a speaker a name another number already has merges the two.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      // The number from the request gives way to the other one, and going backwards lets the
      // earlier pair win. With 1 and 2 both named Cara, 2 is checked first, finds 1, hands over
      // its segments and is deleted; by the time 1 is checked there is no other Cara.
      auto other = conn_.query_value<std::int64_t>(
          "SELECT idx FROM speakers WHERE note_id = ?1 AND name = ?2 AND idx != ?3", note_id,
          it->second, it->first);
      if (!other && other.error().no_rows()) continue;
      if (!other) return std::unexpected(other.error());
      if (auto r =
              exec(conn_, "UPDATE segments SET speaker = ?3 WHERE note_id = ?1 AND speaker = ?2",
                   note_id, it->first, *other);
          !r)
        return r;
      if (auto r = exec(conn_, "DELETE FROM speakers WHERE note_id = ?1 AND idx = ?2", note_id,
                        it->first);
          !r)
        return r;
    }

    auto stmt = conn_.prepare(
        "SELECT summary, decisions, action_items, open_questions, overview, sections "
        "FROM note_outputs WHERE note_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, note_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // Without saved output the rename ends here as a success: the names and merges above stand,
    // and the to-dos are not gone through.
    if (!*row) return {};
    RenameOutput out;
    // A NULL or a value that isn't text becomes nullopt instead of an error, so one damaged column
    // doesn't stop the rename.
    auto text_col = [&](int col) -> std::optional<std::string> {
      auto t = stmt->text(col);
      return t ? std::optional<std::string>(std::move(*t)) : std::nullopt;
    };
    // Text that doesn't parse as a list of strings ends up as nullopt too: a decisions column
    // holding "not json, mentions Anna" is neither renamed nor written.
    auto as_texts =
        [](const std::optional<std::string>& t) -> std::optional<std::vector<std::string>> {
      if (!t) return std::nullopt;
      auto r = texts_from_json(*t);
      return r ? std::optional(std::move(*r)) : std::nullopt;
    };
    out.summary = as_texts(text_col(0));
    out.decisions = as_texts(text_col(1));
    if (auto t = text_col(2))
      if (auto items = ActionItem::list_from_json(*t)) out.action_items = std::move(*items);
    out.open_questions = as_texts(text_col(3));
    // NULL is a valid overview and passes through; only a value of another type is an error, and
    // that one does end the rename.
    auto overview = stmt->opt_text(4);
    if (!overview) return std::unexpected(overview.error());
    out.overview = std::move(*overview);
    if (auto t = text_col(5)) {
      auto parsed = util::parse_strict(*t);
      if (parsed && parsed->is_array()) {
        std::vector<Section> sections;
        // One section that can't be read gives up the whole column, since writing back just the
        // readable ones would delete the rest.
        bool ok = true;
        for (const auto& v : *parsed) {
          auto s = Section::from_json(v);
          if (!s) {
            ok = false;
            break;
          }
          sections.push_back(std::move(*s));
        }
        if (ok) out.sections = std::move(sections);
      }
    }
    // Releases the SELECT on note_outputs, which still stands on its row, before the updates below
    // run on the same connection.
    stmt = Statement();

    // Two passes through placeholders, so names that are swapped or contain each other don't
    // collide.
    std::vector<std::string> tokens;
    // Number 2 gets the token NUL, "2", NUL. Between the two loops the to-dos hold these tokens in
    // the table itself; text is bound and read back by length, so the NULs don't cut it short.
    for (const auto& [idx, name] : names) tokens.push_back(fmt::format("{}{}{}", '\0', idx, '\0'));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Swapping Anna (1) and Ben (2) in "Anna asked Ben" gives token 1 asked token 2 here and
      // "Ben asked Anna" in the next loop. Replacing directly would give "Ben asked Ben" and then
      // "Anna asked Anna".
      rename_in_output(out, old_names[i], tokens[i]);
      if (auto r = rename_in_todos(conn_, note_id, old_names[i], tokens[i]); !r) return r;
    }
    // Starts only when all old names have become tokens, so a new name put in here can't be taken
    // for the old name of another pair.
    for (std::size_t i = 0; i < names.size(); ++i) {
      rename_in_output(out, tokens[i], names[i].second);
      if (auto r = rename_in_todos(conn_, note_id, tokens[i], names[i].second); !r) return r;
    }

    // Only the columns that were read go back: a column that could not be read is left as it is
    // instead of being overwritten with an empty list.
    std::vector<std::string> sets;
    std::vector<std::string> values;
    // Entry i of `sets` and `values` belongs to parameter i + 2, because ?1 is the note id. If
    // only summary and decisions were read, they take ?2 and ?3 and the overview takes ?4. The two
    // lists must grow together.
    auto add = [&](const char* column, std::string value) {
      sets.push_back(fmt::format("{} = ?{}", column, sets.size() + 2));
      values.push_back(std::move(value));
    };
    if (out.summary) add("summary", texts_json(*out.summary));
    if (out.decisions) add("decisions", texts_json(*out.decisions));
    if (out.action_items) add("action_items", action_items_json(*out.action_items));
    if (out.open_questions) add("open_questions", texts_json(*out.open_questions));
    if (out.sections) add("sections", sections_json(*out.sections));
    // The column names above are constants; the values are bound.
    std::string sql = fmt::format("UPDATE note_outputs SET overview = ?{}", sets.size() + 2);
    // The overview opens the SET list, so the statement is valid even when no other column was
    // readable, and each further entry can simply follow a comma.
    for (const auto& s : sets) sql += ", " + s;
    sql += " WHERE note_id = ?1";
    auto update = conn_.prepare(sql);
    if (!update) return std::unexpected(update.error());
    if (auto b = update->bind(1, note_id); !b) return std::unexpected(b.error());
    for (std::size_t i = 0; i < values.size(); ++i)
      if (auto b = update->bind(static_cast<int>(i) + 2, values[i]); !b)
        return std::unexpected(b.error());
    if (auto b = update->bind(static_cast<int>(values.size()) + 2, out.overview); !b)
      return std::unexpected(b.error());
    return lift(update->run());
  });
}

// Leaves out the user's own row (me = 1); the rest come in the order they were added.
StoreResult<std::vector<std::string>> NotesStore::participants(std::int64_t note_id) {
  return detail::query_texts(
      conn_, "SELECT name FROM participants WHERE note_id = ?1 AND me = 0 ORDER BY rowid", note_id);
}

// Merges the people a call reported into those already kept for the note. Names must match
// exactly, and spans are inserted as given, with no check here for ones stored before.
StoreResult<void> NotesStore::save_participants(std::int64_t note_id, const CallPeople& people) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    for (const auto& person : people.people) {
      bool spoke = std::any_of(people.spans.begin(), people.spans.end(),
                               [&](const SpeakingSpan& s) { return s.name == person.name; });
      // OR lets the flags go from 0 to 1 but not back: someone who spoke earlier stays marked when
      // this list has no span for them. The origin isn't touched, so a person from add_people
      // stays 'picked'.
      auto changed = conn_.execute(
          "UPDATE participants SET spoke = (spoke OR ?3), me = (me OR ?4) "
          "WHERE note_id = ?1 AND name = ?2",
          note_id, person.name, spoke, person.is_user);
      if (!changed) return std::unexpected(changed.error());
      // SQLite counts a matched row as changed even when its values stay the same, so 0 means the
      // name isn't there yet.
      if (*changed == 0)
        if (auto r = exec(conn_,
                          "INSERT INTO participants (note_id, name, origin, spoke, me) "
                          "VALUES (?1, ?2, 'platform', ?3, ?4)",
                          note_id, person.name, spoke, person.is_user);
            !r)
          return r;
    }
    for (const auto& span : people.spans)
      if (auto r = exec(conn_,
                        "INSERT INTO speaking_spans (note_id, name, start_ms, end_ms) "
                        "VALUES (?1, ?2, ?3, ?4)",
                        note_id, span.name, span.start_ms, span.end_ms);
          !r)
        return r;
    return {};
  });
}

// The check for an existing name is part of each INSERT, so it also sees names added earlier in
// the loop: "Anna", "anna", "Ben" adds two rows. NOCASE folds ASCII letters only. Rows already
// there keep their origin and flags.
StoreResult<void> NotesStore::add_people(std::int64_t note_id,
                                         const std::vector<std::string>& names) {
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    for (const auto& name : names)
      if (auto r =
              exec(conn_,
                   "INSERT INTO participants (note_id, name, origin, spoke, me) "
                   "SELECT ?1, ?2, 'picked', 0, 0 WHERE NOT EXISTS (SELECT 1 FROM participants "
                   "WHERE note_id = ?1 AND name = ?2 COLLATE NOCASE)",
                   note_id, name);
          !r)
        return r;
    return {};
  });
}

// Gathers participants other than the user and named speakers from all notes. The outer GROUP BY
// folds duplicates, so UNION ALL needn't. A name ranks by the newest note it occurs in: found in
// notes started at 1 and 5, it counts as 5. Ties go by name.
StoreResult<std::vector<std::string>> NotesStore::known_people() {
  return detail::query_texts(
      conn_,
      "SELECT name FROM ("
      "SELECT p.name AS name, n.started_at AS started FROM participants p "
      "JOIN notes n ON n.id = p.note_id WHERE p.me = 0 "
      "UNION ALL SELECT s.name, n.started_at FROM speakers s JOIN notes n ON n.id = s.note_id) "
      "GROUP BY name COLLATE NOCASE ORDER BY MAX(started) DESC, name");
}

}  // namespace quill::store
