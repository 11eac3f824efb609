#include "store/sqlite.h"

#include <gtest/gtest.h>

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
