// The server's own small hold on SQLite: the tools open "notes.db" read-only with no pragma, no
// busy time-out and no migration, which the store's shared opening routine doesn't offer. Every
// value reaches SQL as a bound parameter.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace quill::mcp::sql {

// A SQLite failure: the library's own message text, shown to the user inside a sentence.
struct Error {
  std::string message;
};

class Connection {
 public:
  // SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX only: the file is never created.
  static std::expected<Connection, Error> open_read_only(const std::filesystem::path& path);
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  static std::expected<Statement, Error> prepare(const Connection& db, std::string_view text);
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  std::expected<void, Error> bind(int index, std::int64_t value);
  std::expected<void, Error> bind(int index, std::string_view value);
  std::expected<void, Error> bind(int index, std::nullopt_t);
  std::expected<void, Error> bind(int index, const std::optional<std::int64_t>& value);
  std::expected<void, Error> bind(int index, const std::optional<std::string>& value);

  // True while there is a row to read.
  std::expected<bool, Error> step();
  // Clears the last run and its bindings for another one.
  void reset();

  bool is_null(int column) const;
  // Strict readers: a value of another storage class is an error, not a silent conversion.
  std::expected<std::int64_t, Error> integer(int column) const;
  std::expected<std::string, Error> text(int column) const;
  std::expected<std::optional<std::int64_t>, Error> optional_integer(int column) const;
  std::expected<std::optional<std::string>, Error> optional_text(int column) const;

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::expected<void, Error> check_bind(int rc);
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace quill::mcp::sql
