#include "store/sqlite.h"

#include <cstdint>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quill::store {

bool SqlError::disk_full() const { return code == SQLITE_FULL; }

SqlError SqlError::no_rows_error() { return SqlError{NO_ROWS, NO_ROWS, "Query returned no rows"}; }

int Connection::default_flags() {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

int Connection::read_write_flags() { return SQLITE_OPEN_READWRITE; }

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqlError err{rc & 0xff, db ? sqlite3_extended_errcode(db) : rc,
                 db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  // What the library built into the program has by default, set for a release's own library
  // too: foreign keys enforced, and a double-quoted word always a name, never a string.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  return Connection(db);
}

// What the version guard needs at each commit: the connection it guards, a read-only connection
// of its own on the same file, and what to say when it refuses.
struct Connection::Guard {
  sqlite3* db = nullptr;
  std::int64_t limit = 0;
  Refusal refusal;
  Connection reader;
  std::string refused;  // why the last commit was refused; empty when it wasn't

  // The version the file has committed. Run while `db` holds the write lock (or with no lock
  // when only looking), so without a statement on `db` itself. With a write-ahead log the
  // latest committed version may be in the log: the guard's own read-only connection reads it
  // (a reader of a log waits on no writer). Without one, what the file holds is what was
  // committed: its header is read as it stands.
  SqlResult<std::int64_t> version() {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
      return std::unexpected(SqlError{SQLITE_CANTOPEN, SQLITE_CANTOPEN, "no file to check"});
    unsigned char head[100] = {};
    const int rc = file->pMethods->xRead(file, head, sizeof head, 0);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
      return std::unexpected(SqlError{rc & 0xff, rc, sqlite3_errstr(rc)});
    // Header byte 18: 2 in write-ahead-log mode (the header is written before a file takes a
    // log, so a file in that mode is never empty), 1 with a rollback journal, 0 for an empty file.
    if (head[18] != 2) {
      const std::uint32_t raw = (std::uint32_t(head[60]) << 24) | (std::uint32_t(head[61]) << 16) |
                                (std::uint32_t(head[62]) << 8) | std::uint32_t(head[63]);
      return std::int64_t{static_cast<std::int32_t>(raw)};
    }
    auto stmt = reader.prepare_kept("PRAGMA user_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SqlError::no_rows_error());
    return stmt->int64(0);
  }

  // Empty when the file may be written; why not otherwise.
  std::string why_not() {
    auto v = version();
    if (!v) return "its format version can't be read: " + v.error().message;
    if (*v > limit) return refusal(*v);
    return {};
  }

  static int on_commit(void* self) {
    auto* guard = static_cast<Guard*>(self);
    guard->refused = guard->why_not();
    return guard->refused.empty() ? 0 : 1;  // non-zero turns the commit into a rollback
  }
};

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      immediate_(other.immediate_),
      guard_(std::move(other.guard_)),
      kept_(std::move(other.kept_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    immediate_ = other.immediate_;
    guard_ = std::move(other.guard_);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (kept_) {
    for (auto& [sql, kept] : *kept_) sqlite3_finalize(kept.stmt);
    kept_.reset();
  }
  if (db_ && guard_) {
    // The last connection to close copies the log into the file: not into a newer one.
    if (!guard_->why_not().empty()) leave_log_on_close();
    guard_.reset();
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqlResult<void> Connection::guard_version(std::int64_t limit, Refusal refusal) {
  const char* file = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  if (!file || !*file) return {};
  auto guard = std::make_unique<Guard>();
  guard->db = db_;
  guard->limit = limit;
  guard->refusal = std::move(refusal);
  auto reader = Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!reader) return std::unexpected(reader.error());
  // It only reads; closing it never copies the log either.
  reader->leave_log_on_close();
  (void)reader->set_busy_timeout(5000);
  guard->reader = std::move(*reader);
  guard_ = std::move(guard);
  sqlite3_commit_hook(db_, &Guard::on_commit, guard_.get());
  return {};
}

SqlResult<void> Connection::check_version() {
  if (!guard_) return {};
  auto why = guard_->why_not();
  if (why.empty()) return {};
  return std::unexpected(SqlError{SqlError::REFUSED, SqlError::REFUSED, std::move(why)});
}

const std::string* Connection::refusal_text() const { return guard_ ? &guard_->refused : nullptr; }

namespace {

// A commit the version guard turned into a rollback reads as the guard's refusal.
SqlError refused_or(SqlError error, const std::string* refused) {
  if (refused && !refused->empty() && error.extended_code == SQLITE_CONSTRAINT_COMMITHOOK)
    return SqlError{SqlError::REFUSED, SqlError::REFUSED, *refused};
  return error;
}

}  // namespace

SqlError Connection::last_error(int rc) const {
  if (!db_) return SqlError{rc & 0xff, rc, sqlite3_errstr(rc)};
  return refused_or(SqlError{rc & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)},
                    refusal_text());
}

SqlResult<void> Connection::execute_batch(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqlError err{rc & 0xff, rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(refused_or(std::move(err), refusal_text()));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (!stmt) return std::unexpected(SqlError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
  return Statement(db_, stmt, refusal_text());
}

SqlResult<Statement> Connection::prepare_kept(std::string_view sql) {
  if (!kept_) kept_ = std::make_unique<std::unordered_map<std::string, Kept>>();
  auto it = kept_->find(std::string(sql));
  if (it == kept_->end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    if (!stmt) return std::unexpected(SqlError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
    it = kept_->emplace(std::string(sql), Kept{stmt, false}).first;
  }
  if (it->second.lent) return prepare(sql);
  it->second.lent = true;
  return Statement(db_, it->second.stmt, refusal_text(), &it->second.lent);
}

SqlResult<void> Connection::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

void Connection::leave_log_on_close() {
  if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)),
      refused_(std::exchange(other.refused_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
    refused_ = std::exchange(other.refused_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (lent_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

SqlError Statement::error(int rc) const {
  return refused_or(SqlError{rc & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)},
                    refused_);
}

SqlResult<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, Null) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}
}  // namespace

SqlError Statement::column_type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return SqlError{
      SqlError::COLUMN_TYPE, SqlError::COLUMN_TYPE,
      fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                  type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "", wanted)};
}

SqlResult<std::int64_t> Statement::int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER)
    return std::unexpected(column_type_error(col, "Integer"));
  return sqlite3_column_int64(stmt_, col);
}

SqlResult<double> Statement::real(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER)
    return std::unexpected(column_type_error(col, "Real"));
  return sqlite3_column_double(stmt_, col);
}

SqlResult<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
    return std::unexpected(column_type_error(col, "Text"));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

SqlResult<std::optional<std::string>> Statement::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  auto t = text(col);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

SqlResult<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>();
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

SqlResult<bool> Statement::flag(int col) const {
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

SqlResult<Transaction> Transaction::begin(Connection& conn) {
  if (auto r = conn.execute_batch(conn.immediate_ ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !r)
    return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  if (conn_ && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

SqlResult<void> Transaction::commit() {
  if (!conn_) return {};
  auto r = conn_->execute_batch("COMMIT");
  if (!r) return r;  // the destructor rolls back
  conn_ = nullptr;
  return {};
}

namespace {
// Runs a pragma that answers with a row and drops the answer.
void query_and_drop(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return;
  auto row = stmt->step();
  if (row && *row) (void)stmt->text(0);
}
}  // namespace

void prepare_connection(Connection& conn) {
  (void)conn.set_busy_timeout(5000);
  (void)conn.execute_batch("PRAGMA secure_delete = ON; PRAGMA synchronous = NORMAL;");
  query_and_drop(conn, "PRAGMA journal_mode = WAL");
}

SqlResult<void> compact_database(Connection& conn) {
  // These change the file without a commit, which the version guard sees only at a commit.
  if (auto r = conn.check_version(); !r) return r;
  if (auto r = conn.execute_batch("VACUUM"); !r) return r;
  {
    auto stmt = conn.first_row("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return std::unexpected(stmt.error());
  }
  for (const char* mode : {"DELETE", "WAL"})
    query_and_drop(conn, fmt::format("PRAGMA journal_mode = {}", mode));
  return {};
}

SqlResult<std::int64_t> user_version(Connection& conn) {
  return conn.query_value<std::int64_t>("PRAGMA user_version");
}

namespace {

// `path` as an SQLite URI file name: every byte but letters, digits, "/", "-", ".", "_" and "~"
// percent-encoded, so nothing in the path is read as a parameter, a fragment or a host.
std::string file_uri(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string out = path.is_absolute() ? "file://" : "file:";
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

SqlResult<std::int64_t> read_user_version_untouched(const std::filesystem::path& path) {
  const std::string base = path.native();
  std::string uri = file_uri(path);
  if (!exists(base + "-wal")) {
    // No log: the file alone holds everything committed; read it with no locks and no log.
    uri += "?immutable=1";
  } else if (exists(base + "-shm")) {
    // A log and its index: read both without writing to the index (no read mark taken, no
    // rebuild), whether or not another program has them open.
    uri += "?readonly_shm=1";
  }
  auto conn = Connection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  return user_version(*conn);
}

}  // namespace quill::store
