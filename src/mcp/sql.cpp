#include "mcp/sql.h"

#include <sqlite3.h>

namespace quill::mcp::sql {

std::expected<Connection, Error> open_read_only(const std::filesystem::path& path) {
  return Connection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

}  // namespace quill::mcp::sql
