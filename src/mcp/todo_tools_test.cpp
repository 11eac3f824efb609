// The to-do tools against a real store file.
#include "mcp/todo_tools.h"

#include "mcp/tools_fixture.h"
#include "store/newer_file_fixture.h"

namespace quill::mcp {
namespace {

using testing::ToolsTest;

class TodoTools : public ToolsTest {
 protected:
  // Needs db to be open, so a test adds its rows before it calls db.reset(). With text alone it
  // makes an open to-do of the user's own, at position 0 and with no meeting.
  std::int64_t todo(std::string_view text, std::string_view owner = "me",
                    std::string_view status = "open", double position = 0,
                    std::optional<std::int64_t> note_id = std::nullopt,
                    std::optional<std::int64_t> completed_at = std::nullopt) {
    sql("INSERT INTO todos (note_id, text, owner, status, position, created_at, completed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
        note_id, text, owner, status, position, completed_at);
    return conn().last_insert_rowid();
  }

  std::vector<std::int64_t> listed(std::string_view args = "{}") {
    std::vector<std::int64_t> out;
    const Json result = done("list_todos", args);
    for (const auto& t : result["todos"]) out.push_back(t["id"].get<std::int64_t>());
    return out;
  }
};

TEST_F(TodoTools, ListRefusesBadArguments) {
  // A whole number must be written as one: 5.0 is refused like 2.5, and 18446744073709551615 (2^64
  // - 1) does not fit a signed 64-bit number. The last case has both arguments wrong and is told
  // about limit, so limit is checked before status.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status":5})", "status must be text."},
      {R"({"status":"Open"})", "status must be open, done or waiting, not \"Open\"."},
      {R"({"status":""})", "status must be open, done or waiting, not \"\"."},
      {R"({"limit":0})", "limit must be a whole number of 1 or more."},
      {R"({"limit":-1})", "limit must be a whole number of 1 or more."},
      {R"({"limit":2.5})", "limit must be a whole number of 1 or more."},
      {R"({"limit":5.0})", "limit must be a whole number of 1 or more."},
      {R"({"limit":"10"})", "limit must be a whole number of 1 or more."},
      {R"({"limit":18446744073709551615})", "limit must be a whole number of 1 or more."},
      {R"({"status":"nope","limit":0})", "limit must be a whole number of 1 or more."},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(refusal("list_todos", args), text) << args;
}

TEST_F(TodoTools, ListsTheThreeListsInTheirOrder) {
  const auto meeting = note("Standup", 1000);
  // Added first but at position 2.0, so it lists last: the order comes from position, not from the
  // id.
  const auto mine2 = todo("second", "me", "open", 2.0);
  // The owner counts as the user after trimming and ignoring case, yet the answer gives it as
  // stored, " ME ". This row and the next share position 1.0, and the one added first comes first.
  const auto mine1 = todo("first", " ME ", "open", 1.0, meeting);
  const auto mine1b = todo("first too", "Me", "open", 1.0);
  // Position 0.5 would put this ahead of the user's own if the open list did not leave out other
  // owners.
  const auto theirs = todo("theirs", "Ann", "open", 0.5);
  // Done to-dos are listed whoever owns them, latest completion first: 200 before 100.
  const auto done_old = todo("old", "me", "done", 0, std::nullopt, 100);
  const auto done_new = todo("new", "Ann", "done", 0, std::nullopt, 200);
  todo("gone", "me", "deleted");
  todo("gone too", "Ann", "deleted");
  // A due date wins over the due text: this row has both and answers 2025-03-07, the next has only
  // text and answers "next week", and one with neither answers null.
  sql("UPDATE todos SET due_date = '2025-03-07', due_text = 'Friday' WHERE id = ?1", mine1);
  sql("UPDATE todos SET due_text = 'next week' WHERE id = ?1", mine2);

  EXPECT_EQ(listed(), (std::vector<std::int64_t>{mine1, mine1b, mine2}));
  EXPECT_EQ(listed(R"({"status":null,"limit":null})"),
            (std::vector<std::int64_t>{mine1, mine1b, mine2}));
  EXPECT_EQ(listed(R"({"status":"waiting"})"), std::vector<std::int64_t>{theirs});
  EXPECT_EQ(listed(R"({"status":"done"})"), (std::vector<std::int64_t>{done_new, done_old}));
  EXPECT_EQ(listed(R"({"limit":1})"), std::vector<std::int64_t>{mine1});

  const Json all = done("list_todos");
  // Comparing the text, not the parsed value, also fixes the order of the keys. Doubled braces are
  // fmt's way to write a single one.
  EXPECT_EQ(
      util::to_compact(all),
      fmt::format(R"({{"todos":[{{"id":{},"text":"first","owner":" ME ","due":"2025-03-07",)"
                  R"("meeting_id":{},"meeting_title":"Standup"}},{{"id":{},"text":"first too",)"
                  R"("owner":"Me","due":null,"meeting_id":null,"meeting_title":null}},)"
                  R"({{"id":{},"text":"second","owner":"me","due":"next week",)"
                  R"("meeting_id":null,"meeting_title":null}}]}})",
                  mine1, meeting, mine1b, mine2));
}

TEST_F(TodoTools, ListCapsTheLimitAtAHundred) {
  sql("BEGIN");
  for (int i = 0; i < 105; ++i) todo("t", "me", "open", i);
  sql("COMMIT");
  // 105 rows exceed both numbers: 50 is the default, and 500 is cut to 100 rather than refused,
  // unlike a limit below 1.
  EXPECT_EQ(listed().size(), 50u);
  EXPECT_EQ(listed(R"({"limit":500})").size(), 100u);
}

TEST_F(TodoTools, AnUnreadableRowFailsTheWholeList) {
  todo("fine");
  const auto bad = todo("bad");
  // SQLite keeps a blob as it is even in a text column, so this row can't be read as text. The
  // good row beside it is not returned on its own: the answer is a refusal, not a shorter list.
  sql("UPDATE todos SET text = x'00ff' WHERE id = ?1", bad);
  EXPECT_TRUE(refusal("list_todos", "{}").starts_with("Couldn't read your meetings: "));
}

TEST_F(TodoTools, CompleteRefusesBadArguments) {
  // 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold. A negative id is a
  // whole number, so it passes that check and is simply not found. With both arguments wrong, id
  // is reported first.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "id must be a whole number."},
      {R"({"id":"12"})", "id must be a whole number."},
      {R"({"id":12.0})", "id must be a whole number."},
      {R"({"id":9223372036854775808})", "id must be a whole number."},
      {R"({"id":1,"done":"yes"})", "done must be true or false."},
      {R"({"id":"x","done":"yes"})", "id must be a whole number."},
      {R"({"id":-4})", "No to-do with id -4."},
      {R"({"id":99})", "No to-do with id 99."},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(refusal("complete_todo", args), text) << args;
}

TEST_F(TodoTools, CompleteChangesOnlyTheStatusAndRecordsItAsTheUsers) {
  const auto meeting = note("Standup", 1000);
  const auto id = todo("Send deck", "Ann", "open", 3.5, meeting);
  sql("UPDATE todos SET due_date = '2025-03-07', notes = 'keep' WHERE id = ?1", id);
  const auto gone = todo("gone", "me", "deleted");
  // Closes the fixture's store after the last insert, so the tool works without that connection on
  // the file.
  db.reset();

  const std::string args = fmt::format(R"({{"id":{}}})", id);
  EXPECT_EQ(util::to_compact(done("complete_todo", args)),
            fmt::format(R"({{"id":{},"text":"Send deck","done":true}})", id));
  // Ticking it again changes nothing and answers the same.
  EXPECT_EQ(util::to_compact(done("complete_todo", args)),
            fmt::format(R"({{"id":{},"text":"Send deck","done":true}})", id));
  // A deleted to-do is answered like an id that was never there.
  EXPECT_EQ(refusal("complete_todo", fmt::format(R"({{"id":{}}})", gone)),
            fmt::format("No to-do with id {}.", gone));

  auto reopened = store::NotesStore::open_existing(paths.notes_db);
  ASSERT_TRUE(reopened);
  auto& c = reopened->connection();
  EXPECT_EQ(*c.query_value<std::string>("SELECT status FROM todos WHERE id = ?1", id), "done");
  EXPECT_TRUE(*c.query_value<std::optional<std::int64_t>>(
      "SELECT completed_at FROM todos WHERE id = ?1", id));
  // In SQLite joining with a null gives null, so a column cleared by the tool would fail this as
  // surely as a changed one.
  EXPECT_EQ(*c.query_value<std::string>(
                "SELECT text || '|' || owner || '|' || due_date || '|' || notes || '|' || position "
                "FROM todos WHERE id = ?1",
                id),
            "Send deck|Ann|2025-03-07|keep|3.5");
  // Two ticks, one event: the second found the to-do done already and recorded nothing.
  EXPECT_EQ(
      *c.query_value<std::string>("SELECT group_concat(actor || ':' || kind) FROM todo_events "
                                  "WHERE todo_id = ?1",
                                  id),
      "me:done");

  EXPECT_EQ(util::to_compact(done("complete_todo", fmt::format(R"({{"id":{},"done":false}})", id))),
            fmt::format(R"({{"id":{},"text":"Send deck","done":false}})", id));
  EXPECT_EQ(*c.query_value<std::string>("SELECT status FROM todos WHERE id = ?1", id), "open");
  EXPECT_FALSE(*c.query_value<std::optional<std::int64_t>>(
      "SELECT completed_at FROM todos WHERE id = ?1", id));
}

// A file made by a newer version: complete_todo refuses, saying why, and leaves the file (and the
// log and index the newer program left) byte for byte as it was; the reading tools still read it,
// since its tables read as they expect.
TEST_F(TodoTools, CompleteLeavesAFileOfANewerVersionAsItIs) {
  using store::testing::NewerLeft;
  const std::string why = fmt::format(
      "Couldn't update your to-do: notes.db was made by a newer Quill (format {}; this one reads "
      "up to {})",
      store::NOTES_SCHEMA_VERSION + 1, store::NOTES_SCHEMA_VERSION);
  for (auto how : {NewerLeft::Closed, NewerLeft::InLog}) {
    SCOPED_TRACE(store::testing::name_of(how));
    // Drops the read connection kept from the last round, so that it doesn't hold the files about
    // to be deleted.
    session_.reset();
    // The log and index go with the database: a log left behind would belong to a file that no
    // longer exists.
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(paths.notes_db.string() + suffix);
    db.emplace(*store::NotesStore::open(paths.notes_db));
    const auto id = todo("Send the deck");
    db.reset();
    store::testing::leave_as_newer(paths.notes_db, how);
    const auto before = store::testing::file_hashes(paths.notes_db);

    EXPECT_EQ(refusal("complete_todo", fmt::format(R"({{"id":{}}})", id)), why);
    // The to-do is still open, so this would change nothing, and it is refused all the same.
    EXPECT_EQ(refusal("complete_todo", fmt::format(R"({{"id":{},"done":false}})", id)), why);
    // Compared before the listing, since a reading connection may itself touch the index file.
    EXPECT_EQ(store::testing::file_hashes(paths.notes_db), before);

    EXPECT_EQ(listed(), std::vector<std::int64_t>{id});
  }
}

// The reading tools read a newer file while its tables read as they expect, and refuse clearly,
// naming the newer version, where they don't.
TEST_F(TodoTools, ReadingANewerFileWorksOnlyWhileItsTablesReadAsExpected) {
  const auto meeting = note("Standup", 1000);
  todo("Send the deck");
  // The newer version, with a connection of its own (the store refuses to write a newer file).
  auto newer = store::Connection::open(paths.notes_db.string());
  ASSERT_TRUE(newer);
  ASSERT_TRUE(newer->execute_batch(
      fmt::format("PRAGMA user_version = {}", store::NOTES_SCHEMA_VERSION + 1)));
  EXPECT_EQ(listed().size(), 1u);
  // Breaks the queries that name owner and leaves the meetings alone, which is why list_meetings
  // still answers below.
  ASSERT_TRUE(newer->execute_batch("ALTER TABLE todos RENAME COLUMN owner TO who"));
  EXPECT_EQ(refusal("list_todos", "{}"),
            fmt::format("Couldn't read your meetings: notes.db was made by a newer Quill (format "
                        "{}; this one reads up to {}), and it doesn't read the way this one "
                        "expects (no such column: t.owner).",
                        store::NOTES_SCHEMA_VERSION + 1, store::NOTES_SCHEMA_VERSION));
  EXPECT_EQ(testing::ids_of(done("list_meetings")["meetings"]), std::vector<std::int64_t>{meeting});
}

// The server's kept read connection doesn't weaken the check: a file upgraded by a newer version
// while the server runs is refused to complete_todo and left as it is; reading goes on.
TEST_F(TodoTools, AFileUpgradedWhileTheServerRunsIsStillNeverWritten) {
  const auto id = todo("Send the deck");
  db.reset();
  // The first call makes the session open its read connection, which the next line confirms is
  // kept.
  EXPECT_EQ(listed(), std::vector<std::int64_t>{id});
  ASSERT_TRUE(session().notes.is_open());
  {
    // The newer version starts while the server runs, upgrades the file and keeps it open.
    auto newer = store::Connection::open(paths.notes_db.string());
    ASSERT_TRUE(newer);
    ASSERT_TRUE(
        newer->execute_batch(fmt::format("CREATE TABLE newer_things (x); "
                                         "PRAGMA user_version = {};",
                                         store::NOTES_SCHEMA_VERSION + 1)));
    auto before = store::testing::file_hashes(paths.notes_db);
    before.erase("notes.db-shm");  // the live index of the open connections

    // The listing above ran while the format was still a known one, so the version has to be
    // looked at anew for this call.
    EXPECT_TRUE(refusal("complete_todo", fmt::format(R"({{"id":{}}})", id))
                    .starts_with("Couldn't update your to-do: notes.db was made by a newer Quill"));
    auto after = store::testing::file_hashes(paths.notes_db);
    after.erase("notes.db-shm");
    EXPECT_EQ(after, before);
    EXPECT_EQ(listed(), std::vector<std::int64_t>{id});
    EXPECT_EQ(*newer->query_value<std::string>("SELECT status FROM todos WHERE id = ?1", id),
              "open");
  }
}

TEST_F(TodoTools, CompleteNeedsAStoreFileItCanOpen) {
  db.reset();
  std::filesystem::remove(paths.notes_db);
  // A directory at the file's path can't be opened as a database, so a well-formed id still ends
  // in the opening error.
  std::filesystem::create_directories(paths.notes_db);
  EXPECT_TRUE(refusal("complete_todo", R"({"id":1})").starts_with("Couldn't update your to-do: "));
}

}  // namespace
}  // namespace quill::mcp
