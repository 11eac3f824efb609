/*
 * Prepares one statement, binds each parameter according to the variant alternative it holds,
 * steps through to the end and returns the connection's change count. Once the prepare succeeds,
 * each way out finalizes the statement.
 */
#include "knowledge/sql.h"

#include <sqlite3.h>

namespace quill::knowledge {

store::SqlResult<int> exec(store::Connection& conn, const char* sql,
                           std::initializer_list<Param> params) {
  sqlite3* db = conn.handle();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
  // SQLite numbers parameters from 1, so the index goes up before each bind.
  int index = 0;
  for (const auto& p : params) {
    ++index;
    if (std::holds_alternative<std::monostate>(p)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (auto* i = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (auto* t = std::get_if<std::string>(&p)) {
      rc = sqlite3_bind_text64(stmt, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& b = std::get<Blob>(p).bytes;
      rc = sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      // Taken before the finalize, while the connection still describes this failure.
      auto e = conn.last_error(rc);
      sqlite3_finalize(stmt);
      return std::unexpected(e);
    }
  }
  // Rows are discarded, but stepping must go on until SQLITE_DONE for the statement to complete.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    auto e = conn.last_error(rc);
    sqlite3_finalize(stmt);
    return std::unexpected(e);
  }
  sqlite3_finalize(stmt);
  return conn.changes();
}

}  // namespace quill::knowledge
