#include "mcp/sql.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace quill::mcp::sql {

std::expected<Connection, Error> open_read_only(const std::filesystem::path& path) {
  return Connection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Reader::Read::Read(Read&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), version_(other.version_) {}

namespace {

// Runs one of the reader's constant statements (BEGIN, COMMIT, ROLLBACK) through the kept ones.
store::SqlResult<void> run_kept(Connection& db, std::string_view sql) {
  auto stmt = db.prepare_kept(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

}  // namespace

Reader::Read::~Read() {
  // A read transaction holds no lock worth keeping: ending it lets the desktop application's
  // checkpoints go past what it saw.
  if (db_ && db_->in_transaction()) (void)run_kept(*db_, "COMMIT");
}

void Reader::drop() { db_ = Connection(); }

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool Reader::same(const Seen& a, const Seen& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime);
}

std::expected<Reader::Read, Reader::Failure> Reader::begin() {
  const auto look = [&](Seen& seen) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return false;
    seen = Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
  };
  Seen now;
  if (!look(now)) {
    drop();
    return std::unexpected(Failure{Failure::Kind::Missing, {}});
  }
  if (db_.is_open() && !same(now, seen_)) drop();
  // SQLite opens the file here; the path must name the same file, unchanged, before and after,
  // else the connection could hold another one (a few tries: the application may be copying its
  // log in just then).
  for (int tries = 0; !db_.is_open(); ++tries) {
    auto opened = open_read_only(path_);
    if (!opened) return std::unexpected(Failure{Failure::Kind::Open, opened.error().message});
    Seen after;
    if (!look(after)) return std::unexpected(Failure{Failure::Kind::Missing, {}});
    if (!same(after, now)) {
      if (tries == 2)
        return std::unexpected(
            Failure{Failure::Kind::Open, "the file kept changing while it was being opened"});
      now = after;
      continue;
    }
    db_ = std::move(*opened);
    // The tools' statements are kept and run again with other values: a LIKE pattern bound to
    // them would otherwise have SQLite prepare them anew each time, for an optimisation that
    // needs an index the file doesn't have.
    sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
    seen_ = now;
  }
  if (auto r = run_kept(db_, "BEGIN"); !r) {
    drop();
    return std::unexpected(Failure{Failure::Kind::Read, r.error().message});
  }
  // The first read fixes what the transaction sees; the version comes from that same snapshot.
  auto version = [&]() -> store::SqlResult<std::int64_t> {
    auto stmt = db_.prepare_kept("PRAGMA user_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error::no_rows_error());
    return stmt->int64(0);
  }();
  if (!version) {
    (void)run_kept(db_, "ROLLBACK");
    drop();
    return std::unexpected(Failure{Failure::Kind::Read, version.error().message});
  }
  return Read(&db_, *version);
}

}  // namespace quill::mcp::sql
