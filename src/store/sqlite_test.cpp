#include "store/sqlite.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/newer_file_fixture.h"
#include "support/temp_dir.h"

namespace quill::store {
namespace {

TEST(Sqlite, PrepareConnectionOnMemoryStaysUsable) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  prepare_connection(*conn);
  EXPECT_EQ(*conn->query_value<std::string>("PRAGMA journal_mode"), "memory");
  EXPECT_EQ(*conn->query_value<std::int64_t>("PRAGMA secure_delete"), 1);
  EXPECT_TRUE(conn->execute_batch("CREATE TABLE t (x)"));
}

// Every connection enforces foreign keys and takes a double-quoted word for a name, whichever
// library the build links (the release's own has neither by default).
TEST(Sqlite, EveryConnectionEnforcesForeignKeysAndReadsDoubleQuotesAsNames) {
  test::TempDir dir;
  for (const std::string& path : {std::string(":memory:"), (dir / "b.db").string()}) {
    SCOPED_TRACE(path);
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                                    "CREATE TABLE c (p INTEGER REFERENCES p(id))"));
    EXPECT_FALSE(conn->execute_batch("INSERT INTO c VALUES (7)"));
    EXPECT_FALSE(conn->query_value<std::string>("SELECT \"not a column\""));
  }
}

TEST(Sqlite, PrepareConnectionOnFileUsesWal) {
  test::TempDir dir;
  auto conn = Connection::open((dir / "a.db").string());
  ASSERT_TRUE(conn);
  prepare_connection(*conn);
  EXPECT_EQ(*conn->query_value<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*conn->query_value<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
}

TEST(Sqlite, CompactionLeavesWalAndReportsVacuumFailure) {
  test::TempDir dir;
  auto conn = Connection::open((dir / "a.db").string());
  ASSERT_TRUE(conn);
  prepare_connection(*conn);
  ASSERT_TRUE(
      conn->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(100000));"
                          "DELETE FROM t;"));
  ASSERT_TRUE(compact_database(*conn));
  EXPECT_EQ(*conn->query_value<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", 1));

  // VACUUM can't run inside a transaction: its error is the result, the journal stays.
  ASSERT_TRUE(conn->execute_batch("BEGIN"));
  auto r = compact_database(*conn);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("transaction"), std::string::npos) << r.error().message;
  ASSERT_TRUE(conn->execute_batch("ROLLBACK"));
  EXPECT_EQ(*conn->query_value<std::string>("PRAGMA journal_mode"), "wal");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x TEXT)"));
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", "dropped"));
  }
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    // Bound text is data, never SQL.
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", "x'); DROP TABLE t; --"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*conn->query_column<std::string>("SELECT x FROM t"),
            std::vector<std::string>{"x'); DROP TABLE t; --"});
}

// A transaction of a connection that asks for it holds the write lock from its start.
TEST(Sqlite, AnImmediateTransactionHoldsTheWriteLock) {
  test::TempDir dir;
  const std::string path = (dir / "a.db").string();
  auto conn = Connection::open(path);
  ASSERT_TRUE(conn);
  prepare_connection(*conn);
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x)"));
  auto other = Connection::open(path);
  ASSERT_TRUE(other);
  conn->set_immediate_transactions();
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    auto blocked = other->execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, SQLITE_BUSY);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_TRUE(other->execute("INSERT INTO t VALUES (2)"));
}

// The version guard sees every commit, however it was reached: once another connection has
// raised the file's version above the limit, each way of writing is refused with the guard's
// text and changes nothing; with a write-ahead log (the version only in the log) and with a
// rollback journal (read from the file itself).
TEST(Sqlite, TheVersionGuardRefusesEveryWayOfWritingANewerFile) {
  const std::vector<std::pair<const char*, std::function<SqlResult<void>(Connection&)>>> writes = {
      {"a statement on its own",
       [](Connection& c) -> SqlResult<void> {
         auto r = c.execute("INSERT INTO t VALUES (?1)", 9);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"a kept statement",
       [](Connection& c) -> SqlResult<void> {
         auto s = c.prepare_kept("UPDATE t SET x = x + 1");
         if (!s) return std::unexpected(s.error());
         return s->run();
       }},
      {"a transaction",
       [](Connection& c) -> SqlResult<void> {
         auto tx = Transaction::begin(c);
         if (!tx) return std::unexpected(tx.error());
         if (auto r = c.execute_batch("DELETE FROM t"); !r) return r;
         return tx->commit();
       }},
      {"BEGIN and COMMIT in a batch",
       [](Connection& c) { return c.execute_batch("BEGIN; DELETE FROM t; COMMIT;"); }},
      {"a savepoint released",
       [](Connection& c) {
         // A refused release leaves the transaction open, for its maker to roll back.
         auto r = c.execute_batch("SAVEPOINT s; INSERT INTO t VALUES (7); RELEASE s;");
         if (!r && c.in_transaction()) (void)c.execute_batch("ROLLBACK");
         return r;
       }},
      {"the library's own call",
       [](Connection& c) -> SqlResult<void> {
         if (sqlite3_exec(c.handle(), "INSERT INTO t VALUES (8)", nullptr, nullptr, nullptr) !=
             SQLITE_OK)
           return std::unexpected(c.last_error(sqlite3_extended_errcode(c.handle())));
         return {};
       }},
  };
  for (const char* mode : {"WAL", "DELETE"}) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    const std::string path = (dir / "a.db").string();
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(fmt::format("PRAGMA journal_mode = {};", mode)));
    ASSERT_TRUE(conn->guard_version(
        5, [](std::int64_t v) { return fmt::format("made by version {}", v); }));
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x); PRAGMA user_version = 5;"));
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      auto r = write(*conn);
      ASSERT_TRUE(r) << r.error().message;
    }
    ASSERT_TRUE(conn->check_version());
    const std::string rows = *conn->query_value<std::string>("SELECT group_concat(x) FROM t");
    EXPECT_EQ(rows, "7,8");
    {
      auto newer = Connection::open(path);
      ASSERT_TRUE(newer);
      ASSERT_TRUE(newer->execute_batch("PRAGMA user_version = 6;"));
    }
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      auto r = write(*conn);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, SqlError::REFUSED);
      EXPECT_EQ(r.error().message, "made by version 6");
      EXPECT_FALSE(conn->in_transaction());
    }
    EXPECT_EQ(conn->check_version().error().message, "made by version 6");
    EXPECT_EQ(*conn->query_value<std::string>("SELECT group_concat(x) FROM t"), rows);
    EXPECT_EQ(*user_version(*conn), 6);
  }
}

// The version of a file another program left is read without changing a byte of it or of its
// log and index, and without making either; the path is only ever a path.
TEST(Sqlite, ReadsAFilesVersionWithoutTouchingIt) {
  using testing::NewerLeft;
  for (auto how : {NewerLeft::Closed, NewerLeft::InLog}) {
    SCOPED_TRACE(testing::name_of(how));
    test::TempDir dir;
    const auto path = dir / "odd ?name=1#%41.db";
    {
      auto conn = Connection::open(path.string());
      ASSERT_TRUE(conn);
      prepare_connection(*conn);
      ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    }
    testing::leave_as_newer(path, how, 42);
    const auto before = testing::file_hashes(path);
    EXPECT_EQ(before.size(), how == NewerLeft::Closed ? 1u : 3u);

    EXPECT_EQ(read_user_version_untouched(path), 42);

    EXPECT_EQ(testing::file_hashes(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(before.size()));
  }
  EXPECT_FALSE(read_user_version_untouched(std::filesystem::path("/nonexistent/notes.db")));
}

// A kept statement is prepared once and lent out again, reset and without its bindings; while it
// is out, the same text gets a statement of its own.
TEST(Sqlite, KeptStatementsAreLentResetAndOneAtATime) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);"));
  constexpr std::string_view SQL = "SELECT x FROM t WHERE x >= COALESCE(?1, 0) ORDER BY x";
  {
    auto first = conn->prepare_kept(SQL);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind(1, std::int64_t{2}));
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(*first->int64(0), 2);
    // Lent: a second borrower gets its own.
    auto second = conn->prepare_kept(SQL);
    ASSERT_TRUE(second);
    ASSERT_TRUE(*second->step());
    EXPECT_EQ(*second->int64(0), 1);
  }
  auto again = conn->prepare_kept(SQL);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->int64(0), 1);  // from the start, the old binding gone
  EXPECT_FALSE(conn->prepare_kept("SELECT nothing FROM nowhere"));
}

TEST(Sqlite, TypedReadsRefuseOtherStorageClasses) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  auto text = conn->query_value<std::string>("SELECT 5");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, SqlError::COLUMN_TYPE);
  auto none = conn->query_value<std::int64_t>("SELECT 1 WHERE 0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_rows());
  EXPECT_EQ(none.error().message, "Query returned no rows");
  EXPECT_EQ(*conn->query_value<std::optional<std::string>>("SELECT NULL"), std::nullopt);
}

}  // namespace
}  // namespace quill::store
