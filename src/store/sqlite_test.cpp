#include "store/sqlite.h"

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

// A transaction check runs first inside the transaction, which holds the write lock from its
// start; a refusal ends it before anything is written.
TEST(Sqlite, ATransactionCheckRunsFirstAndHoldsTheWriteLock) {
  test::TempDir dir;
  const std::string path = (dir / "a.db").string();
  auto conn = Connection::open(path);
  ASSERT_TRUE(conn);
  prepare_connection(*conn);
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x)"));
  auto other = Connection::open(path);
  ASSERT_TRUE(other);

  bool refuse = false;
  int checked = 0;
  conn->set_transaction_check([&](Connection& c) -> SqlResult<void> {
    ++checked;
    EXPECT_TRUE(c.in_transaction());
    if (refuse) return std::unexpected(SqlError{SqlError::REFUSED, SqlError::REFUSED, "no"});
    return {};
  });
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    // Nobody else can write until it ends.
    auto blocked = other->execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, SQLITE_BUSY);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  refuse = true;
  auto refused = Transaction::begin(*conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SqlError::REFUSED);
  EXPECT_EQ(refused.error().message, "no");
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_TRUE(other->execute("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(*other->query_column<std::int64_t>("SELECT x FROM t ORDER BY x"),
            (std::vector<std::int64_t>{2, 3}));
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
