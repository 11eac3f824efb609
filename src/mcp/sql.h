// The tools' hold on "notes.db": the store's SQLite layer, opened the server's own way.
#pragma once

#include <expected>
#include <filesystem>

#include "store/sqlite.h"

namespace quill::mcp::sql {

using Error = store::SqlError;
using Connection = store::Connection;
using Statement = store::Statement;

// SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX only: the file is never created, and no pragma, busy
// time-out or migration is applied, so a reading AI application never changes the user's file
// and never waits on the desktop application's locks.
std::expected<Connection, Error> open_read_only(const std::filesystem::path& path);

}  // namespace quill::mcp::sql
