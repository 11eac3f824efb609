/*
 * Exercises the notes store against real SQLite databases, through its public operations and
 * through raw SQL sent over its own connection. Tests that need a meeting and little else share a
 * fixture holding an in-memory store on a fixed clock. Those about migration, files left by a
 * newer version, backups or several connections build files in a temporary directory instead. Raw
 * SQL serves to create states the operations would not produce, to fire the triggers directly, and
 * to check stored columns without trusting the reading code. Expected dates rest on pinned UTC and
 * on fixed moments in 2025.
 */
#include "store/notes_store.h"

#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/newer_file_fixture.h"
#include "store/test_fixtures.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/log.h"

namespace quill::store {
namespace {

using testing::make_db;
using testing::SCHEMA_V10_TODOS;
using testing::SCHEMA_V15_ADDED;
using testing::SCHEMA_V9;

// The fake clock starts here, 88 days after MAR5. A to-do of a meeting at MAR5 is therefore far
// past the 30-day limit that the migration from version 9 applies.
constexpr std::int64_t NOW = 1748736000000;  // 2025-06-01T00:00:00Z
constexpr std::int64_t DAY = 86'400'000;
// The weekday matters: due words are resolved from the start of the meeting, so "friday" said in a
// meeting at MAR5 becomes 2025-03-07, two days later.
constexpr std::int64_t MAR5 = 1741132800000;  // 2025-03-05T00:00:00Z, a Wednesday

// Gives every test its own empty in-memory store, so ids start afresh and nothing written by one
// test is seen by the next. Tests that need a second connection or a file on disk don't use it,
// because a plain in-memory database belongs to one connection.
class NotesStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies can dereference the
  // store without checking it first. UTC is pinned because due dates are calendar days and would
  // otherwise shift with the machine's time zone.
  void SetUp() override {
    testing::pin_utc();
    auto s = NotesStore::open(":memory:", &clock);
    ASSERT_TRUE(s) << s.error().text();
    store.emplace(std::move(*s));
  }

  // Reads one value with a single bound parameter. It uses EXPECT because the ASSERT macros need a
  // function returning void. After a failed query it returns T{}, which may happen to equal the
  // expected value, but the test is already marked as failed by then.
  template <class T>
  T value(std::string_view sql, std::int64_t param) {
    auto r = store->connection().query_value<T>(sql, param);
    EXPECT_TRUE(r) << sql << ": " << r.error().message;
    return r ? *r : T{};
  }
  // Returns -1 on a failed query, a number COUNT(*) can't give, so a comparison with 0 can't pass
  // by accident.
  std::int64_t count(std::string_view sql) {
    auto r = store->connection().query_value<std::int64_t>(sql);
    EXPECT_TRUE(r) << sql;
    return r ? *r : -1;
  }
  // The meeting is left as create_note makes it: status "recording", no type, no end. Tests that
  // need another state move it there with set_status or finish_note.
  std::int64_t note(std::string_view title = "Meeting", std::int64_t started = MAR5) {
    auto id = store->create_note(title, started);
    EXPECT_TRUE(id);
    return *id;
  }
  // The arguments come in a different order from the segment's own fields, which are stream, text,
  // start, end. No speaker can be given here, so tests that need one update the speaker column
  // afterwards.
  std::int64_t line(std::int64_t note_id, std::string stream, std::int64_t start, std::int64_t end,
                    std::string text) {
    auto id = store->add_segment(note_id, {std::move(stream), std::move(text), start, end, 0.9f});
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  // ASSERT returns from this helper alone. After a failing batch the calling test goes on, with
  // the failure recorded.
  void sql(const std::string& batch) {
    auto r = store->connection().execute_batch(batch);
    ASSERT_TRUE(r) << r.error().message;
  }

  // Declared before the store, which gets its address in SetUp. Members are destroyed in reverse
  // order, so the clock outlives the store.
  util::FakeClock clock{util::Clock::WallTime(std::chrono::milliseconds(NOW))};
  // Optional because opening can fail and is checked in SetUp, after the fixture has been
  // constructed.
  std::optional<NotesStore> store;
};

// ---- Opening and migrations --------------------------------------------------------------------

TEST(NotesOpen, FreshFileEndsAtLatestVersionWithoutBackup) {
  test::TempDir dir;
  auto path = dir / "notes.db";
  // Held in an optional so that reset() can close the file before it is opened a second time
  // below.
  std::optional<NotesStore> s;
  {
    auto opened = NotesStore::open(path);
    ASSERT_TRUE(opened) << opened.error().text();
    s.emplace(std::move(*opened));
  }
  EXPECT_EQ(*user_version(s->connection()), NOTES_SCHEMA_VERSION);
  int files = 0;
  // Adds 1 for each file name containing ".bak-". A new file has no older version worth keeping,
  // so the sum must stay 0.
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    files += e.path().filename().string().find(".bak-") != std::string::npos;
  EXPECT_EQ(files, 0);
  // Every table of the schema is there, with the columns added by later steps.
  for (const char* probe :
       {"SELECT guard_dropped, planned_at, answer_docs, title_by_user FROM notes",
        "SELECT due_date FROM todo_suggestions", "SELECT archived_at FROM projects",
        "SELECT share_id FROM share_revokes", "SELECT doc_id FROM project_documents"}) {
    // Preparing is enough here: SQLite resolves table and column names while compiling a
    // statement, so a missing one fails without the table holding any rows.
    EXPECT_TRUE(s->connection().prepare(probe)) << probe;
  }
  // Reopening runs nothing and keeps the version.
  s.reset();
  // The second opening finds the version already at the latest, so a migration step that ran again
  // would meet tables and columns that exist.
  auto again = NotesStore::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*user_version(again->connection()), NOTES_SCHEMA_VERSION);
}

TEST(NotesOpen, OldFileMigratesWithBackupAndBackfills) {
  testing::pin_utc();
  test::TempDir dir;
  auto path = dir / "notes.db";
  // 40 days before the clock, past the 30-day limit, so the to-do of this meeting must arrive
  // already done.
  const std::int64_t old_start = NOW - 40 * DAY;
  // Eight days before the clock, so its to-dos must arrive open. The next Friday after this
  // Saturday is 2025-05-30, which is the due date expected below.
  const std::int64_t recent_start = MAR5 + 80 * DAY;  // 2025-05-24, a Saturday
  // Doubled braces are fmt's escape for the JSON's own braces. Meeting 3 has no row in
  // note_outputs and must add no to-dos, so the action items give 1 for meeting 1 and 2 for
  // meeting 2, three in all.
  make_db(path, SCHEMA_V9,
          fmt::format(
              "INSERT INTO notes (id, title, started_at, status) VALUES (1, 'old', {0}, 'ready'),"
              " (2, 'recent', {1}, 'ready'), (3, 'no notes', {1}, 'ready');"
              "INSERT INTO note_outputs (note_id, summary, decisions, action_items, open_questions,"
              " highlights, generated_at) VALUES"
              " (1, '[]', '[]', '[{{\"text\":\"Old task\",\"owner\":\"me\"}}]', '[]', '[]', 0),"
              " (2, '[]', '[]', '[{{\"text\":\"Send deck\",\"owner\":\"Anna\",\"due\":\"friday\"}},"
              "{{\"text\":\"Book room\",\"owner\":\"me\"}}]', '[]', '[]', 0);",
              old_start, recent_start));
  // A fixed clock keeps the 30-day limit at the same place on every run. With the real time, the
  // "recent" meeting would soon count as old.
  util::FakeClock clock{util::Clock::WallTime(std::chrono::milliseconds(NOW))};
  auto s = NotesStore::open(path, &clock);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*user_version(s->connection()), NOTES_SCHEMA_VERSION);
  // The backup's name carries the version the file had before the migration, not the one it
  // reaches.
  ASSERT_TRUE(std::filesystem::exists(dir / "notes.db.bak-9"));
  {
    // Opened as a bare connection on purpose: NotesStore::open would migrate the backup, and its
    // version could no longer be seen to be 9.
    auto backup = Connection::open((dir / "notes.db.bak-9").string());
    ASSERT_TRUE(backup);
    EXPECT_EQ(*user_version(*backup), 9);
    EXPECT_EQ(*backup->query_value<std::int64_t>("SELECT COUNT(*) FROM notes"), 3);
  }
  auto& c = s->connection();
  EXPECT_EQ(*c.query_value<std::int64_t>("SELECT COUNT(*) FROM todos"), 3);
  // Meetings older than 30 days have their to-dos done at the meeting's start.
  EXPECT_EQ(*c.query_value<std::string>("SELECT status FROM todos WHERE note_id = 1"), "done");
  // The completion time is the start of the meeting rather than the moment of the migration, so
  // old to-dos don't all look as if they were finished today.
  EXPECT_EQ(*c.query_value<std::int64_t>("SELECT completed_at FROM todos WHERE note_id = 1"),
            old_start);
  EXPECT_EQ(*c.query_value<std::string>("SELECT status FROM todos WHERE text = 'Send deck'"),
            "open");
  // Counted from the meeting on Saturday 2025-05-24. Counting from the clock, Sunday 2025-06-01,
  // would give 2025-06-06 instead.
  EXPECT_EQ(*c.query_value<std::string>("SELECT due_date FROM todos WHERE text = 'Send deck'"),
            "2025-05-30");
  // Backfilled to-dos get the same "created" event as new ones, one for each, including the one
  // that arrives already done.
  EXPECT_EQ(*c.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM todo_events WHERE kind = 'created' AND actor = 'ai'"),
            3);
}

TEST(NotesOpen, DueBackfillSkipsToDosWhoseMeetingIsGone) {
  testing::pin_utc();
  test::TempDir dir;
  auto path = dir / "notes.db";
  // Four to-dos with a due text and no due date. The first can be resolved; the others each have
  // one reason to be passed over: a meeting 99 that doesn't exist, an edit by the user, and a text
  // that names no day.
  make_db(
      path, std::string(SCHEMA_V9) + SCHEMA_V10_TODOS,
      fmt::format("INSERT INTO notes (id, title, started_at) VALUES (1, 'kept', {});"
                  "INSERT INTO todos (id, note_id, text, due_text, created_at, user_edited) VALUES"
                  " (1, 1, 'a', 'friday', 0, 0), (2, 99, 'orphan', 'friday', 0, 0),"
                  " (3, 1, 'edited', 'friday', 0, 1), (4, 1, 'vague', 'soon', 0, 0);",
                  MAR5));
  auto s = NotesStore::open(path);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*user_version(s->connection()), NOTES_SCHEMA_VERSION);
  ASSERT_TRUE(std::filesystem::exists(dir / "notes.db.bak-10"));
  // Reads into an optional because NULL is the expected answer for three of the four rows and has
  // to be told apart from an empty text.
  auto due = [&](int id) {
    return *s->connection().query_value<std::optional<std::string>>(
        "SELECT due_date FROM todos WHERE id = ?1", id);
  };
  // Friday after Wednesday 2025-03-05.
  EXPECT_EQ(due(1), "2025-03-07");
  // Without its meeting there is no start to count "friday" from, and the row must not stop the
  // migration of the rest.
  EXPECT_EQ(due(2), std::nullopt);
  // The text could be resolved, but a to-do the user has edited is left as the user had it.
  EXPECT_EQ(due(3), std::nullopt);
  EXPECT_EQ(due(4), std::nullopt);
}

TEST(NotesOpen, ExistingBackupIsKeptAndAddedColumnsAreTolerated) {
  test::TempDir dir;
  auto path = dir / "notes.db";
  // A version-12 file whose tables already carry the columns of steps 13 to 15.
  make_db(path,
          std::string(SCHEMA_V9) + SCHEMA_V10_TODOS +
              "CREATE TABLE todo_suggestions (id INTEGER PRIMARY KEY, todo_id INTEGER NOT NULL,"
              " kind TEXT NOT NULL, reason TEXT NOT NULL, source_note_id INTEGER, at_ms INTEGER,"
              " status TEXT NOT NULL DEFAULT 'open', created_at INTEGER NOT NULL, due_date TEXT);"
              "ALTER TABLE notes ADD COLUMN guard_dropped INTEGER NOT NULL DEFAULT 0;"
              "ALTER TABLE notes ADD COLUMN planned_at INTEGER;"
              "PRAGMA user_version = 12;");
  // Plain text in the place of the backup, so that any copy made over it would show in the
  // comparison below.
  test::write_text(dir / "notes.db.bak-12", "earlier backup");
  auto s = NotesStore::open(path);
  ASSERT_TRUE(s) << s.error().text();
  // SQLite rejects adding a column that already exists. Reaching the latest version shows that the
  // steps pass over due_date, guard_dropped and planned_at when they find them.
  EXPECT_EQ(*user_version(s->connection()), NOTES_SCHEMA_VERSION);
  EXPECT_EQ(test::read_text(dir / "notes.db.bak-12"), "earlier backup");
}

// A file of version 15 as that Quill wrote it: it is compacted and gains the speaker counts, the
// search indexes and the list changes, without a backup (only files of version 14 or lower get
// one), and what it held is found and counted afterwards.
TEST(NotesOpen, Version15MigratesWithoutBackup) {
  test::TempDir dir;
  auto path = dir / "notes.db";
  make_db(path, std::string(SCHEMA_V9) + SCHEMA_V10_TODOS + SCHEMA_V15_ADDED,
          "INSERT INTO notes (id, title, started_at, status, planned_at) VALUES"
          " (1, 'Budget review', 10, 'ready', 5);"
          "INSERT INTO segments (note_id, stream, start_ms, end_ms, raw_text, speaker) VALUES"
          " (1, 'mic', 0, 1, 'the zebra crossing', NULL), (1, 'system', 1, 2, 'yes', 2);"
          "INSERT INTO projects (id, name, created_at) VALUES (1, 'Roadmap', 0);"
          "INSERT INTO note_projects (note_id, project_id) VALUES (1, 1);");
  auto s = NotesStore::open(path);
  ASSERT_TRUE(s) << s.error().text();
  auto& c = s->connection();
  EXPECT_EQ(*user_version(c), NOTES_SCHEMA_VERSION);
  EXPECT_FALSE(std::filesystem::exists(dir / "notes.db.bak-15"));
  auto notes = s->list_notes();
  ASSERT_TRUE(notes) << notes.error().text();
  ASSERT_EQ(notes->size(), 1u);
  // The microphone line counts as one speaker and the system line's speaker 2 as another.
  EXPECT_EQ((*notes)[0].speakers, 2);
  // The inner double quotes make this a phrase in SQLite's full-text syntax. The line was stored
  // before any index existed, so a hit means the migration indexed the rows it found.
  EXPECT_EQ(*c.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM line_search WHERE line_search MATCH '\"zebra\"'"),
            1);
  EXPECT_EQ(*c.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM note_search WHERE note_search MATCH '\"budget\"'"),
            1);
  EXPECT_EQ(*s->ids(IdQuery::NotesOfProject, 1), (std::vector<std::int64_t>{1}));
  // Kept current from then on.
  ASSERT_TRUE(s->add_segment(1, {"system", "a new walrus", 2, 3, 1.0f}));
  ASSERT_TRUE(
      s->connection().execute("UPDATE segments SET speaker = 3 WHERE raw_text = 'a new walrus'"));
  EXPECT_EQ((*s->list_notes())[0].speakers, 3);
}

// A file from before the speaker counts and search indexes: they are built from what it holds,
// and kept current from then on.
TEST(NotesOpen, Version16GainsSpeakerCountsAndSearchIndexes) {
  test::TempDir dir;
  auto path = dir / "notes.db";
  {
    auto s = NotesStore::open(path);
    ASSERT_TRUE(s);
    auto& c = s->connection();
    // An older file is made by taking a current one apart. The drops come before the inserts, so
    // no trigger counts or indexes the new rows and the migration has to do it. list_changes and
    // speaker_count are not dropped, so the steps also have to cope with finding those in place.
    ASSERT_TRUE(c.execute_batch(
        "DROP TABLE note_speakers; DROP TABLE line_search; DROP TABLE note_search;"
        "DROP TABLE search_state;"
        "DROP INDEX notes_started;"
        "DROP TRIGGER segments_speakers_insert; DROP TRIGGER segments_speakers_delete;"
        "DROP TRIGGER segments_speakers_update; DROP TRIGGER segments_search_insert;"
        "DROP TRIGGER segments_search_delete; DROP TRIGGER segments_search_update;"
        "DROP TRIGGER notes_search_insert; DROP TRIGGER notes_search_delete;"
        "DROP TRIGGER notes_search_update; DROP TRIGGER note_outputs_search_insert;"
        "DROP TRIGGER note_outputs_search_update; DROP TRIGGER note_outputs_search_delete;"
        "INSERT INTO notes (id, title, started_at) VALUES (1, 'Budget review', 10);"
        "INSERT INTO segments (note_id, stream, start_ms, end_ms, raw_text, clean_text, speaker)"
        " VALUES (1, 'mic', 0, 1, 'heard', 'the Zebra crossing', NULL),"
        " (1, 'system', 1, 2, 'x', NULL, 4), (1, 'system', 2, 3, 'y', NULL, 4),"
        " (1, 'system', 3, 4, 'z', NULL, NULL);"
        "INSERT INTO note_outputs (note_id, summary, decisions, action_items, open_questions,"
        " highlights, generated_at, overview) VALUES (1, '[\"Hire two\"]', '[]', '[]', '[]',"
        " '[]', 0, NULL);"
        "PRAGMA user_version = 16;"));
  }
  auto s = NotesStore::open(path);
  ASSERT_TRUE(s) << s.error().text();
  auto& c = s->connection();
  EXPECT_EQ(*user_version(c), NOTES_SCHEMA_VERSION);
  // Four lines but three speakers: the microphone, speaker 4 with two lines, and one for the line
  // without a speaker.
  EXPECT_EQ((*s->list_notes())[0].speakers, 3);
  // A table name can't be a bound parameter, so it is formatted into the statement, while the
  // phrase is bound.
  auto hits = [&](const char* table, const char* phrase) {
    return *c.query_value<std::int64_t>(
        fmt::format("SELECT COUNT(*) FROM {0} WHERE {0} MATCH ?1", table), phrase);
  };
  // The stored text has "Zebra" with a capital, so this also shows that the search ignores case.
  EXPECT_EQ(hits("line_search", "\"zebra\""), 1);
  EXPECT_EQ(hits("line_search", "\"heard\""), 0);  // the shown text, not the heard one
  EXPECT_EQ(hits("note_search", "\"budget\""), 1);
  // The phrase comes from the summary in note_outputs, so the meeting index covers the written
  // notes as well as the title.
  EXPECT_EQ(hits("note_search", "\"hire two\""), 1);
  ASSERT_TRUE(s->add_segment(1, {"mic", "a new Walrus", 5, 6, 1.0f}));
  // New lines join the index in batches. A single line wouldn't fill one, so it has to be asked
  // for before the search can find it.
  ASSERT_TRUE(s->index_new_lines());
  EXPECT_EQ(hits("line_search", "\"walrus\""), 1);
}

// A file from before meetings carried their speaker count and list changes: the counts are
// filled from the lines it holds, and both are kept current from then on.
TEST(NotesOpen, Version17GainsKeptSpeakerCountsAndListChanges) {
  testing::pin_utc();
  test::TempDir dir;
  auto path = dir / "notes.db";
  {
    auto s = NotesStore::open(path);
    ASSERT_TRUE(s);
    // The triggers go before the column because SQLite refuses to drop a column that a trigger
    // still uses. The file then holds lines whose meetings carry no count, which is the state the
    // migration has to fill in.
    ASSERT_TRUE(s->connection().execute_batch(
        "DROP TRIGGER note_speakers_count_insert; DROP TRIGGER note_speakers_count_delete;"
        "DROP TRIGGER note_speakers_count_update; DROP TRIGGER notes_list_insert;"
        "DROP TRIGGER notes_list_delete; DROP TRIGGER notes_list_update;"
        "DROP TRIGGER note_outputs_list_insert; DROP TRIGGER note_outputs_list_delete;"
        "DROP TRIGGER note_outputs_list_update; DROP TABLE list_changes;"
        "ALTER TABLE notes DROP COLUMN speaker_count;"
        "INSERT INTO notes (id, title, started_at) VALUES (1, 'one', 10), (2, 'two', 20);"
        "INSERT INTO segments (note_id, stream, start_ms, end_ms, raw_text, speaker)"
        " VALUES (1, 'mic', 0, 1, 'a', NULL), (1, 'system', 1, 2, 'b', 4),"
        " (1, 'system', 2, 3, 'c', 4), (1, 'system', 3, 4, 'd', NULL), (2, 'mic', 0, 1, 'e', 1);"
        "PRAGMA user_version = 17;"));
  }
  auto s = NotesStore::open(path);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*user_version(s->connection()), NOTES_SCHEMA_VERSION);
  // Gives the counts in list order, newest meeting first, so meeting 2 (started at 20) comes
  // before meeting 1 (started at 10).
  auto speakers = [&] {
    std::vector<std::int64_t> out;
    const auto notes = s->list_notes();  // kept: the loop reads into it
    for (const auto& n : *notes) out.push_back(n.speakers);
    return out;
  };
  // Meeting 2 has one microphone line, and its speaker number 1 adds nothing. Meeting 1 has the
  // microphone, speaker 4 twice and one unknown, which makes 3.
  EXPECT_EQ(speakers(), (std::vector<std::int64_t>{1, 3}));
  ASSERT_TRUE(s->add_segment(1, {"system", "f", 5, 6, 1.0f}));  // no speaker: counted already
  // Line "f" leaves the unknown speaker, which line "d" still holds, and brings in speaker 7:
  // meeting 1 goes from 3 to 4.
  ASSERT_TRUE(s->connection().execute("UPDATE segments SET speaker = 7 WHERE raw_text = 'f'"));
  // The first system line of meeting 2 adds an unknown speaker, so its count goes from 1 to 2.
  ASSERT_TRUE(s->add_segment(2, {"system", "g", 5, 6, 1.0f}));
  EXPECT_EQ(speakers(), (std::vector<std::int64_t>{2, 4}));
}

TEST(NotesOpen, OpenExistingNeverCreates) {
  test::TempDir dir;
  auto missing = NotesStore::open_existing(dir / "notes.db");
  EXPECT_FALSE(missing);
  // The refusal must also leave no empty file behind, which SQLite would create with its default
  // open mode.
  EXPECT_FALSE(std::filesystem::exists(dir / "notes.db"));
  { ASSERT_TRUE(NotesStore::open(dir / "notes.db")); }
  auto existing = NotesStore::open_existing(dir / "notes.db");
  ASSERT_TRUE(existing);
  EXPECT_TRUE(existing->list_notes());
}

// A file made by a newer version is refused by both ways of opening it and left exactly as it
// was: the file, and its write-ahead log and index when the newer program left them.
TEST(NotesOpen, ANewerFileIsRefusedAndLeftByteForByte) {
  using testing::NewerLeft;
  // The exact text is compared, with both version numbers in it, so the message has to name the
  // format found as well as the highest one readable.
  const std::string why =
      fmt::format("notes.db was made by a newer Quill (format {}; this one reads up to {})",
                  NOTES_SCHEMA_VERSION + 1, NOTES_SCHEMA_VERSION);
  // Both states matter: with a log left behind, the newer version number may sit in the log and
  // not yet in the main file, and merely opening the database could fold the log in.
  for (auto how : {NewerLeft::Closed, NewerLeft::InLog}) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}, {}", testing::name_of(how), existing ? "open_existing" : "open"));
      test::TempDir dir;
      const auto path = dir / "notes.db";
      {
        auto s = NotesStore::open(path);
        ASSERT_TRUE(s);
        // Gives the file some content, so that the comparison of hashes covers more than an empty
        // schema.
        ASSERT_TRUE(s->add_todo(std::nullopt, "Send the deck", std::nullopt, std::nullopt));
      }
      testing::leave_as_newer(path, how);
      // Taken after the newer state is in place and before the attempt to open it, so a difference
      // later can come from that attempt alone.
      const auto before = testing::file_hashes(path);

      auto opened = existing ? NotesStore::open_existing(path) : NotesStore::open(path);
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().newer_file());
      EXPECT_EQ(opened.error().text(), why);
      EXPECT_EQ(testing::file_hashes(path), before);
      // The hashes cover known files. Counting the directory's entries also catches an additional
      // one, such as a backup made before the version was looked at.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                              std::filesystem::directory_iterator()),
                static_cast<std::ptrdiff_t>(before.size()));
    }
  }
}

// The AI-app server's store checks the version again in every transaction it writes in: a file
// upgraded by a newer version after it was opened is refused before anything is written.
TEST(NotesOpen, AWriteThroughOpenExistingRefusesAFileUpgradedMeanwhile) {
  test::TempDir dir;
  const auto path = dir / "notes.db";
  std::int64_t todo = 0;
  {
    auto s = NotesStore::open(path);
    ASSERT_TRUE(s);
    todo = *s->add_todo(std::nullopt, "Send the deck", std::nullopt, std::nullopt);
  }
  auto server = NotesStore::open_existing(path);
  ASSERT_TRUE(server) << server.error().text();
  // Two writes that succeed show the store works before the upgrade. They end with the to-do open
  // again, so a "done" that slipped through afterwards would be visible.
  ASSERT_TRUE(server->set_todos_status({{todo, "done"}}));
  ASSERT_TRUE(server->set_todos_status({{todo, "open"}}));
  {
    // The newer version, running meanwhile, upgrades the file.
    auto newer = Connection::open(path.string());
    ASSERT_TRUE(newer);
    ASSERT_TRUE(
        newer->execute_batch(fmt::format("PRAGMA user_version = {};", NOTES_SCHEMA_VERSION + 1)));
    auto before = testing::file_hashes(path);
    before.erase("notes.db-shm");  // the live index of the open connections

    // The store was opened while the version was still right, so a check made at opening alone
    // would let this through.
    auto refused = server->set_todos_status({{todo, "done"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("notes.db was made by a newer Quill (format {}; this one reads up to {})",
                          NOTES_SCHEMA_VERSION + 1, NOTES_SCHEMA_VERSION));
    auto after = testing::file_hashes(path);
    after.erase("notes.db-shm");
    EXPECT_EQ(after, before);
    // Read through the other connection, which sees committed data, so this is what the file holds
    // rather than what the refused store believes.
    EXPECT_EQ(*newer->query_value<std::string>("SELECT status FROM todos WHERE id = ?1", todo),
              "open");
  }
}

// Every write the store can make, through either way of opening it, once a newer version has
// upgraded the file while the store was open: each is refused with the newer-file text, and the
// file and its write-ahead log stay byte for byte as the newer version left them, also after the
// store is closed (which then leaves the log alone).
TEST(NotesOpen, EveryWriteIsRefusedOnceANewerVersionUpgradedTheFile) {
  const std::string why =
      fmt::format("notes.db was made by a newer Quill (format {}; this one reads up to {})",
                  NOTES_SCHEMA_VERSION + 1, NOTES_SCHEMA_VERSION);
  // One meeting for each state the writes need. "quiet" is ready and has no lines, so it could go
  // back to prepared. "recording" becomes ready when its notes are saved, which leaves "left" as
  // the one still recording for close_orphans to find.
  struct Ids {
    std::int64_t recording, prepared, quiet, left, line, todo, suggestion, project;
  };
  // Stored during the preparation and passed again to delete_answer, so that the deletion would
  // have a matching row to remove.
  const StoredAnswer answer{1'000, "them", "When?", "Friday", {}, "quick"};
  NoteOutput notes;
  notes.summary = {"Agreed on Friday"};
  notes.action_items = {ActionItem{"Send the deck", "me", std::nullopt, std::nullopt}};
  using Write = std::function<StoreResult<void>(NotesStore&, const Ids&)>;
  // Turns any operation's result into success or its error.
  auto done = [](auto&& r) -> StoreResult<void> {
    // Drops the value of a successful result and passes the error on unchanged, so operations
    // returning ids, flags or lists fit in one table with those that return nothing.
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Pairs each operation with its name for the trace. The ids are handed over at the call because
  // each pass builds a new file. Some entries would change nothing even if allowed, such as
  // forgetting document 3, which no meeting uses; they must be refused too, so the version check
  // can't depend on there being work. A new write operation has to be added here by hand.
  const std::vector<std::pair<const char*, Write>> writes = {
      {"create_note", [&](NotesStore& s, const Ids&) { return done(s.create_note("New", MAR5)); }},
      {"prepare_note",
       [&](NotesStore& s, const Ids&) { return done(s.prepare_note("Plan", MAR5, MAR5)); }},
      {"start_prepared",
       [&](NotesStore& s, const Ids& i) { return done(s.start_prepared(i.prepared, MAR5)); }},
      {"finish_note",
       [](NotesStore& s, const Ids& i) { return s.finish_note(i.recording, MAR5 + 9'000, 9'000); }},
      {"set_status", [](NotesStore& s, const Ids& i) { return s.set_status(i.quiet, "failed"); }},
      {"set_engine", [](NotesStore& s, const Ids& i) { return s.set_engine(i.quiet, "other"); }},
      {"set_type", [](NotesStore& s, const Ids& i) { return s.set_type(i.quiet, "memo"); }},
      {"set_title", [](NotesStore& s, const Ids& i) { return s.set_title(i.quiet, "Renamed"); }},
      {"set_thoughts",
       [](NotesStore& s, const Ids& i) { return s.set_thoughts(i.quiet, "remember"); }},
      {"set_planned_at",
       [](NotesStore& s, const Ids& i) { return s.set_planned_at(i.prepared, MAR5 + DAY); }},
      {"set_cleanup_mode",
       [](NotesStore& s, const Ids& i) { return s.set_cleanup_mode(i.quiet, "local_only"); }},
      {"set_cleanup_blocked",
       [](NotesStore& s, const Ids& i) { return s.set_cleanup_blocked(i.quiet, "converting"); }},
      {"add_guard_dropped",
       [](NotesStore& s, const Ids& i) { return s.add_guard_dropped(i.recording, 2); }},
      {"back_to_prepared",
       [&](NotesStore& s, const Ids& i) { return done(s.back_to_prepared(i.quiet)); }},
      {"release_processing",
       [&](NotesStore& s, const Ids&) { return done(s.release_processing()); }},
      {"close_orphans", [&](NotesStore& s, const Ids&) { return done(s.close_orphans({})); }},
      {"delete_note", [](NotesStore& s, const Ids& i) { return s.delete_note(i.quiet, false); }},
      {"delete_all", [](NotesStore& s, const Ids&) { return s.delete_all(); }},
      {"add_segment",
       [&](NotesStore& s, const Ids& i) {
         return done(s.add_segment(i.recording, {"mic", "and more", 5'000, 6'000, 0.9f}));
       }},
      {"index_new_lines", [](NotesStore& s, const Ids&) { return s.index_new_lines(); }},
      {"set_clean_text",
       [](NotesStore& s, const Ids& i) { return s.set_clean_text(i.line, "Hello there."); }},
      {"edit_line", [&](NotesStore& s, const Ids& i) { return done(s.edit_line(i.line, "Hi")); }},
      {"add_bookmark",
       [&](NotesStore& s, const Ids& i) { return done(s.add_bookmark(i.recording, 500, "here")); }},
      {"add_answer",
       [&](NotesStore& s, const Ids& i) { return s.add_answer(i.recording, answer); }},
      {"delete_answer",
       [&](NotesStore& s, const Ids& i) { return s.delete_answer(i.recording, answer); }},
      {"set_answer_docs",
       [](NotesStore& s, const Ids& i) { return s.set_answer_docs(i.recording, {4}); }},
      {"forget_document", [](NotesStore& s, const Ids&) { return s.forget_document(3); }},
      {"save_notes",
       [&](NotesStore& s, const Ids& i) { return s.save_notes(i.quiet, notes, "model", NOW); }},
      {"update_notes",
       [&](NotesStore& s, const Ids& i) { return s.update_notes(i.recording, notes); }},
      {"set_share",
       [](NotesStore& s, const Ids& i) {
         return s.set_share(i.quiet, {"s2", "https://x/2"});
       }},
      {"forget_share", [](NotesStore& s, const Ids& i) { return s.forget_share(i.recording); }},
      {"revoke_done", [](NotesStore& s, const Ids&) { return s.revoke_done("s0"); }},
      {"set_speakers",
       [](NotesStore& s, const Ids& i) {
         return s.set_speakers(i.recording, {{i.line, 2}});
       }},
      {"suggest_speakers",
       [](NotesStore& s, const Ids& i) {
         return s.suggest_speakers(i.recording, {{1, "Ann"}});
       }},
      {"rename_speakers",
       [](NotesStore& s, const Ids& i) {
         return s.rename_speakers(i.recording, {{1, "Bo"}});
       }},
      {"save_participants",
       [](NotesStore& s, const Ids& i) {
         return s.save_participants(i.recording, {{{"Cy", false}}, {}});
       }},
      {"add_people", [](NotesStore& s, const Ids& i) { return s.add_people(i.recording, {"Di"}); }},
      {"add_todo",
       [&](NotesStore& s, const Ids&) {
         return done(s.add_todo(std::nullopt, "Call", std::nullopt, std::nullopt));
       }},
      {"edit_todo", [](NotesStore& s, const Ids& i) { return s.edit_todo(i.todo, "Send it"); }},
      {"set_todo_owner",
       [](NotesStore& s, const Ids& i) { return s.set_todo_owner(i.todo, "Ann"); }},
      {"set_todos_status",
       [](NotesStore& s, const Ids& i) {
         return s.set_todos_status({{i.todo, "done"}});
       }},
      {"set_todos_due",
       [](NotesStore& s, const Ids& i) {
         return s.set_todos_due({{i.todo, "2025-03-07"}});
       }},
      {"move_todo", [](NotesStore& s, const Ids& i) { return s.move_todo(i.todo, 9.5); }},
      {"suggest_done",
       [](NotesStore& s, const Ids& i) {
         return s.suggest_done(i.recording, {{i.todo, "said so", std::nullopt}});
       }},
      {"suggest_due",
       [](NotesStore& s, const Ids& i) {
         return s.suggest_due(i.recording, {{i.todo, "2025-03-09", "said so", std::nullopt}});
       }},
      {"accept_suggestion",
       [](NotesStore& s, const Ids& i) { return s.accept_suggestion(i.suggestion); }},
      {"dismiss_suggestion",
       [](NotesStore& s, const Ids& i) { return s.dismiss_suggestion(i.suggestion); }},
      {"set_focus",
       [](NotesStore& s, const Ids& i) {
         return s.set_focus({{i.todo, "first"}});
       }},
      {"create_project",
       [&](NotesStore& s, const Ids&) { return done(s.create_project("Beta", "", NOW)); }},
      {"rename_project",
       [](NotesStore& s, const Ids& i) { return s.rename_project(i.project, "Gamma"); }},
      {"set_project_brief",
       [](NotesStore& s, const Ids& i) { return s.set_project_brief(i.project, "All of it"); }},
      {"archive_project",
       [](NotesStore& s, const Ids& i) { return s.archive_project(i.project, NOW); }},
      {"restore_project", [](NotesStore& s, const Ids& i) { return s.restore_project(i.project); }},
      {"delete_project", [](NotesStore& s, const Ids& i) { return s.delete_project(i.project); }},
      {"set_note_projects",
       [](NotesStore& s, const Ids& i) { return s.set_note_projects(i.quiet, {i.project}); }},
  };
  // Each pass gets its own directory and file, since the first one ends with a file marked as
  // newer that can't be opened again.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "open_existing" : "open");
    test::TempDir dir;
    const auto path = dir / "notes.db";
    Ids ids{};
    {
      auto s = NotesStore::open(path);
      ASSERT_TRUE(s);
      ids.recording = *s->create_note("Meeting", MAR5);
      ids.line = *s->add_segment(ids.recording, {"system", "hello there", 1'000, 4'000, 0.9f});
      ids.prepared = *s->prepare_note("Later", MAR5, MAR5);
      ids.quiet = *s->create_note("Quiet", MAR5);
      ids.left = *s->create_note("Left recording", MAR5);  // by a program that is gone
      ASSERT_TRUE(s->set_status(ids.quiet, "ready"));
      ASSERT_TRUE(s->set_status(ids.prepared, "prepared"));
      // Gives update_notes stored notes to change. Without them it would write no note_outputs
      // row.
      ASSERT_TRUE(s->save_notes(ids.recording, notes, "model", NOW));
      ASSERT_TRUE(s->add_answer(ids.recording, answer));
      ASSERT_TRUE(s->set_share(ids.recording, {"s1", "https://x/1"}));
      ids.todo = *s->add_todo(std::nullopt, "Send the deck", std::nullopt, std::nullopt);
      ASSERT_TRUE(s->suggest_done(ids.recording, {{ids.todo, "sent", std::nullopt}}));
      auto suggestions = s->suggestions();
      // Checked before front() is taken, because the accept and dismiss entries need a suggestion
      // that exists.
      ASSERT_TRUE(suggestions && !suggestions->empty());
      ids.suggestion = suggestions->front().id;
      ids.project = *s->create_project("Alpha", "", NOW);
    }
    // Has to happen before the upgrade below. Opened after it, the file would be refused at once
    // and none of the writes would be reached.
    auto opened = existing ? NotesStore::open_existing(path) : NotesStore::open(path);
    ASSERT_TRUE(opened) << opened.error().text();
    NotesStore& store = *opened;
    {
      // The newer version, running meanwhile, upgrades the file.
      auto newer = Connection::open(path.string());
      ASSERT_TRUE(newer);
      // Changes the schema as well as the version, as an upgrade would, so statements the store
      // had prepared earlier meet a changed database too.
      ASSERT_TRUE(newer->execute_batch(fmt::format(
          "CREATE TABLE newer_things (x); PRAGMA user_version = {};", NOTES_SCHEMA_VERSION + 1)));
    }
    auto written = [&] {
      auto hashes = testing::file_hashes(path);
      hashes.erase("notes.db-shm");  // the live index of the open connections
      return hashes;
    };
    const auto before = written();
    // The upgrade must still sit in the write-ahead log, or comparing the log would prove nothing.
    // SQLite removes the log when the last connection closes; the store is still open here, so
    // closing the newer connection leaves it.
    ASSERT_EQ(before.count("notes.db-wal"), 1u);
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      auto r = write(store, ids);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), why);
      // A refusal has to end its transaction. One left open would hold its lock and make the next
      // entry fail for another reason.
      EXPECT_FALSE(store.connection().in_transaction());
    }
    EXPECT_EQ(written(), before);
    // Reading still works after all the refusals. The four meetings are recording, prepared, quiet
    // and left, so neither create_note nor delete_all took effect.
    EXPECT_EQ(*store.connection().query_value<std::int64_t>("SELECT COUNT(*) FROM notes"), 4);
    // Assigning an error destroys the store held in the result and so closes its connection. The
    // reference "store" dangles from here on. Closing the last connection would normally fold the
    // log into the file, which would change both.
    opened = std::unexpected(StoreError::refused("closed"));
    EXPECT_EQ(written(), before);
  }
}

TEST(NotesOpen, AFileThatIsNoDatabaseFailsToOpen) {
  test::TempDir dir;
  // Two pages' worth of text without SQLite's header, so the file is neither empty, which SQLite
  // would accept as a new database, nor too short to be looked at.
  test::write_text(dir / "notes.db", std::string(8192, 'x'));
  auto s = NotesStore::open(dir / "notes.db");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("not a database"), std::string::npos) << s.error().text();
}

TEST(NotesOpen, DefaultForeignKeysAreEnforced) {
  auto s = NotesStore::open(":memory:");
  ASSERT_TRUE(s);
  // Meeting 42 doesn't exist. SQLite normally leaves foreign keys unchecked unless a connection
  // turns them on, so the error shows that opening the store did.
  auto r = s->add_segment(42, {"mic", "hello", 0, 10, 1.0f});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("FOREIGN KEY"), std::string::npos) << r.error().text();
}

// ---- Reading -----------------------------------------------------------------------------------

TEST_F(NotesStoreTest, ListAndDetailWithoutNotes) {
  auto a = note("first", MAR5);
  // One second later than the first, and expected at the front: the list runs from the newest
  // start to the oldest.
  auto b = note("second", MAR5 + 1000);
  auto list = store->list_notes();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, b);
  // Compared as text, so the order of the keys and the explicit nulls are part of what is checked,
  // not just the values.
  EXPECT_EQ(util::to_compact((*list)[1].to_json()),
            fmt::format(R"({{"id":{},"title":"first","type":null,"started_at":{},"duration_s":0,)"
                        R"("status":"recording","summary":[],"action_items":[],"speakers":0,)"
                        R"("planned_at":null}})",
                        a, MAR5));
  // Two layers: the outer result tells whether the read worked, the inner one whether the meeting
  // exists. An unknown id is a successful read of nothing, as checked below.
  auto n = store->get_note(a);
  ASSERT_TRUE(n);
  ASSERT_TRUE(*n);
  auto json = (*n)->to_json();
  EXPECT_TRUE(json["notes"].is_null());
  // Catches a field added or dropped without listing all of them.
  EXPECT_EQ(json.size(), 16u);
  auto missing = store->get_note(999);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// The list is kept between calls; every change must show on the next call, whichever connection
// made it, and a change rolled back must not.
TEST(NotesList, KeptListFollowsEveryChange) {
  testing::pin_utc();
  test::TempDir dir;
  auto a = NotesStore::open(dir / "notes.db");
  ASSERT_TRUE(a) << a.error().text();
  // A second connection to the same file. Whatever the first store keeps in memory can't learn of
  // its writes from its own calls; it has to notice them in the database.
  auto b = NotesStore::open(dir / "notes.db");
  ASSERT_TRUE(b) << b.error().text();
  auto titles = [&] {
    std::vector<std::string> out;
    auto listed = a->list_notes();
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& n : *listed) out.push_back(n.title);
    return out;
  };
  auto first = a->create_note("one", MAR5);
  ASSERT_TRUE(first);
  EXPECT_EQ(titles(), std::vector<std::string>{"one"});
  // Nothing changed in between, so this call may be answered from the kept list and must give the
  // same titles.
  EXPECT_EQ(titles(), std::vector<std::string>{"one"});

  // Through another connection to the same file.
  ASSERT_TRUE(b->set_title(*first, "renamed"));
  EXPECT_EQ(titles(), std::vector<std::string>{"renamed"});
  ASSERT_TRUE(b->create_note("two", MAR5 + 1));
  EXPECT_EQ(titles(), (std::vector<std::string>{"two", "renamed"}));

  // Through the same connection, also by a plain statement and by a trigger's write.
  ASSERT_TRUE(a->connection().execute("UPDATE notes SET status = 'x' WHERE id = ?1", *first));
  EXPECT_EQ((*a->list_notes())[1].status, "x");
  ASSERT_TRUE(a->add_segment(*first, {"mic", "hello", 0, 10, 0.9f}));
  // add_segment writes a line, and the speaker count on the meeting is changed by triggers. The
  // kept list has to follow that indirect write as well.
  EXPECT_EQ((*a->list_notes())[1].speakers, 1);
  ASSERT_TRUE(a->connection().execute(
      "INSERT INTO note_outputs (note_id, summary, decisions, action_items, open_questions, "
      "highlights, generated_at) VALUES (?1, '[\"s\"]', '[]', '[]', '[]', '[]', 0)",
      *first));
  EXPECT_EQ((*a->list_notes())[1].summary, std::vector<std::string>{"s"});

  // Read inside a transaction that is then rolled back.
  {
    // Never committed, so leaving the block rolls it back. The list read inside includes "gone",
    // and that copy must not survive the rollback.
    auto tx = Transaction::begin(a->connection());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(a->create_note("gone", MAR5 + 2));
    EXPECT_EQ(titles().size(), 3u);
  }
  EXPECT_EQ(titles(), (std::vector<std::string>{"two", "renamed"}));
}

// The kept list, brought up to date after each kind of write, against the list read afresh by a
// connection that kept nothing, and every speaker count against a count over the lines.
TEST(NotesList, KeptListEqualsAFreshReadAfterEveryWrite) {
  testing::pin_utc();
  test::TempDir dir;
  auto path = dir / "notes.db";
  auto a = NotesStore::open(path);
  ASSERT_TRUE(a) << a.error().text();
  auto b = NotesStore::open(path);
  ASSERT_TRUE(b) << b.error().text();
  auto& c = a->connection();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    // Meetings 0 and 3, 1 and 4, 2 and 5 start at the same moment. An update that puts a changed
    // meeting back in the wrong place among equals shows up as a different order.
    auto id = a->create_note(fmt::format("m{}", i), MAR5 + (i % 3) * 1000);  // ties on purpose
    ASSERT_TRUE(id);
    ids.push_back(*id);
    ASSERT_TRUE(a->add_segment(*id, {"mic", "hello", 0, 10, 0.9f}));
  }
  // Adds a system line and then sets its speaker by SQL, since add_segment takes none. A failed
  // addition gives 0, an id no line has.
  auto speaker_line = [&](std::int64_t note, std::int64_t speaker) {
    auto id = a->add_segment(note, {"system", "hi", 20, 30, 0.9f});
    if (id) (void)c.execute("UPDATE segments SET speaker = ?2 WHERE id = ?1", *id, speaker);
    return id.value_or(0);
  };
  // Filled by the step that adds a new speaker and used by the one that deletes a line, so those
  // steps have to stay in this order.
  std::int64_t kept_line = 0;
  NoteOutput out;
  out.title = "m1";
  out.type = "meeting";
  out.summary = {"We agreed."};
  out.action_items = {{"Send the deck", "me", "friday", 1000}};

  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The steps run in order on the same data and build on each other: notes are saved before they
  // are updated, and the deleted line comes from an earlier step. Between them they change a
  // meeting's fields, its place in the list, its existence, or nothing the list shows.
  const Step steps[] = {
      {"a line of a speaker already counted",
       [&] {
         ASSERT_TRUE(a->add_segment(ids[0], {"mic", "again", 40, 50, 0.9f}));
       }},
      {"a line of a new speaker", [&] { kept_line = speaker_line(ids[1], 1); }},
      {"a second new speaker", [&] { speaker_line(ids[1], 2); }},
      {"a line deleted",
       [&] { ASSERT_TRUE(c.execute("DELETE FROM segments WHERE id = ?1", kept_line)); }},
      {"speakers merged by a rename",
       [&] {
         // Two system speakers of one meeting are given the same name, which merges them. Together
         // with the microphone the count falls from 3 to 2.
         speaker_line(ids[2], 1);
         speaker_line(ids[2], 2);
         ASSERT_TRUE(a->rename_speakers(ids[2], {{1, "Ann"}, {2, "Ann"}}));
       }},
      {"notes saved", [&] { ASSERT_TRUE(a->save_notes(ids[1], out, "m", 0)); }},
      {"notes updated",
       [&] {
         out.summary = {"We changed our minds."};
         ASSERT_TRUE(a->update_notes(ids[1], out));
       }},
      {"renamed", [&] { ASSERT_TRUE(a->set_title(ids[3], "renamed")); }},
      {"moved in time",
       [&] {
         // Moves the meeting past the others. Its old place has to be given up as well as the new
         // one taken, or it would be listed twice or out of order.
         ASSERT_TRUE(
             c.execute("UPDATE notes SET started_at = ?2 WHERE id = ?1", ids[0], MAR5 + 5000));
       }},
      {"finished", [&] { ASSERT_TRUE(a->finish_note(ids[4], MAR5 + 9000, 61'000)); }},
      {"a meeting at a tied moment", [&] { ASSERT_TRUE(a->create_note("tie", MAR5 + 1000)); }},
      {"deleted", [&] { ASSERT_TRUE(a->delete_note(ids[5], false)); }},
      {"through another connection",
       [&] {
         // One change to a known meeting and one new meeting that is older than the rest, both
         // made where the first store can't see them happen.
         ASSERT_TRUE(b->set_title(ids[2], "by b"));
         ASSERT_TRUE(b->create_note("from b", MAR5 - 1));
       }},
      {"an unrelated write",
       [&] { ASSERT_TRUE(c.execute("INSERT INTO share_revokes (share_id) VALUES ('x')")); }},
      {"many meetings at once",
       [&] {
         // 70 meetings with the same title and start, between two readings of the list. Only their
         // ids tell them apart, so both the number of changes and the order among equals are put
         // to use.
         for (int i = 0; i < 70; ++i) ASSERT_TRUE(b->create_note("bulk", MAR5 + 2000));
       }},
  };
  // Fills the kept list before the first step. Without this call the first step would be answered
  // by a full read and would check nothing about updating.
  ASSERT_TRUE(a->list_notes());
  for (const auto& step : steps) {
    // The ASSERTs inside a step end its lambda, not this loop. After a failed write the comparison
    // still runs and the failure is already recorded.
    step.write();
    auto kept = a->list_notes();
    ASSERT_TRUE(kept) << step.what;
    // Opened anew for each step, so it can't have kept anything and has to read the whole list
    // from the file.
    auto fresh_store = NotesStore::open_existing(path);
    ASSERT_TRUE(fresh_store);
    auto fresh = fresh_store->list_notes();
    ASSERT_TRUE(fresh);
    Json kept_json = Json::array(), fresh_json = Json::array();
    for (const auto& n : *kept) kept_json.push_back(n.to_json());
    for (const auto& n : *fresh) fresh_json.push_back(n.to_json());
    // Text of the whole array, so a wrong order fails as well as a wrong value. The step's name
    // tells which kind of write was missed.
    EXPECT_EQ(util::to_compact(kept_json), util::to_compact(fresh_json)) << step.what;
    // Comparing the two lists isn't enough here, as both show the stored count. This query works
    // from the lines: the microphone is 0, a line without a speaker is -1, any other is its own
    // number, and the distinct ones are counted.
    for (const auto& n : *kept)
      EXPECT_EQ(n.speakers, *c.query_value<std::int64_t>(
                                "SELECT COUNT(DISTINCT CASE WHEN stream = 'mic' THEN 0 ELSE "
                                "COALESCE(speaker, -1) END) FROM segments WHERE note_id = ?1",
                                n.id))
          << step.what << ", meeting " << n.id;
  }
}

TEST_F(NotesStoreTest, SpeakerCountRules) {
  auto n = note();
  EXPECT_EQ((*store->list_notes())[0].speakers, 0);
  line(n, "mic", 0, 1, "a");
  line(n, "mic", 2, 3, "b");
  // Two microphone lines are one speaker, however many there are.
  EXPECT_EQ((*store->list_notes())[0].speakers, 1);
  auto l1 = line(n, "system", 4, 5, "c");
  auto l2 = line(n, "system", 6, 7, "d");
  ASSERT_TRUE(store->connection().execute("UPDATE segments SET speaker = 1 WHERE id = ?1", l1));
  ASSERT_TRUE(store->connection().execute("UPDATE segments SET speaker = 2 WHERE id = ?1", l2));
  // The microphone, speaker 1 and speaker 2.
  EXPECT_EQ((*store->list_notes())[0].speakers, 3);
  line(n, "system", 8, 9, "e");
  // A system line without a speaker adds one unknown speaker to the three already counted.
  EXPECT_EQ((*store->list_notes())[0].speakers, 4);
}

// The kept-current counts against a count over the lines themselves, through every way lines
// change: added, given speakers, merged, moved between meetings, edited, deleted one by one and
// with their meeting.
TEST_F(NotesStoreTest, SpeakerCountsStayEqualToACountOverTheLines) {
  // Recounts from the lines for every meeting in the list, so a change that moves a line is
  // checked on both the meeting it left and the one it joined.
  auto check = [&](const char* when) {
    auto listed = store->list_notes();
    ASSERT_TRUE(listed);
    for (const auto& n : *listed)
      EXPECT_EQ(n.speakers,
                value<std::int64_t>("SELECT COUNT(DISTINCT CASE WHEN stream = 'mic' THEN 0 ELSE "
                                    "COALESCE(speaker, -1) END) FROM segments WHERE note_id = ?1",
                                    n.id))
          << when << ", meeting " << n.id;
  };
  auto a = note("a", MAR5);
  auto b = note("b", MAR5 + 1);
  std::vector<std::int64_t> lines;
  // Odd numbers go to meeting a, even ones to b, and every third line is from the microphone. Both
  // meetings get four system lines and two microphone lines.
  for (int i = 0; i < 12; ++i)
    lines.push_back(line(i % 2 ? a : b, i % 3 ? "system" : "mic", i, i + 1, "text"));
  check("added");
  // Runs through the speakers 0 to 3. On a system line, 0 equals the number the query uses for the
  // microphone, so the kept counts must treat the two as the same speaker too.
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_TRUE(store->connection().execute("UPDATE segments SET speaker = ?2 WHERE id = ?1",
                                            lines[i], static_cast<std::int64_t>(i % 4)));
  check("speakers given");
  // One statement over many lines in both meetings. Lines of speaker 2 join those of speaker 1, so
  // the count must fall only where both were not already one.
  sql("UPDATE segments SET speaker = 1 WHERE speaker = 2");
  check("speakers merged");
  // Takes a microphone line out of b and gives it to a, so one change has to lower a tally in one
  // meeting and raise it in the other.
  sql(fmt::format("UPDATE segments SET note_id = {} WHERE id = {}", a, lines[0]));
  // Changes the stream as well as the speaker: the line stops counting under its number and starts
  // counting as the microphone.
  sql(fmt::format("UPDATE segments SET stream = 'mic', speaker = NULL WHERE id = {}", lines[1]));
  // Changes the text alone, which must leave the counts as they are.
  ASSERT_TRUE(store->set_clean_text(lines[2], "edited"));
  check("moved and edited");
  sql(fmt::format("DELETE FROM segments WHERE id IN ({}, {}, {})", lines[3], lines[4], lines[5]));
  check("lines deleted");
  ASSERT_TRUE(store->delete_note(b, false));
  check("meeting deleted");
  // No tallies may stay behind for a meeting that is gone.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM note_speakers WHERE note_id = {}", b)), 0);
  // note_speakers holds the number of lines for each speaker of a meeting. A row has to go when
  // its last line does, or it would still count as a speaker.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_speakers WHERE lines <= 0"), 0);
}

// Every line up to the batch mark is in the search index with its shown text, whatever happens
// to lines after they were added; later lines wait for the next batch.
TEST_F(NotesStoreTest, LinesJoinTheSearchIndexInBatchesAndStayInStep) {
  auto n = note();
  // Returns the ids of the matching lines in order, so the tests can tell which lines are indexed
  // and not just how many. The index's rowid is the line's id.
  auto indexed = [&](const char* phrase) {
    auto ids = store->connection().query_column<std::int64_t>(
        "SELECT rowid FROM line_search WHERE line_search MATCH ?1 ORDER BY rowid", phrase);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<std::int64_t>{};
  };
  auto range = [](std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
  };
  const auto batch = NotesStore::LINE_INDEX_BATCH;
  // Two lines more than a batch. The database is new, so the ids run from 1 and equal the loop
  // counter, which the checks below depend on.
  for (std::int64_t i = 1; i <= batch + 2; ++i) EXPECT_EQ(line(n, "mic", i, i + 1, "line"), i);
  // The first batch joined the index when it was full. The last two lines are stored but can't be
  // found yet.
  EXPECT_EQ(indexed("\"line\""), range(1, batch));
  ASSERT_TRUE(store->set_clean_text(5, "edited"));
  ASSERT_TRUE(store->set_clean_text(batch + 1, "edited too"));
  EXPECT_EQ(indexed("\"edited\""), std::vector<std::int64_t>{5});
  EXPECT_EQ(indexed("\"line\"").size(), static_cast<std::size_t>(batch - 1));
  // Deleting the newest lines frees their ids; a line taking one below the mark is indexed at
  // once.
  sql(fmt::format("DELETE FROM segments WHERE id >= {}", batch));
  // SQLite gives a plain integer key the highest id in use plus one. With the lines from "batch"
  // upwards deleted, that is "batch" again, a number the mark has already passed. Waiting for the
  // next batch would leave this line out for good.
  EXPECT_EQ(line(n, "mic", 0, 1, "reused id"), batch);
  EXPECT_EQ(indexed("\"reused\""), std::vector<std::int64_t>{batch});
  EXPECT_EQ(indexed("\"line\"").size(), static_cast<std::size_t>(batch - 2));
  ASSERT_TRUE(store->delete_note(n, false));
  EXPECT_TRUE(indexed("\"lin\"").empty());
  EXPECT_TRUE(indexed("\"reused\"").empty());
}

TEST_F(NotesStoreTest, LinesComeInStartThenIdOrderWithNamesAndLabels) {
  auto n = note();
  // Added first but starting last, so its id and its start disagree. The order expected below is
  // first, same start, late: by start, then by id where two lines start together.
  auto late = line(n, "system", 500, 600, "late");
  auto first = line(n, "mic", 100, 200, "first");
  auto same = line(n, "system", 100, 150, "same start");
  // Speaker 3 gets a confirmed name and speaker 2 just a suggested one, to tell the two apart in
  // who().
  sql(
      fmt::format("UPDATE segments SET speaker = 2 WHERE id = {};"
                  "UPDATE segments SET speaker = 3 WHERE id = {};"
                  "INSERT INTO speakers (note_id, idx, name) VALUES ({}, 3, 'Anna');"
                  "INSERT INTO speaker_suggestions (note_id, idx, name) VALUES ({}, 2, 'Ben');",
                  late, same, n, n));
  ASSERT_TRUE(store->set_clean_text(first, "First."));
  auto got = store->get_note(n);
  ASSERT_TRUE(got && *got);
  const auto& lines = (*got)->segments;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].id, first);
  EXPECT_EQ(lines[0].text, "First.");
  EXPECT_EQ(lines[1].id, same);
  EXPECT_EQ(lines[2].id, late);
  EXPECT_EQ(lines[0].who(), "You");
  EXPECT_EQ(lines[1].who(), "Anna");
  // The suggestion "Ben" is handed out in its own field, but the label stays "Speaker 2" until the
  // name is confirmed.
  EXPECT_EQ(lines[2].who(), "Speaker 2");
  EXPECT_EQ(lines[2].suggestion, "Ben");
  Line them;
  them.stream = "system";
  // A system line with neither a name nor a speaker number.
  EXPECT_EQ(them.who(), "Them");
  Line mic_named;
  mic_named.stream = "mic";
  mic_named.name = "Zed";
  // The microphone is "You" even when the line carries a name.
  EXPECT_EQ(mic_named.who(), "You");
  EXPECT_EQ(util::to_compact(lines[2].to_json()),
            fmt::format(R"({{"id":{},"stream":"system","start_ms":500,"end_ms":600,"text":"late",)"
                        R"("speaker":2,"name":null,"suggestion":"Ben"}})",
                        late));
}

TEST_F(NotesStoreTest, DamagedNotesColumnsReadAsEmptyLists) {
  auto n = note();
  // Each column is damaged in its own way: an object instead of a list, text that isn't JSON, a
  // number where text belongs, and a highlight lacking fields. decisions is intact and must still
  // be read, so one bad column doesn't cost the others.
  sql(fmt::format(
      "INSERT INTO note_outputs (note_id, summary, decisions, action_items, open_questions,"
      " highlights, generated_at, sections) VALUES ({}, '{{\"not\":\"a list\"}}', '[\"d\"]',"
      " 'garbage', '[1]', '[{{\"at_ms\":1}}]', 0, '[]')",
      n));
  auto list = store->list_notes();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE((*list)[0].summary.empty());
  EXPECT_TRUE((*list)[0].action_items.empty());
  auto got = store->get_note(n);
  ASSERT_TRUE(got && *got);
  const auto& out = *(*got)->notes;
  // The notes fall back to "other" when no type is stored, while the meeting's own type stays null
  // in the JSON, as the two checks below show.
  EXPECT_EQ(out.type, "other");
  EXPECT_EQ(out.decisions, std::vector<std::string>{"d"});
  EXPECT_TRUE(out.highlights.empty());
  EXPECT_TRUE(out.open_questions.empty());
  EXPECT_EQ((*got)->to_json()["type"], nullptr);
  EXPECT_EQ((*got)->to_json()["notes"]["type"], "other");
}

TEST_F(NotesStoreTest, ColumnOfUnexpectedTypeFailsTheRead) {
  auto n = note();
  // x'41' is a blob with the byte for "A". SQLite keeps it as a blob in a text column. Unlike
  // damaged JSON, which reads as empty, a value of the wrong storage type makes the whole read
  // fail.
  sql(fmt::format("UPDATE notes SET title = x'41' WHERE id = {}", n));
  EXPECT_FALSE(store->list_notes());
  EXPECT_FALSE(store->get_note(n));
}

TEST_F(NotesStoreTest, IdsUsesOnlyItsNamedQueries) {
  auto n = note();
  sql(
      fmt::format("INSERT INTO projects (id, name, created_at) VALUES (7, 'p', 0);"
                  "INSERT INTO note_projects VALUES ({}, 7);"
                  "INSERT INTO project_documents VALUES (7, 30), (7, 20);",
                  n));
  // Inserted as 30 and 20, returned as 20 and 30: the ids come in ascending order, not in the
  // order they were linked.
  EXPECT_EQ(*store->ids(IdQuery::DocumentsOfProject, 7), (std::vector<std::int64_t>{20, 30}));
  EXPECT_EQ(*store->ids(IdQuery::ProjectsOfNote, n), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(*store->ids(IdQuery::NotesOfProject, 7), (std::vector<std::int64_t>{n}));
}

// ---- Lifecycle ---------------------------------------------------------------------------------

TEST_F(NotesStoreTest, TitlesThoughtsAndDurations) {
  auto n = note("2025-03-05 Meeting");
  // A blank title is ignored without an error. It also must not mark the title as the user's,
  // since that mark stops saved notes from replacing it.
  ASSERT_TRUE(store->set_title(n, "   "));
  EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", n), "2025-03-05 Meeting");
  EXPECT_EQ(value<std::int64_t>("SELECT title_by_user FROM notes WHERE id = ?1", n), 0);
  // Surrounding spaces are removed before storing, and the title now counts as the user's.
  ASSERT_TRUE(store->set_title(n, "  Plan  "));
  EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", n), "Plan");
  EXPECT_EQ(value<std::int64_t>("SELECT title_by_user FROM notes WHERE id = ?1", n), 1);
  // Blank thoughts are stored as NULL rather than as spaces, the same as never having written any.
  ASSERT_TRUE(store->set_thoughts(n, "   "));
  EXPECT_EQ(value<std::optional<std::string>>("SELECT thoughts FROM notes WHERE id = ?1", n),
            std::nullopt);
  // 1999 ms become 1 second: the duration is cut to whole seconds, not rounded. Finishing also
  // sets the status to "ready".
  ASSERT_TRUE(store->finish_note(n, MAR5 + 1999, 1999));
  EXPECT_EQ(value<std::int64_t>("SELECT duration_s FROM notes WHERE id = ?1", n), 1);
  EXPECT_EQ(value<std::string>("SELECT status FROM notes WHERE id = ?1", n), "ready");
  // The number is added to what is stored, so 2 and then 3 make 5.
  ASSERT_TRUE(store->add_guard_dropped(n, 2));
  ASSERT_TRUE(store->add_guard_dropped(n, 3));
  EXPECT_EQ(*store->guard_dropped(n), 5);
  // Reading the number for a meeting that doesn't exist is an error, in contrast to changing its
  // status just below.
  EXPECT_TRUE(store->guard_dropped(999).error().no_rows());
  // Operations on a missing id change nothing and report nothing.
  EXPECT_TRUE(store->set_status(999, "ready"));
}

TEST_F(NotesStoreTest, PreparedMeetingsStartAndGoBack) {
  auto p = store->prepare_note("Plan", MAR5, MAR5 + DAY);
  ASSERT_TRUE(p);
  // Gives the meeting a type so that the next check can see start_prepared clear it.
  ASSERT_TRUE(store->set_type(*p, "memo"));
  EXPECT_TRUE(*store->start_prepared(*p, MAR5 + 5));
  EXPECT_EQ(value<std::optional<std::string>>("SELECT type FROM notes WHERE id = ?1", *p),
            std::nullopt);
  EXPECT_EQ(value<std::string>("SELECT status FROM notes WHERE id = ?1", *p), "recording");
  // The second start answers false rather than failing. Since a started meeting is no longer
  // prepared, a repeated request can't restart the recording.
  EXPECT_FALSE(*store->start_prepared(*p, MAR5 + 6));  // not prepared any more

  // Back to prepared: only a finished, non-memo meeting without lines.
  EXPECT_FALSE(*store->back_to_prepared(*p));  // still recording
  ASSERT_TRUE(store->finish_note(*p, MAR5 + 10, 10));
  // Traces a recording can leave even without any line. They have to go when the meeting returns
  // to being a plan.
  sql(
      fmt::format("INSERT INTO participants (note_id, name) VALUES ({0}, 'Anna');"
                  "INSERT INTO speaking_spans VALUES ({0}, 'Anna', 0, 5);",
                  *p));
  EXPECT_TRUE(*store->back_to_prepared(*p));
  EXPECT_EQ(value<std::string>("SELECT status FROM notes WHERE id = ?1", *p), "prepared");
  // Both numbers are at least 0, or -1 for a failed query that has already been reported, so one
  // sum covers the two tables.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM participants") + count("SELECT COUNT(*) FROM speaking_spans"), 0);
  auto memo = note();
  ASSERT_TRUE(store->set_type(memo, "memo"));
  // Ready and without lines, so the memo type is the one thing that can keep it from going back.
  ASSERT_TRUE(store->set_status(memo, "ready"));
  EXPECT_FALSE(*store->back_to_prepared(memo));
  auto with_lines = note();
  ASSERT_TRUE(store->set_status(with_lines, "ready"));
  // Here the single line is what keeps the meeting as it is, since going back would turn recorded
  // speech into a plan.
  line(with_lines, "mic", 0, 1, "x");
  EXPECT_FALSE(*store->back_to_prepared(with_lines));
}

TEST_F(NotesStoreTest, QueuedNotesOldestFirstWithoutConverting) {
  // The ids run opposite to the start times, so the expected order can come from the start times
  // alone.
  auto a = note("a", MAR5 + 2);
  auto b = note("b", MAR5 + 1);
  auto c = note("c", MAR5);
  for (auto id : {a, b, c}) ASSERT_TRUE(store->set_status(id, "queued"));
  // The oldest of the three, and still queued by status. It would come first if the block were
  // overlooked.
  ASSERT_TRUE(store->set_cleanup_blocked(c, "converting"));
  EXPECT_EQ(*store->queued_notes(), (std::vector<std::int64_t>{b, a}));
}

TEST_F(NotesStoreTest, RepairAfterACrash) {
  // Left recording with lines: finished where its last line ends.
  auto with_lines = note("lines", MAR5);
  line(with_lines, "mic", 0, 60'000, "a");
  // The last line ends at 125'000 ms, which gives an end at MAR5 + 125'000 and a duration of 125
  // seconds.
  line(with_lines, "system", 100'000, 125'000, "b");
  // Left recording without lines: kept as prepared when the user titled it or typed notes.
  auto titled = note("t", MAR5);
  ASSERT_TRUE(store->set_title(titled, "Mine"));
  auto typed = note("typed", MAR5);
  ASSERT_TRUE(store->set_thoughts(typed, "idea"));
  auto empty = note("empty", MAR5);
  // A line break and a tab, written by SQL because set_thoughts turns blank text into NULL.
  // Recovery has to see that this is no content and delete the meeting.
  sql(fmt::format("UPDATE notes SET thoughts = char(10) || char(9) WHERE id = {}", empty));
  auto kept_for_recording = note("live", MAR5);
  // Left processing, or converting.
  auto processing = note("p", MAR5);
  ASSERT_TRUE(store->set_status(processing, "processing"));
  auto converting = note("c", MAR5);
  // Queued and blocked by a conversion that no longer runs. Left like this, it would be skipped by
  // queued_notes.
  ASSERT_TRUE(store->set_status(converting, "queued"));
  ASSERT_TRUE(store->set_cleanup_blocked(converting, "converting"));

  auto released = store->release_processing();
  ASSERT_TRUE(released);
  // Lists the one that was processing. The converting meeting is repaired as well, to "ready" with
  // local cleanup and no block, but isn't reported.
  EXPECT_EQ(*released, std::vector<std::int64_t>{processing});
  EXPECT_EQ(value<std::string>("SELECT status FROM notes WHERE id = ?1", converting), "ready");
  EXPECT_EQ(value<std::string>("SELECT cleanup_mode FROM notes WHERE id = ?1", converting),
            "local_only");
  EXPECT_EQ(value<std::optional<std::string>>("SELECT cleanup_blocked FROM notes WHERE id = ?1",
                                              converting),
            std::nullopt);

  // The ids passed in are recordings still going on. Without that exception a live meeting would
  // be closed as if its program had died.
  auto closed = store->close_orphans({kept_for_recording});
  ASSERT_TRUE(closed) << closed.error().text();
  // Returns the meeting that was finished, but not those put back to prepared or deleted.
  EXPECT_EQ(*closed, std::vector<std::int64_t>{with_lines});
  EXPECT_EQ(value<std::int64_t>("SELECT ended_at FROM notes WHERE id = ?1", with_lines),
            MAR5 + 125'000);
  EXPECT_EQ(value<std::int64_t>("SELECT duration_s FROM notes WHERE id = ?1", with_lines), 125);
  EXPECT_EQ(value<std::string>("SELECT status FROM notes WHERE id = ?1", with_lines), "ready");
  EXPECT_EQ(value<std::string>("SELECT status FROM notes WHERE id = ?1", titled), "prepared");
  EXPECT_EQ(value<std::string>("SELECT status FROM notes WHERE id = ?1", typed), "prepared");
  // No lines, no title of the user's and no thoughts: nothing would be lost, so it is removed.
  EXPECT_FALSE(*store->get_note(empty));
  EXPECT_EQ(value<std::string>("SELECT status FROM notes WHERE id = ?1", kept_for_recording),
            "recording");
}

// A meeting left recording is closed at what was recorded: the later of its last line and its
// audio. One without lines keeps its audio (and the meeting) when there is sound in it, or when
// its audio can't be measured; with nothing recorded its audio goes with it. Each outcome is
// logged.
TEST_F(NotesStoreTest, RecoveryWeighsTheLinesAgainstTheAudio) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> last_end;  // the last line's end, when it has lines
    std::optional<std::int64_t> audio_ms;  // nothing: there is audio that can't be measured
    bool titled;
    std::optional<std::int64_t> duration_s;  // nothing: deleted
    const char* status;
    bool finished;  // its notes are to be written
    bool audio_removed;
    const char* logged;
  };
  // Audio and lines are compared in both directions: 23 s of lines with 47 s of audio closes at
  // 47, 60 s of lines with 10 s of audio at 60. A length of 0 means nothing was recorded, while no
  // length means it is unknown, and an unknown one is never taken as a reason to delete.
  const Case cases[] = {
      {"audio past the lines", 23'000, 47'000, false, 47, "ready", true, false,
       "closed at 47000 ms (lines to 23000 ms, audio 47000 ms)"},
      {"lines past the audio", 60'000, 10'000, false, 60, "ready", true, false,
       "closed at 60000 ms (lines to 60000 ms, audio 10000 ms)"},
      {"lines, no audio file", 5'000, 0, false, 5, "ready", true, false,
       "closed at 5000 ms (lines to 5000 ms, audio 0 ms)"},
      {"audio, no lines", std::nullopt, 43'000, false, 43, "ready", true, false,
       "without lines, kept with its audio (43000 ms)"},
      {"nothing recorded", std::nullopt, 0, false, std::nullopt, "", false, true,
       "with nothing recorded, deleted"},
      {"nothing recorded, titled", std::nullopt, 0, true, 0, "prepared", false, true,
       "with nothing recorded, back to prepared"},
      {"audio that can't be measured, no lines", std::nullopt, std::nullopt, false, 0, "ready",
       true, false, "without lines, kept: its audio can't be measured"},
      {"audio that can't be measured, titled", std::nullopt, std::nullopt, true, 0, "ready", true,
       false, "without lines, kept: its audio can't be measured"},
      {"lines, audio that can't be measured", 8'000, std::nullopt, false, 8, "ready", true, false,
       "closed at 8000 ms (lines to 8000 ms, its audio can't be measured)"},
  };
  // All cases share one store. Each leaves its meeting closed, prepared or deleted, so the next
  // call finds just its own still recording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = note(c.what, MAR5);
    if (c.titled) {
      ASSERT_TRUE(store->set_title(id, "Planning"));
    }
    if (c.last_end) line(id, "system", 1'000, *c.last_end, "last words");
    std::vector<std::int64_t> removed;
    OrphanAudio audio;
    // Answers with an empty optional when the audio can't be measured, which close_orphans has to
    // keep apart from 0, no sound at all.
    audio.length_ms = [&](std::int64_t note_id) -> std::optional<std::int64_t> {
      return note_id == id ? c.audio_ms : 0;
    };
    // Records the ids instead of deleting a file, so the test can see exactly which audio was
    // given up.
    audio.remove = [&](std::int64_t note_id) { removed.push_back(note_id); };
    // Made anew for each case, so a message from an earlier one can't satisfy the checks.
    util::LogCapture logs;
    auto closed = store->close_orphans({}, audio);
    ASSERT_TRUE(closed) << closed.error().text();
    // The returned ids are those whose notes are still to be written. Meetings deleted or put back
    // to prepared don't belong to them.
    EXPECT_EQ(*closed, c.finished ? std::vector<std::int64_t>{id} : std::vector<std::int64_t>{});
    auto got = store->get_note(id);
    ASSERT_TRUE(got);
    if (!c.duration_s) {
      EXPECT_FALSE(*got);
    } else {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->summary.status, c.status);
      EXPECT_EQ((*got)->summary.duration_s, *c.duration_s);
      if (std::string_view(c.status) == "ready") {
        // Audio that can't be measured leaves the end unknown, to be measured later.
        EXPECT_EQ(
            value<std::optional<std::int64_t>>("SELECT ended_at FROM notes WHERE id = ?1", id),
            c.audio_ms ? std::optional<std::int64_t>(MAR5 + *c.duration_s * 1000) : std::nullopt);
        // The meeting says itself that its length is provisional, exactly when the audio had no
        // answer. Its duration meanwhile is what the lines give, 8 s in the last case.
        EXPECT_EQ((*got)->summary.length_pending, !c.audio_ms);
      }
    }
    EXPECT_EQ(removed,
              c.audio_removed ? std::vector<std::int64_t>{id} : std::vector<std::int64_t>{});
    EXPECT_TRUE(logs.contains(fmt::format("notes: recovery: note {} left recording", id)));
    EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
  }
}

// Only meetings closed without a known end are measured again, each at the latest of its length
// so far, its lines' end and its audio; prepared and recording meetings (no end either) are not
// touched, and one whose audio still can't be measured stays as it is.
TEST_F(NotesStoreTest, MeasurePendingTakesTheLatestOfWhatIsKnown) {
  struct Case {
    const char* what;
    const char* status;
    std::int64_t duration_ms;  // what its closing knew
    std::optional<std::int64_t> last_end;
    std::optional<std::int64_t> audio_ms;
    std::optional<std::int64_t> measured_s;  // nothing: left as it was
  };
  // The last two have no end either, but their status keeps them out although their audio has a
  // length. The unreadable one keeps the 4 s it had and stays pending.
  const Case cases[] = {
      {"audio alone", "ready", 0, std::nullopt, 42'500, 42},
      {"lines past the audio", "queued", 9'000, 9'000, 3'000, 9},
      {"audio past the lines", "failed", 4'000, 4'000, 61'000, 61},
      {"still unreadable", "ready", 4'000, 4'000, std::nullopt, std::nullopt},
      {"prepared", "prepared", 0, std::nullopt, 5'000, std::nullopt},
      {"recording", "recording", 0, std::nullopt, 5'000, std::nullopt},
  };
  // Ordered by id, so walking through it gives the ids ascending, the order in which the result is
  // expected.
  std::map<std::int64_t, const Case*> by_id;
  for (const auto& c : cases) {
    const auto id = note(c.what, MAR5);
    if (c.last_end) line(id, "mic", 0, *c.last_end, "words");
    if (std::string_view(c.status) != "recording") {
      // Finished without an end, which is what marks a meeting as still to be measured. The status
      // is set afterwards because finish_note makes it "ready".
      ASSERT_TRUE(store->finish_note(id, std::nullopt, c.duration_ms));
      ASSERT_TRUE(store->set_status(id, c.status));
    }
    by_id[id] = &c;
  }
  OrphanAudio audio;
  audio.length_ms = [&](std::int64_t id) { return by_id.at(id)->audio_ms; };
  auto measured = store->measure_pending(audio);
  ASSERT_TRUE(measured) << measured.error().text();
  std::vector<std::int64_t> want;
  for (const auto& [id, c] : by_id) {
    SCOPED_TRACE(c->what);
    if (c->measured_s) want.push_back(id);
    auto got = store->get_note(id);
    ASSERT_TRUE(got && *got);
    // In whole seconds, so 42'500 ms are 42. A meeting that wasn't measured keeps the duration it
    // was closed with.
    EXPECT_EQ((*got)->summary.duration_s, c->measured_s.value_or(c->duration_ms / 1000));
    // The end keeps the milliseconds that the duration loses: for the first case MAR5 + 42'500. It
    // is the latest of the known length, the lines' end and the audio.
    EXPECT_EQ(value<std::optional<std::int64_t>>("SELECT ended_at FROM notes WHERE id = ?1", id),
              c->measured_s ? std::optional<std::int64_t>(
                                  MAR5 + std::max({c->duration_ms, c->last_end.value_or(0),
                                                   c->audio_ms.value_or(0)}))
                            : std::nullopt);
    EXPECT_EQ((*got)->summary.status, c->status);
  }
  EXPECT_EQ(*measured, want);
}

// A new meeting never takes the id of one deleted before it, so nothing the deleted one left
// behind (an audio file named for its id) is taken for the new one's.
TEST_F(NotesStoreTest, NoteIdsAreNeverReused) {
  auto first = note("first");
  auto last = note("last");
  // Deletes the highest id. That is the case in which a plain SQLite integer key would be handed
  // out again.
  ASSERT_TRUE(store->delete_note(last, true));
  auto next = note("next");
  EXPECT_GT(next, last);
  // Emptying the table must not restart the numbering either, so the planned meeting below still
  // gets a higher id.
  ASSERT_TRUE(store->delete_all());
  auto planned = store->prepare_note("planned", MAR5, std::nullopt);
  ASSERT_TRUE(planned);
  EXPECT_GT(*planned, next);
  EXPECT_GT(next, first);
}

// ---- Deleting ----------------------------------------------------------------------------------

TEST_F(NotesStoreTest, DeleteCascadesAndUnlinksToDos) {
  // Runs once for each choice about the open to-dos, keep or delete. Both passes use one store, so
  // every check is limited to its own meeting.
  for (bool keep : {false, true}) {
    auto n = note();
    auto other = note("other");
    line(n, "mic", 0, 1, "x");
    ASSERT_TRUE(store->add_bookmark(n, 5, std::nullopt));
    ASSERT_TRUE(store->add_answer(n, {1, "You", "q", "a", {}, "screen"}));
    // The same answer on another meeting, which has to be there afterwards: the deletion goes by
    // meeting, not by content.
    ASSERT_TRUE(store->add_answer(other, {1, "You", "q", "a", {}, "screen"}));
    // "{0}01" writes the meeting's number before the to-do's, so meeting 3 gets to-dos 301 to 303.
    // That makes n * 100 + 1 a to-do and id / 100 its meeting, which still works after the
    // deletion has cleared note_id.
    sql(fmt::format(
        "INSERT INTO speakers VALUES ({0}, 1, 'A'); INSERT INTO participants (note_id, name) "
        "VALUES ({0}, 'A'); INSERT INTO speaking_spans VALUES ({0}, 'A', 0, 1);"
        "INSERT INTO speaker_suggestions VALUES ({0}, 1, 'B');"
        "INSERT INTO note_outputs (note_id, summary, decisions, action_items, open_questions,"
        " highlights, generated_at) VALUES ({0}, '[]', '[]', '[]', '[]', '[]', 0);"
        "INSERT INTO projects (name, created_at) VALUES ('p{0}', 0);"
        "INSERT INTO note_projects VALUES ({0}, last_insert_rowid());"
        "INSERT INTO todos (id, note_id, text, status, created_at) VALUES"
        " ({0}01, {0}, 'open1', 'open', 0), ({0}02, {0}, 'open2', 'open', 0),"
        " ({0}03, {0}, 'done', 'done', 0);"
        "INSERT INTO todo_suggestions (todo_id, kind, reason, source_note_id, created_at)"
        " VALUES ({0}01, 'done', 'r', {0}, 0);"
        "INSERT INTO note_shares VALUES ({0}, 'share-{0}', 'https://x/{0}');",
        n));
    ASSERT_TRUE(store->delete_note(n, keep));
    for (const char* table :
         {"segments", "bookmarks", "note_outputs", "speakers", "participants", "speaking_spans",
          "speaker_suggestions", "answers", "note_projects", "note_shares"}) {
      EXPECT_EQ(
          value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {} WHERE note_id = ?1", table), n),
          0)
          << table;
    }
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM answers WHERE note_id = ?1", other), 1);
    // The to-dos lose their link but stay as rows in both passes, the deleted ones included.
    EXPECT_EQ(value<std::int64_t>(
                  "SELECT COUNT(*) FROM todos WHERE note_id IS NULL AND id / 100 = ?1", n),
              3);
    // The suggestion belongs to the to-do, not to the meeting it was heard in, so it stays and
    // just loses its source.
    EXPECT_EQ(
        value<std::int64_t>(
            "SELECT COUNT(*) FROM todo_suggestions WHERE source_note_id IS NULL AND todo_id = ?1",
            n * 100 + 1),
        1);
    // A shared meeting still exists online after it is deleted here, so its share id has to be
    // kept for the revocation.
    EXPECT_EQ(value<std::int64_t>(
                  "SELECT COUNT(*) FROM share_revokes WHERE share_id = 'share-' || ?1", n),
              1);
    auto status = [&](std::int64_t id) {
      return value<std::string>("SELECT status FROM todos WHERE id = ?1", id);
    };
    // Deleting marks the to-do with a status. The one already done is left alone either way, as
    // the check below shows.
    EXPECT_EQ(status(n * 100 + 1), keep ? "open" : "deleted");
    EXPECT_EQ(status(n * 100 + 2), keep ? "open" : "deleted");
    EXPECT_EQ(status(n * 100 + 3), "done");
    // One event for each open to-do that was marked deleted, 2 in all. Keeping them changes no
    // status and records nothing.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM todo_events WHERE todo_id / 100 = ?1", n),
              keep ? 0 : 2);
    if (!keep) {
      EXPECT_EQ(
          value<std::string>("SELECT detail FROM todo_events WHERE todo_id = ?1", n * 100 + 1),
          fmt::format(R"({{"note_id":{}}})", n));
    }
    // Deleting again queues nothing twice and is no error.
    ASSERT_TRUE(store->delete_note(n, keep));
    EXPECT_EQ(value<std::int64_t>(
                  "SELECT COUNT(*) FROM share_revokes WHERE share_id = 'share-' || ?1", n),
              1);
  }
}

TEST(NotesDeleteAll, EmptiesEverythingButRevocationsAndCompacts) {
  test::TempDir dir;
  // On disk because an in-memory database has no write-ahead log, and the journal mode is checked
  // below.
  auto s = NotesStore::open(dir / "notes.db");
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) {
    auto n = s->create_note("m", i);
    ASSERT_TRUE(n);
    ASSERT_TRUE(s->add_segment(*n, {"mic", std::string(2000, 'x'), 0, 1, 1.0f}));
    // Three shared meetings give the three revocations expected at the end.
    ASSERT_TRUE(s->connection().execute("INSERT INTO note_shares VALUES (?1, ?2, 'u')", *n,
                                        fmt::format("s{}", i)));
  }
  ASSERT_TRUE(
      s->connection().execute_batch("INSERT INTO todos (text, created_at) VALUES ('t', 0);"
                                    "INSERT INTO projects (name, created_at) VALUES ('p', 0);"));
  ASSERT_TRUE(s->delete_all());
  EXPECT_TRUE(s->list_notes()->empty());
  auto& c = s->connection();
  for (const char* table : {"notes", "segments", "todos", "projects", "note_shares"})
    EXPECT_EQ(*c.query_value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table)), 0);
  // The one thing that outlives delete_all: without the share ids the shared copies could no
  // longer be withdrawn.
  EXPECT_EQ(*c.query_value<std::int64_t>("SELECT COUNT(*) FROM share_revokes"), 3);
  // Compacting must not leave the file in another journal mode, since other connections may work
  // with it at the same time.
  EXPECT_EQ(*c.query_value<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*user_version(c), NOTES_SCHEMA_VERSION);
  // Still writable after the compaction.
  EXPECT_TRUE(s->create_note("after", 1));
}

// ---- Lines -------------------------------------------------------------------------------------

TEST_F(NotesStoreTest, LineEditsKeepRawTextAndCountWords) {
  auto n = note();
  // Odd spacing on purpose. The words are counted between runs of blanks and tabs: 2 here and 3 in
  // the next line, 5 in all.
  auto a = line(n, "mic", 0, 1, "  two\twords ");
  line(n, "system", 2, 3, "three   more words");
  ASSERT_TRUE(store->set_clean_text(a, "something else entirely here"));
  auto edit = store->edit_line(a, "one");
  ASSERT_TRUE(edit) << edit.error().text();
  // The text that was shown before the edit, here the cleaned one rather than what was heard.
  EXPECT_EQ(edit->previous_text, "something else entirely here");
  EXPECT_EQ(edit->engine, std::nullopt);
  // Still 5, though the shown text had four words in this line and now has one. The total comes
  // from the raw text, so edits don't change it.
  EXPECT_EQ(edit->word_total, 5u);
  ASSERT_TRUE(store->set_engine(n, "parakeet"));
  // An empty text is a valid edit. It must be shown as empty and not fall back to the raw text,
  // which the last check on this line confirms.
  auto second = store->edit_line(a, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->previous_text, "one");
  EXPECT_EQ(second->engine, "parakeet");
  EXPECT_EQ(second->word_total, 5u);
  // Counts the two calls to edit_line. The cleaned text set before them isn't an edit by the user.
  EXPECT_EQ(value<std::int64_t>("SELECT line_edits FROM notes WHERE id = ?1", n), 2);
  EXPECT_EQ(value<std::string>("SELECT raw_text FROM segments WHERE id = ?1", a), "  two\twords ");
  EXPECT_EQ((*store->get_note(n))->segments[0].text, "");

  auto missing = store->edit_line(9999, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Query returned no rows");
  // The failed edit must not have raised the meeting's count.
  EXPECT_EQ(value<std::int64_t>("SELECT line_edits FROM notes WHERE id = ?1", n), 2);
}

TEST_F(NotesStoreTest, UncleanedLines) {
  auto n = note();
  EXPECT_TRUE(store->uncleaned_ids(n)->empty());
  auto a = line(n, "mic", 0, 1, "a");
  auto b = line(n, "mic", 1, 2, "b");
  // A line the user has edited has its shown text already, so it no longer waits for cleaning,
  // which would overwrite the edit.
  ASSERT_TRUE(store->edit_line(a, "A"));
  EXPECT_EQ(*store->uncleaned_ids(n), std::vector<std::int64_t>{b});
  EXPECT_TRUE(store->set_clean_text(12345, "nothing"));
}

// ---- Bookmarks and answers ---------------------------------------------------------------------

TEST_F(NotesStoreTest, BookmarksInTimeThenInsertOrder) {
  auto n = note();
  auto other = note();
  // Added out of order, with two at the same moment. Those two must keep the order they were added
  // in, and the one of the other meeting must not appear.
  ASSERT_TRUE(store->add_bookmark(n, 10, "second"));
  ASSERT_TRUE(store->add_bookmark(n, 5, std::nullopt));
  ASSERT_TRUE(store->add_bookmark(n, 10, "third"));
  ASSERT_TRUE(store->add_bookmark(other, 1, "elsewhere"));
  EXPECT_EQ(*store->bookmarks(n),
            (std::vector<Bookmark>{{5, std::nullopt}, {10, "second"}, {10, "third"}}));
}

TEST_F(NotesStoreTest, AnswersKeepSourcesAndSurviveDamage) {
  auto n = note();
  auto other = note();
  StoredAnswer first{
      20, "You", "Screen: x", "a1", {{"doc.pdf", 3u}, {"meeting", std::nullopt}}, "screen"};
  // Asked at the same moment as the first answer but with another question, for the order among
  // equals and for the deletion below.
  StoredAnswer tie{20, "Anna", "q2", "a2", {}, "live"};
  StoredAnswer early{5, "You", "q0", "a0", {}, "live"};
  for (const auto& a : {first, tie, early}) ASSERT_TRUE(store->add_answer(n, a));
  ASSERT_TRUE(store->add_answer(other, first));
  // No sources are stored as an empty list rather than as NULL.
  EXPECT_EQ(
      value<std::string>("SELECT sources FROM answers WHERE question = 'q0' AND note_id = ?1", n),
      "[]");
  EXPECT_EQ(*store->answers(n), (std::vector<StoredAnswer>{early, first, tie}));
  // Unreadable sources cost the sources alone: the answer itself is still returned.
  sql("UPDATE answers SET sources = 'broken' WHERE question = 'q2'");
  auto damaged = store->answers(n);
  ASSERT_TRUE(damaged);
  EXPECT_TRUE((*damaged)[2].sources.empty());
  EXPECT_EQ((*damaged)[2].answer, "a2");
  EXPECT_EQ(util::to_compact(first.to_json()),
            R"({"asked_ms":20,"speaker":"You","question":"Screen: x","answer":"a1",)"
            R"("sources":[{"source":"doc.pdf","page":3},{"source":"meeting","page":null}],)"
            R"("mode":"screen"})");
  // Deleting matches meeting, time and question only.
  ASSERT_TRUE(store->add_answer(n, {20, "Other", "Screen: x", "different", {}, "x"}));
  // Speaker, answer and mode are left empty and don't matter. The call removes both answers with
  // this question at 20 ms, and leaves the early one and the tie, whose question differs.
  ASSERT_TRUE(store->delete_answer(n, {20, "", "Screen: x", "", {}, ""}));
  EXPECT_EQ(store->answers(n)->size(), 2u);
  EXPECT_EQ(store->answers(other)->size(), 1u);
}

TEST_F(NotesStoreTest, AnswerDocumentsAndForgetting) {
  auto n = note();
  auto broken = note();
  EXPECT_TRUE(store->answer_docs(n)->empty());
  EXPECT_TRUE(store->answer_docs(999)->empty());
  // The second 5 is dropped and the first keeps its place, so the list is stored as 5, 3 and isn't
  // sorted.
  ASSERT_TRUE(store->set_answer_docs(n, {5, 3, 5}));
  EXPECT_EQ(value<std::string>("SELECT answer_docs FROM notes WHERE id = ?1", n), "[5,3]");
  EXPECT_EQ(*store->answer_docs(n), (std::vector<std::int64_t>{5, 3}));
  // The damaged text contains a 5, the very id that is forgotten next. A search by text alone
  // would find it, yet the row has to stay as it is and must not make the call fail.
  sql(
      fmt::format("UPDATE notes SET answer_docs = 'not json 5' WHERE id = {};"
                  "INSERT INTO projects (id, name, created_at) VALUES (1, 'p', 0);"
                  "INSERT INTO project_documents VALUES (1, 5), (1, 6);",
                  broken));
  EXPECT_TRUE(store->answer_docs(broken)->empty());
  // Removes the document from the answers' lists of the meetings and from the projects as well, as
  // the project's remaining document 6 shows.
  ASSERT_TRUE(store->forget_document(5));
  EXPECT_EQ(*store->answer_docs(n), (std::vector<std::int64_t>{3}));
  ASSERT_TRUE(store->forget_document(3));
  // Removing the last id leaves an empty list, not NULL.
  EXPECT_EQ(value<std::string>("SELECT answer_docs FROM notes WHERE id = ?1", n), "[]");
  EXPECT_EQ(value<std::string>("SELECT answer_docs FROM notes WHERE id = ?1", broken),
            "not json 5");
  EXPECT_EQ(*store->ids(IdQuery::DocumentsOfProject, 1), std::vector<std::int64_t>{6});
  ASSERT_TRUE(store->set_answer_docs(n, {}));
  EXPECT_EQ(value<std::string>("SELECT answer_docs FROM notes WHERE id = ?1", n), "[]");
}

// ---- Written notes and the to-do sync ----------------------------------------------------------

NoteOutput output_with(std::vector<ActionItem> items) {
  // Notes with fixed title, type and summary, so tests that care about the to-dos give just the
  // items. The title differs from every meeting's, which shows whether saving replaced it.
  NoteOutput o;
  o.title = "Notes title";
  o.type = "meeting";
  o.summary = {"s"};
  o.action_items = std::move(items);
  return o;
}

struct TodoRow {
  std::int64_t id;
  std::string text, owner;
  std::optional<std::string> due_date, due_text;
  double position;
  std::string status;
  std::optional<std::int64_t> source_index;
};

// Adds a view of a meeting's to-dos to the fixture, since the sync is judged by the rows it leaves
// rather than by what it returns.
class TodoSyncTest : public NotesStoreTest {
 protected:
  // Ordered by id, that is by creation and not by position, so an index into the result means the
  // same to-do before and after a sync unless one was removed.
  std::vector<TodoRow> todos(std::int64_t n) {
    auto stmt = store->connection().prepare(
        "SELECT id, text, owner, due_date, due_text, position, status, source_index FROM todos "
        "WHERE note_id = ?1 ORDER BY id");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, n));
    std::vector<TodoRow> out;
    while (*stmt->step())
      out.push_back({*stmt->int64(0), *stmt->text(1), *stmt->text(2), *stmt->opt_text(3),
                     *stmt->opt_text(4), *stmt->real(5), *stmt->text(6), *stmt->opt_int64(7)});
    return out;
  }
};

TEST_F(TodoSyncTest, SaveNotesKeepsUserTitleAndMemoType) {
  auto titled = note();
  ASSERT_TRUE(store->set_title(titled, "Mine"));
  auto memo = note();
  ASSERT_TRUE(store->set_type(memo, "memo"));
  // Saving notes ends the conversion, so this block has to be gone afterwards.
  ASSERT_TRUE(store->set_cleanup_blocked(memo, "converting"));
  for (auto id : {titled, memo}) ASSERT_TRUE(store->save_notes(id, output_with({}), "m", NOW));
  EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", titled), "Mine");
  EXPECT_EQ(value<std::string>("SELECT type FROM notes WHERE id = ?1", titled), "meeting");
  // This title came from create_note and not from the user, so the notes may replace it. The memo
  // type stays although the notes say "meeting".
  EXPECT_EQ(value<std::string>("SELECT title FROM notes WHERE id = ?1", memo), "Notes title");
  EXPECT_EQ(value<std::string>("SELECT type FROM notes WHERE id = ?1", memo), "memo");
  EXPECT_EQ(value<std::string>("SELECT status FROM notes WHERE id = ?1", memo), "ready");
  EXPECT_EQ(
      value<std::optional<std::string>>("SELECT cleanup_blocked FROM notes WHERE id = ?1", memo),
      std::nullopt);
  auto second = output_with({});
  second.summary = {"second"};
  ASSERT_TRUE(store->save_notes(memo, second, "m", NOW));
  // Two meetings, two rows: the second save for the memo replaced its notes instead of adding to
  // them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_outputs"), 2);
  EXPECT_EQ((*store->get_note(memo))->notes->summary, std::vector<std::string>{"second"});
  // Unlike set_status, saving notes for a meeting that doesn't exist is an error, as the notes
  // would otherwise be lost without a word.
  auto missing = store->save_notes(999, second, "m", NOW);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Query returned no rows");
}

TEST_F(TodoSyncTest, FirstSyncCreatesToDosAtTheEndOfTheList) {
  // A to-do of no meeting at position 4.5. New ones are placed after the highest position in the
  // whole list, one apart: 5.5, 6.5 and 7.5.
  sql("INSERT INTO todos (text, position, created_at, origin) VALUES ('manual', 4.5, 0, 'manual')");
  auto n = note();
  ASSERT_TRUE(store->save_notes(n,
                                output_with({{"Send deck", "Anna", "Friday", 1000},
                                             {"Book room", "me", "whenever", std::nullopt},
                                             {"Call Ben", "me", std::nullopt, std::nullopt}}),
                                "m", NOW));
  auto rows = todos(n);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].position, 5.5);
  EXPECT_EQ(rows[1].position, 6.5);
  EXPECT_EQ(rows[2].position, 7.5);
  // Counted from the meeting's start on Wednesday, not from the clock in June.
  EXPECT_EQ(rows[0].due_date, "2025-03-07");
  EXPECT_EQ(rows[1].due_date, std::nullopt);
  // A due text that names no day is kept as it was said, without a date.
  EXPECT_EQ(rows[1].due_text, "whenever");
  EXPECT_EQ(rows[0].owner, "Anna");
  EXPECT_EQ(count("SELECT COUNT(*) FROM todo_events WHERE kind = 'created' AND actor = 'ai' AND "
                  "detail = '{\"note_id\":" +
                  std::to_string(n) + "}'"),
            3);
}

TEST_F(TodoSyncTest, ResyncKeepsIdsPositionsAndUserEdits) {
  auto n = note();
  ASSERT_TRUE(
      store->save_notes(n,
                        output_with({{"Send the deck to Anna", "me", std::nullopt, 5},
                                     {"Book the big room", "Ben", "friday", std::nullopt},
                                     {"Drop this one", "me", std::nullopt, std::nullopt},
                                     {"Edited and dropped", "me", std::nullopt, std::nullopt}}),
                        "m", NOW));
  auto before = todos(n);
  ASSERT_EQ(before.size(), 4u);
  // The user ticks off the second and edits the fourth.
  sql(fmt::format(
      "UPDATE todos SET status = 'done' WHERE id = {};"
      "UPDATE todos SET text = 'Mine now', owner = 'Cara', user_edited = 1 WHERE id = {};"
      "UPDATE todos SET user_edited = 1, text = 'Book a room', status = 'done' WHERE id = {};",
      before[0].id, before[3].id, before[1].id));
  // The first two items come back with changed punctuation and other details, the third and fourth
  // are absent, and one is new. Each stands for one outcome: refreshed, linked but not rewritten,
  // removed, unlinked, created.
  ASSERT_TRUE(store->update_notes(
      n, output_with({{"Send the deck to Anna!", "Dana", std::nullopt, std::nullopt},
                      {"Book the big room.", "Eve", "monday", 7},
                      {"Brand new item", "me", std::nullopt, std::nullopt}})));
  auto after = todos(n);
  ASSERT_EQ(after.size(), 4u);
  // Reworded item refreshed in place: same id, position and status; new text and owner.
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[0].text, "Send the deck to Anna!");
  EXPECT_EQ(after[0].owner, "Dana");
  // Ticking off a to-do doesn't count as editing its text, so the wording is refreshed while
  // "done" stays.
  EXPECT_EQ(after[0].status, "done");
  EXPECT_EQ(after[0].position, before[0].position);
  // The user's edit stays; only the link moves.
  EXPECT_EQ(after[1].id, before[1].id);
  EXPECT_EQ(after[1].text, "Book a room");
  EXPECT_EQ(after[1].owner, "Ben");
  // Still Friday: the "monday" of the new item must not replace the date on a to-do the user has
  // edited.
  EXPECT_EQ(after[1].due_date, "2025-03-07");
  // The moment in the recording belongs to the link and not to the user's wording, so it moves to
  // the new item's 7.
  EXPECT_EQ(value<std::int64_t>("SELECT at_ms FROM todos WHERE id = ?1", after[1].id), 7);
  // The untouched dropped item is gone with its events; the edited one is only unlinked.
  EXPECT_EQ(after[2].id, before[3].id);
  // No source item any more, but the row stays because the user has worked on it. Removing it
  // would throw away the user's text.
  EXPECT_EQ(after[2].source_index, std::nullopt);
  EXPECT_EQ(after[3].text, "Brand new item");
  EXPECT_EQ(
      value<std::int64_t>("SELECT COUNT(*) FROM todo_events WHERE todo_id = ?1", before[2].id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM todo_events"), 4);  // 4 created, 1 deleted, 1 new
}

TEST_F(TodoSyncTest, TiesAndDuplicates) {
  auto n = note();
  // Two to-dos that differ in capitals alone and so match the same item equally well. This forces
  // the sync to choose between equals.
  sql(
      fmt::format("INSERT INTO todos (id, note_id, text, created_at) VALUES"
                  " (1, {0}, 'Call Ben', 0), (2, {0}, 'call ben', 0);",
                  n));
  // Three equal items for two to-dos. Each to-do can be taken once, so the third item has to
  // create its own.
  ASSERT_TRUE(
      store->update_notes(n, output_with({{"Call Ben", "me", std::nullopt, std::nullopt},
                                          {"Call Ben", "me", std::nullopt, std::nullopt},
                                          {"Call Ben", "me", std::nullopt, std::nullopt}})));
  auto rows = todos(n);
  ASSERT_EQ(rows.size(), 3u);
  // The first item takes the later of two equal matches, the second the other, the third is new.
  EXPECT_EQ(rows[1].source_index, 0);
  EXPECT_EQ(rows[0].source_index, 1);
  EXPECT_EQ(rows[2].source_index, 2);
  // update_notes without a stored output writes no row but still syncs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_outputs"), 0);
}

TEST_F(TodoSyncTest, EmptyItemListRemovesUntouchedToDos) {
  auto n = note();
  ASSERT_TRUE(
      store->save_notes(n, output_with({{"a", "me", std::nullopt, std::nullopt}}), "m", NOW));
  // An empty list is a valid result of writing the notes again, not a sign that there is nothing
  // to sync. The to-do nobody has touched goes with its item.
  ASSERT_TRUE(store->save_notes(n, output_with({}), "m", NOW));
  EXPECT_TRUE(todos(n).empty());
}

}  // namespace
}  // namespace quill::store
