/*
 * Checks the knowledge store from the outside: its schema and migrations, the settling of
 * interrupted imports, the start-up opener, the document queries and the vector encoding. Tests
 * about an earlier run write that run's state into a file with raw SQL, close the connection at
 * the end of an inner block and then open the file again as the program does. Row tests start from
 * an in-memory store filled by with_rows, except the paging one, which uses a real file. Results
 * are mostly read back through SQL on the tables, so they don't depend on the queries under test.
 */
#include "knowledge/kb.h"

#include <gtest/gtest.h>

#include "knowledge/testing/fixtures.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::knowledge {
namespace {

using testing::count;
using testing::open_kb;

// Lists the tables and indexes the schema names itself. The first pattern hides SQLite's automatic
// indexes, such as the one behind a TEXT PRIMARY KEY; the second hides the tables FTS5 keeps
// behind chunks_fts, while chunks_fts itself stays because the pattern needs at least one more
// character. Sorting by name makes the result comparable with a fixed list.
std::vector<std::string> schema_names(store::Connection& conn) {
  return conn
      .query_column<std::string>(
          "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE "
          "'sqlite_%' AND name NOT LIKE 'chunks_fts_%' ORDER BY name")
      .value();
}

// Reads the version over a plain connection. Going through Kb::open would migrate the file first
// and so change the very number being looked at.
std::int64_t version_of(const std::filesystem::path& path) {
  auto conn = store::Connection::open(path.string()).value();
  return store::user_version(conn).value();
}

TEST(KbStore, NewFileHasTheWholeSchemaAtTheCurrentVersion) {
  test::TempDir dir;
  auto kb = Kb::open((dir / "knowledge.db").string());
  ASSERT_TRUE(kb) << kb.error().text();
  EXPECT_EQ(store::user_version(kb->connection()).value(), KB_SCHEMA_VERSION);
  EXPECT_EQ(
      schema_names(kb->connection()),
      (std::vector<std::string>{"chunks", "chunks_doc", "chunks_fts", "chunks_todo", "documents",
                                "documents_note", "meta", "questions", "questions_doc"}));
  // The sweep turned on FTS5's secure-delete for the passage index.
  EXPECT_EQ(
      kb->connection()
          .query_value<std::int64_t>("SELECT v FROM chunks_fts_config WHERE k = 'secure-delete'")
          .value(),
      1);
}

// A file as version 1 left it: meeting columns, no question table.
constexpr const char* SCHEMA_V1 = R"sql(
CREATE TABLE documents (id INTEGER PRIMARY KEY, name TEXT NOT NULL, status TEXT NOT NULL,
  error TEXT, added_at INTEGER NOT NULL, passages INTEGER NOT NULL DEFAULT 0, note_id INTEGER);
CREATE TABLE chunks (id INTEGER PRIMARY KEY, doc_id INTEGER NOT NULL, section TEXT, page INTEGER,
  vector BLOB, start_ms INTEGER);
CREATE INDEX chunks_doc ON chunks(doc_id);
CREATE INDEX chunks_todo ON chunks(id) WHERE vector IS NULL;
CREATE INDEX documents_note ON documents(note_id);
CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize = 'porter unicode61');
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO documents VALUES (1, 'plan.md', 'ready', NULL, 10, 2, NULL);
INSERT INTO chunks VALUES (1, 1, 'What is the plan for launch?', NULL, x'0000803f', NULL);
INSERT INTO chunks_fts (rowid, text) VALUES (1, 'We launch soon. Follow-up: "When do we ship?" later');
INSERT INTO chunks VALUES (2, 1, 'Budget', NULL, NULL, NULL);
INSERT INTO chunks_fts (rowid, text) VALUES (2, 'Numbers only');
INSERT INTO documents VALUES (2, 'Sync · 5 Mar', 'ready', NULL, 20, 1, 77);
INSERT INTO chunks VALUES (3, 2, 'Why do we meet at all?', NULL, NULL, 0);
INSERT INTO chunks_fts (rowid, text) VALUES (3, 'You: follow up: why?');
PRAGMA user_version = 1;
)sql";

// Passage 1 of plan.md gives two questions, its section title and the quoted sentence in its text;
// passage 2 holds none. Passage 3 has question marks too, but its document carries note_id 77, so
// as a meeting's passage it must give no rows.
TEST(KbStore, VersionOneFileGetsQuestionsForDocumentsOnly) {
  test::TempDir dir;
  const auto path = dir / "knowledge.db";
  {
    // The block closes this connection before the store opens the same file.
    auto conn = store::Connection::open(path.string()).value();
    ASSERT_TRUE(conn.execute_batch(SCHEMA_V1));
  }
  auto kb = open_kb(path);
  auto rows = kb->with([](Kb& k) {
    return k.connection()
        .query_column<std::string>(
            "SELECT chunk_id || '|' || doc_id || '|' || text || '|' || (vector IS NULL) FROM "
            "questions ORDER BY rowid")
        .value();
  });
  // The last field is "vector IS NULL": both questions still wait for an embedding, even though
  // passage 1 came with a vector of its own.
  EXPECT_EQ(rows, (std::vector<std::string>{"1|1|What is the plan for launch?|1",
                                            "1|1|When do we ship?|1"}));
  EXPECT_EQ(version_of(path), KB_SCHEMA_VERSION);
  // The passages and their text survive the rebuild of the index.
  EXPECT_EQ(count(kb, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'numbers'"), 1);
}

// The sweep belongs to the step from version 2 to 3, so the stored version is what remembers that
// it is still owed.
TEST(KbStore, FailedSweepIsLoggedAndRetriedAtTheNextOpen) {
  test::TempDir dir;
  const auto path = dir / "knowledge.db";
  // Creates the file at the current version; the result is a temporary, so the file is closed
  // again at the end of the statement.
  ASSERT_TRUE(Kb::open(path.string()));
  {
    auto conn = store::Connection::open(path.string()).value();
    // Puts only the number back to 2, which makes the next open run the last step again on an
    // otherwise complete schema.
    ASSERT_TRUE(conn.execute_batch("PRAGMA user_version = 2;"));
  }
  util::LogCapture logs;
  testing::fail_next_sweep();
  ASSERT_TRUE(Kb::open(path.string()));
  EXPECT_TRUE(logs.contains(
      "knowledge: secure-delete sweep failed, retries next launch: sweep failed on purpose"));
  // The open succeeded although the sweep failed, and the version stayed at 2. Had it moved to 3,
  // no later open would try again.
  EXPECT_EQ(version_of(path), 2);
  ASSERT_TRUE(Kb::open(path.string()));
  EXPECT_EQ(version_of(path), 3);
  // The capture also covers the second open, so a count of one shows that the retry logged no
  // further failure.
  EXPECT_EQ(logs.count("secure-delete sweep failed"), 1u);
}

TEST(KbStore, OpenSettlesInterruptedImportsOnly) {
  test::TempDir dir;
  const auto path = dir / "knowledge.db";
  {
    auto kb = Kb::open(path.string()).value();
    ASSERT_TRUE(kb.connection().execute_batch(
        "INSERT INTO documents (id, name, status, error, added_at) VALUES "
        "(1, 'a', 'indexing', NULL, 1), (2, 'b', 'ready', NULL, 1), "
        "(3, 'c', 'failed', 'no text found', 1), (4, 'd', 'archived', NULL, 1);"));
  }
  // The second round finds document 1 already failed with the INTERRUPTED text and must change
  // nothing. Document 3 keeps its own error in both rounds, since only rows still marked as
  // indexing are settled.
  for (int round = 0; round < 2; ++round) {
    auto kb = open_kb(path);
    auto rows = kb->with([](Kb& k) {
      return k.connection()
          .query_column<std::string>(
              "SELECT status || '|' || coalesce(error, '-') FROM documents ORDER BY id")
          .value();
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"failed|" + std::string(INTERRUPTED), "ready|-",
                                              "failed|no text found", "archived|-"}));
  }
}

TEST(KbStore, CommandDuringTheOpenerWaitsForTheFile) {
  test::TempDir dir;
  const auto path = dir / "knowledge.db";
  {
    auto kb = Kb::open(path.string()).value();
    ASSERT_TRUE(kb.connection().execute_batch(
        "INSERT INTO documents (name, status, added_at) VALUES ('from the file', 'ready', 5);"));
  }
  // The store handed to the opener is empty, so a document named "from the file" can only appear
  // once the file has been swapped in.
  auto shared = testing::memory_kb();
  auto opener = start_kb_opener(path, shared);
  ASSERT_TRUE(opener);
  // The opener holds the store once start_kb_opener returns, so this list waits for the file.
  auto docs = shared->with([](Kb& k) { return k.list(); });
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].name, "from the file");
  auto ended = opener->thread.join();
  // Two results are nested here: the outer one says that the thread ended with a value, the inner
  // one is the opener's answer, true when the store stayed in memory.
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);  // no failure: the file is in
}

TEST(KbStore, UnopenableFileLeavesTheStoreInMemory) {
  test::TempDir dir;
  auto shared = testing::memory_kb();
  util::LogCapture logs;
  // SQLite creates a database file that isn't there but not the folder around it, so this open has
  // to fail.
  auto opener = start_kb_opener(dir / "missing-folder" / "knowledge.db", shared);
  ASSERT_TRUE(opener);
  auto ended = opener->thread.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);  // the failure that kept it in memory
  EXPECT_TRUE(logs.contains("could not open"));
  // The in-memory store must still answer after the failed open, with an empty list and not an
  // error.
  EXPECT_TRUE(shared->with([](Kb& k) { return k.list(); })->empty());
}

// ---------------------------------------------------------------------------------------------
// Document rows

KbHandle with_rows() {
  // Documents 2 and 3 share a time of adding, 3 has a status text that no DocStatus writes, and 4
  // belongs to meeting 9. Each chunks_fts rowid equals the id of its passage in chunks. The
  // passages column is just a stored number here: document 1 says 3 but has a single row in
  // chunks.
  auto kb = testing::memory_kb();
  kb->with([](Kb& k) {
    EXPECT_TRUE(k.connection().execute_batch(
        "INSERT INTO documents (id, name, status, error, added_at, passages, note_id) VALUES "
        "(1, 'old.pdf', 'ready', NULL, 100, 3, NULL),"
        "(2, 'same-a.md', 'failed', 'no text found', 200, 0, NULL),"
        "(3, 'same-b.md', 'weird', NULL, 200, 1, NULL),"
        "(4, 'Sync · 5 Mar', 'ready', NULL, 300, 2, 9);"
        "INSERT INTO chunks (id, doc_id) VALUES (10, 4), (11, 4), (12, 1);"
        "INSERT INTO chunks_fts (rowid, text) VALUES (10, 'a'), (11, 'b'), (12, 'c');"));
  });
  return kb;
}

TEST(KbRows, ListIsNewestFirstWithoutMeetings) {
  auto kb = with_rows();
  auto docs = kb->with([](Kb& k) { return k.list(); }).value();
  util::Json out = util::Json::array();
  for (const auto& d : docs) out.push_back(d.to_json());
  // Equal times put the higher id first, so 3 comes before 2. The unknown text "weird" reads as
  // indexing, and an error that isn't set is written as null, not left out.
  EXPECT_EQ(
      util::to_compact(out),
      R"([{"id":3,"name":"same-b.md","status":"indexing","error":null,"addedAt":200,"passages":1},)"
      R"({"id":2,"name":"same-a.md","status":"failed","error":"no text found","addedAt":200,"passages":0},)"
      R"({"id":1,"name":"old.pdf","status":"ready","error":null,"addedAt":100,"passages":3}])");
}

// Pages of the documents from a real file: by time of adding and id, so equal times fall back to
// the id, a meeting's documents never show, and a document removed between pages drops only
// itself.
TEST(KbRows, PagesWalkTheListThroughEqualTimesAndRemovals) {
  test::TempDir dir;
  auto kb = open_kb(dir / "knowledge.db");
  // Collects the ids page by page from the given cursor until a page names no next one. The cursor
  // is a by-value parameter, so each walk advances its own copy. The bound of 50 pages ends the
  // loop even if the cursor stopped moving forward.
  auto walk = [&](std::size_t size, std::optional<DocumentsCursor> at = std::nullopt) {
    std::vector<std::int64_t> out;
    for (int n = 0; n < 50; ++n) {
      auto page = kb->with([&](Kb& k) { return k.list_page(size, at); });
      EXPECT_TRUE(page) << page.error().text();
      if (!page) break;
      EXPECT_LE(page->rows.size(), size);
      for (const auto& d : page->rows) out.push_back(d.id);
      if (!(at = page->next)) break;
    }
    return out;
  };
  EXPECT_TRUE(walk(5).empty());
  kb->with([](Kb& k) {
    EXPECT_TRUE(k.connection().execute_batch(
        "INSERT INTO documents (id, name, status, added_at, note_id) VALUES "
        "(1, 'a', 'ready', 100, NULL), (2, 'b', 'ready', 200, NULL), (3, 'c', 'ready', 100, NULL),"
        "(4, 'meeting', 'ready', 150, 9), (5, 'd', 'ready', 200, NULL), (6, 'e', 'ready', 50, "
        "NULL),"
        "(7, 'f', 'ready', 200, NULL);"));
  });
  // Time 200 holds 7, 5 and 2, time 100 holds 3 and 1, time 50 holds 6; within a time the higher
  // id leads. Document 4 at 150 belongs to a meeting and is skipped.
  const std::vector<std::int64_t> whole{7, 5, 2, 3, 1, 6};
  // Sizes 1 and 2 cut through the three documents of time 200, where a cursor by time alone would
  // lose or repeat rows. Size 6 fits the list exactly and 7 exceeds it.
  for (std::size_t size : {1u, 2u, 3u, 6u, 7u}) EXPECT_EQ(walk(size), whole) << size;
  // A full page that is also the last must not announce another one, so a full page alone is no
  // sign that more rows follow.
  auto exact = kb->with([](Kb& k) { return k.list_page(6, std::nullopt); });
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->next);

  // This page holds 7 and 5, which leaves the cursor at time 200 and id 5.
  auto first = kb->with([](Kb& k) { return k.list_page(2, std::nullopt); });
  ASSERT_TRUE(first && first->next);
  kb->with([](Kb& k) {
    // Removes the row the cursor was taken from and the one right after it. The added document 8
    // has the cursor's time but a higher id, so it sorts before the cursor and must not turn up in
    // the rest of the walk.
    EXPECT_TRUE(k.connection().execute_batch(
        "DELETE FROM documents WHERE id IN (5, 2);"
        "INSERT INTO documents (id, name, status, added_at) VALUES (8, 'tied', 'ready', 200);"));
  });
  EXPECT_EQ(walk(2, first->next), (std::vector<std::int64_t>{3, 1, 6}));
}

TEST(KbRows, HasDocumentMoveStatusAndForgetMeeting) {
  auto kb = with_rows();
  kb->with([](Kb& k) {
    EXPECT_TRUE(k.has_document(1).value());
    EXPECT_FALSE(k.has_document(4).value());  // a meeting's document
    EXPECT_FALSE(k.has_document(99).value());

    // Nothing moves, because the document isn't in the status named as the start, yet the call
    // reports success. A caller can't tell from the result whether a row changed.
    EXPECT_TRUE(k.move_status(2, DocStatus::Ready, DocStatus::Archived));  // "failed" stays
    EXPECT_TRUE(k.move_status(1, DocStatus::Ready, DocStatus::Archived));
    auto statuses =
        k.connection().query_column<std::string>("SELECT status FROM documents ORDER BY id");
    EXPECT_EQ(statuses.value(), (std::vector<std::string>{"archived", "failed", "weird", "ready"}));

    EXPECT_TRUE(k.forget_meeting(1234));  // never indexed
    EXPECT_TRUE(k.forget_meeting(9));
  });
  EXPECT_EQ(count(kb, "SELECT count(*) FROM documents WHERE note_id IS NOT NULL"), 0);
  // Passages 10 and 11 went with the meeting's document; only passage 12 of old.pdf is left, in
  // both tables.
  EXPECT_EQ(count(kb, "SELECT count(*) FROM chunks"), 1);
  EXPECT_EQ(count(kb, "SELECT count(*) FROM chunks_fts"), 1);
}

TEST(KbRows, InUse) {
  std::vector<Document> docs;
  // Builds the list newest first, as in_use is handed it: d1 to d7 are ready, d8 and d9 archived.
  for (int i = 1; i <= 9; ++i)
    docs.push_back(Document{i, "d" + std::to_string(i),
                            i >= 8 ? DocStatus::Archived : DocStatus::Ready, std::nullopt, 0, 0});
  using Names = std::vector<std::string>;
  const Names newest = {"d1", "d2", "d3", "d4", "d5"};
  struct Case {
    std::optional<Names> choice;
    Names expected;
  };
  // A choice that names no ready document falls back to the five newest ready ones, just like no
  // choice at all. An empty choice is different: it means no documents and gives none. Chosen
  // names come back in the order they have in the choice.
  const std::vector<Case> cases = {
      {std::nullopt, newest},
      {Names{"d6", "d2"}, {"d6", "d2"}},
      {Names{"d8", "d9"}, newest},  // archived only
      {Names{"nothing"}, newest},
      {Names{"D2"}, newest},  // case counts
      {Names{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(in_use(c.choice, docs), c.expected);
}

TEST(KbVectors, LittleEndianFloats) {
  const std::vector<float> v = {1.0f, -2.5f};
  const std::string blob = encode_vector(v);
  // The length is passed because the bytes contain zeros, at which a plain C string would end.
  // With the low byte first, the byte holding sign and exponent comes last in each group of four:
  // 1.0 ends in 3f, -2.5 in c0.
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  EXPECT_EQ(decode_vector(blob), v);
}

}  // namespace
}  // namespace quill::knowledge
