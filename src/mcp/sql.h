// The tools' hold on "notes.db": the store's SQLite layer, opened the server's own way.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <sys/types.h>
#include <time.h>

#include "store/sqlite.h"

namespace quill::mcp::sql {

using Error = store::SqlError;
using Connection = store::Connection;
using Statement = store::Statement;

// SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX only: the file is never created, and no pragma, busy
// time-out or migration is applied, so a reading AI application never changes the user's file
// and never waits on the desktop application's locks.
std::expected<Connection, Error> open_read_only(const std::filesystem::path& path);

// The server's one read connection to "notes.db" (opened as open_read_only does), made at the
// first call that reads and kept for the server's life, so that SQLite's schema and page cache
// stay warm from one call to the next. Each call is one read transaction on it, which sees
// everything any process committed before it began. Before each call the path is checked to
// name the very file the connection has open, unchanged but through SQLite (which writes it only
// when it copies the write-ahead log in): a file deleted since is refused, one put in its place
// or written over is opened afresh, and so is the file after such a copy; a connection that
// failed a call is let go and opened afresh by the next one. Used by one thread.
class Reader {
 public:
  explicit Reader(std::filesystem::path path) : path_(std::move(path)) {}

  struct Failure {
    enum class Kind {
      Missing,  // no file at the path (or it can't be looked at)
      Open,     // SQLite couldn't open it
      Read,     // it opened but couldn't be read
    };
    Kind kind;
    std::string message;  // SQLite's, for Open and Read
  };

  // One call's read transaction; ended when this goes.
  class Read {
   public:
    Read(Read&& other) noexcept;
    Read& operator=(Read&&) = delete;
    ~Read();
    Connection& db() { return *db_; }
    // The file's PRAGMA user_version as this transaction sees it.
    std::int64_t user_version() const { return version_; }

   private:
    friend class Reader;
    Read(Connection* db, std::int64_t version) : db_(db), version_(version) {}
    Connection* db_ = nullptr;
    std::int64_t version_ = 0;
  };

  // Checks the path, opens the connection when there is none, and begins a read transaction.
  std::expected<Read, Failure> begin();
  // Lets the connection go; the next begin() opens the file afresh.
  void drop();
  bool is_open() const { return db_.is_open(); }

 private:
  std::filesystem::path path_;
  Connection db_;
  // The file the connection has open, as it was when last looked at.
  struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
  };
  static bool same(const Seen& a, const Seen& b);
  Seen seen_;
};

}  // namespace quill::mcp::sql
