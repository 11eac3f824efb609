// Test-only: a "notes.db" as a newer version of the program leaves it, and the bytes of a
// database's files, to show that a file is left exactly as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/notes_store.h"
#include "store/sqlite.h"
#include "util/crypto.h"

namespace quill::store::testing {

enum class NewerLeft {
  Closed,  // the newer program closed the file: everything is in the file itself
  InLog,   // it ended without copying its write-ahead log into the file: its last changes, the
           // version among them, are only in the log, which is there with its index
};

inline const char* name_of(NewerLeft how) { return how == NewerLeft::Closed ? "closed" : "in log"; }

// Turns the store file at `path` (no connection open on it) into one a newer version left: a
// table of its own and its version above ours.
inline void leave_as_newer(const std::filesystem::path& path, NewerLeft how,
                           std::int64_t version = NOTES_SCHEMA_VERSION + 1) {
  auto conn = Connection::open(path.string());
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode = WAL;"));
  if (how == NewerLeft::InLog) {
    ASSERT_TRUE(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    int persist = 1;
    sqlite3_file_control(conn->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    conn->leave_log_on_close();
  }
  auto r = conn->execute_batch(
      fmt::format("CREATE TABLE newer_things (x); PRAGMA user_version = {};", version));
  ASSERT_TRUE(r) << r.error().message;
}

// SHA-256 (hex) of the file and of its "-wal" and "-shm" companions that exist, by file name.
inline std::map<std::string, std::string> file_hashes(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = path.string() + suffix;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    auto digest = util::sha256_file(file);
    EXPECT_TRUE(digest) << file;
    std::string hex;
    if (digest)
      for (auto b : *digest) hex += fmt::format("{:02x}", b);
    out[file.filename().string()] = hex;
  }
  return out;
}

}  // namespace quill::store::testing
