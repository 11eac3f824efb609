#include "mcp/sql.h"

#include <fmt/format.h>

namespace quill::mcp::sql {

std::expected<Connection, Error> Connection::open_read_only(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { sqlite3_close(db_); }

std::expected<Statement, Error> Statement::prepare(const Connection& db, std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(db.handle(), text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(Error{sqlite3_errmsg(db.handle())});
  }
  return Statement(stmt);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::expected<void, Error> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(Error{sqlite3_errmsg(sqlite3_db_handle(stmt_))});
}

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, Error> Statement::bind(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind(int index, std::nullopt_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

std::expected<void, Error> Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

std::expected<void, Error> Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

std::expected<bool, Error> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(Error{sqlite3_errmsg(sqlite3_db_handle(stmt_))});
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

namespace {
const char* type_name(int type) {
  switch (type) {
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

Error wrong_type(int column, int type) {
  return Error{fmt::format("Invalid column type {} at index: {}", type_name(type), column)};
}
}  // namespace

std::expected<std::int64_t, Error> Statement::integer(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(wrong_type(column, type));
  return sqlite3_column_int64(stmt_, column);
}

std::expected<std::string, Error> Statement::text(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return std::unexpected(wrong_type(column, type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::expected<std::optional<std::int64_t>, Error> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  auto v = integer(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

std::expected<std::optional<std::string>, Error> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto v = text(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

}  // namespace quill::mcp::sql
