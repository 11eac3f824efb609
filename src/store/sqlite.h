// A small RAII layer over the sqlite3 C API shared by every store of the application (meetings,
// dictation history, knowledge base) and by the AI-app server.
//
// Values only ever reach SQL through bound parameters: the statement texts are constants of the
// calling code, never assembled from input.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quill::store {

// A failure reported by SQLite, or the "no rows" case of a single-row read.
struct SqlError {
  // SQLite's primary result code (SQLITE_ERROR, SQLITE_BUSY, ...); NO_ROWS for a single-row read
  // that found nothing; COLUMN_TYPE for a column whose value has an unexpected type; REFUSED when
  // the connection's version guard refused a write (the message says why).
  int code = 0;
  int extended_code = 0;
  std::string message;

  static constexpr int NO_ROWS = -1;
  static constexpr int COLUMN_TYPE = -2;
  static constexpr int REFUSED = -3;

  bool no_rows() const { return code == NO_ROWS; }
  // The disk (or the file system's quota) had no room for the write.
  bool disk_full() const;
  static SqlError no_rows_error();
  const std::string& text() const { return message; }
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// A value bound to a statement parameter.
struct Null {};

class Statement;

// One connection. Move-only; closes itself.
class Connection {
 public:
  // The library's default flags: read-write, create, URI names, no mutex inside the library
  // (every connection is used under its store's own lock).
  static int default_flags();
  static int read_write_flags();  // existing file only, no URI names

  static SqlResult<Connection> open(const std::string& path, int flags = default_flags());

  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs a batch of constant statements (no parameters).
  SqlResult<void> execute_batch(const std::string& sql);
  SqlResult<Statement> prepare(std::string_view sql);
  // Like prepare, but the statement is kept by the connection and lent out again for the same
  // text: prepared once (SQLite prepares it afresh by itself after a schema change), and reset,
  // its bindings cleared, when the borrower lets it go. While it is lent, the same text gets a
  // statement of its own. For the constant statements of code that runs them again and again;
  // a lent statement must go before its connection.
  SqlResult<Statement> prepare_kept(std::string_view sql);

  // Runs one statement with bound parameters to completion; the number of changed rows.
  template <class... A>
  SqlResult<int> execute(std::string_view sql, const A&... args);

  // The statement with bound parameters, stepped onto its first row; NO_ROWS when there is none.
  template <class... A>
  SqlResult<Statement> first_row(std::string_view sql, const A&... args);

  // The first column of the first row; NO_ROWS when there is none.
  template <class T, class... A>
  SqlResult<T> query_value(std::string_view sql, const A&... args);

  // The first column of every row.
  template <class T, class... A>
  SqlResult<std::vector<T>> query_column(std::string_view sql, const A&... args);

  // Every row, each read through `read` (a function of the statement giving SqlResult<T>).
  template <class T, class F, class... A>
  SqlResult<std::vector<T>> query_rows(std::string_view sql, F&& read, const A&... args);

  SqlResult<void> set_busy_timeout(int ms);

  // Keeps every write off the file once its format version (PRAGMA user_version) is above
  // `limit`, as when a newer program upgraded it while this connection was open. Each commit on
  // the connection, whatever ends it (a Transaction, a statement run on its own, a batch, a
  // savepoint released), first reads the version the file has committed, while this connection
  // holds the write lock so that nobody can change it before the commit; above `limit` the
  // commit becomes a rollback and the statement fails with REFUSED and `refusal(version)` as its
  // message. So no write path can get past it. Closing a connection on such a file leaves the
  // write-ahead log as it is. Nothing for ":memory:", which no other program can upgrade.
  using Refusal = std::function<std::string(std::int64_t version)>;
  SqlResult<void> guard_version(std::int64_t limit, Refusal refusal);
  // The guard's check, now (outside any write lock): REFUSED when the file is newer or its
  // version can't be read. For work that changes the file without a commit (VACUUM, the journal
  // mode). Success when unguarded.
  SqlResult<void> check_version();

  // Every Transaction begun on this connection begins IMMEDIATE: holding the write lock from its
  // start, it can't be overtaken by another writer between what it reads and what it writes.
  void set_immediate_transactions() { immediate_ = true; }

  // Closing then leaves the file's write-ahead log as it is. (The last connection to close
  // otherwise copies the log into the file and deletes it, changing a file that another
  // program wrote and this one must leave alone.)
  void leave_log_on_close();

  std::int64_t last_insert_rowid() const;
  int changes() const;
  // Rows changed through this connection since it was opened (triggers included).
  std::int64_t total_changes() const;
  bool in_transaction() const;

  SqlError last_error(int rc) const;

 private:
  friend class Transaction;
  explicit Connection(sqlite3* db);
  void close();
  // The guard's refusal of the last commit, when there was one.
  const std::string* refusal_text() const;
  sqlite3* db_ = nullptr;
  bool immediate_ = false;
  struct Guard;
  std::unique_ptr<Guard> guard_;
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  // By text; the map's nodes stay where they are, so a lent statement can point at its entry.
  std::unique_ptr<std::unordered_map<std::string, Kept>> kept_;
};

// A prepared statement. Move-only; finalizes itself.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  SqlResult<void> bind(int index, unsigned value) { return bind(index, std::int64_t{value}); }
  SqlResult<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind(int index, float value) { return bind(index, double{value}); }
  SqlResult<void> bind(int index, std::string_view value);
  SqlResult<void> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  SqlResult<void> bind(int index, const char* value) {
    return bind(index, std::string_view(value));
  }
  SqlResult<void> bind(int index, Null);
  SqlResult<void> bind(int index, std::nullopt_t) { return bind(index, Null{}); }
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, *value);
  }

  template <class... A>
  SqlResult<void> bind_all(const A&... args) {
    int index = 0;
    SqlResult<void> result;
    ((result ? (result = bind(++index, args), 0) : 0), ...);
    return result;
  }

  // True when a row is ready, false when the statement is done.
  SqlResult<bool> step();
  // Steps to completion, ignoring rows.
  SqlResult<void> run();
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  // Typed column reads: a value of another storage class is a COLUMN_TYPE error.
  SqlResult<std::int64_t> int64(int col) const;
  SqlResult<double> real(int col) const;
  SqlResult<std::string> text(int col) const;
  SqlResult<std::optional<std::string>> opt_text(int col) const;
  SqlResult<std::optional<std::int64_t>> opt_int64(int col) const;
  SqlResult<bool> flag(int col) const;

  template <class T>
  SqlResult<T> get(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, const std::string* refused, bool* lent = nullptr)
      : db_(db), stmt_(stmt), lent_(lent), refused_(refused) {}
  void release();
  SqlError column_type_error(int col, const char* wanted) const;
  SqlError error(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set on a statement lent by its connection (see Connection::prepare_kept): letting it go
  // resets it and marks it free again instead of finalizing it.
  bool* lent_ = nullptr;
  // The connection's version guard's refusal, when it has a guard (see guard_version).
  const std::string* refused_ = nullptr;
};

template <>
inline SqlResult<std::int64_t> Statement::get<std::int64_t>(int col) const {
  return int64(col);
}
template <>
inline SqlResult<std::string> Statement::get<std::string>(int col) const {
  return text(col);
}
template <>
inline SqlResult<std::optional<std::string>> Statement::get<std::optional<std::string>>(
    int col) const {
  return opt_text(col);
}
template <>
inline SqlResult<std::optional<std::int64_t>> Statement::get<std::optional<std::int64_t>>(
    int col) const {
  return opt_int64(col);
}
template <>
inline SqlResult<bool> Statement::get<bool>(int col) const {
  return flag(col);
}
template <>
inline SqlResult<double> Statement::get<double>(int col) const {
  return real(col);
}

template <class... A>
SqlResult<int> Connection::execute(std::string_view sql, const A&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return changes();
}

template <class... A>
SqlResult<Statement> Connection::first_row(std::string_view sql, const A&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqlError::no_rows_error());
  return stmt;
}

template <class T, class... A>
SqlResult<T> Connection::query_value(std::string_view sql, const A&... args) {
  auto stmt = first_row(sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->template get<T>(0);
}

template <class T, class... A>
SqlResult<std::vector<T>> Connection::query_column(std::string_view sql, const A&... args) {
  return query_rows<T>(
      sql, [](const Statement& s) { return s.template get<T>(0); }, args...);
}

template <class T, class F, class... A>
SqlResult<std::vector<T>> Connection::query_rows(std::string_view sql, F&& read, const A&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  std::vector<T> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto item = read(*stmt);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

// A transaction begun with "BEGIN DEFERRED" ("BEGIN IMMEDIATE" on a connection that asks for it).
// Rolls back when destroyed without commit().
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  SqlResult<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

// Applied right after a store's connection is opened: 5 s busy time-out, secure delete,
// synchronous NORMAL, write-ahead log. Never fails: a store whose pragmas failed still opens and a
// real problem shows at its first schema statement.
void prepare_connection(Connection& conn);

// Shrinks a store after everything in it was deleted, leaving it in write-ahead-log mode.
SqlResult<void> compact_database(Connection& conn);

// Reads PRAGMA user_version.
SqlResult<std::int64_t> user_version(Connection& conn);

// The PRAGMA user_version of the existing database file at `path`, read without writing
// anything: neither the file nor its write-ahead log or shared-memory index changes, and neither
// of these is created. (A file without a log is read as it stands; a log and its index, when
// there, are only read.)
SqlResult<std::int64_t> read_user_version_untouched(const std::filesystem::path& path);

}  // namespace quill::store
