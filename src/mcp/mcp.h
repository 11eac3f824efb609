// The MCP server that AI desktop applications start as "quill --mcp": JSON-RPC 2.0 over standard
// input and output, one JSON object per line each way, answered strictly one at a time.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/sql.h"
#include "util/json.h"

namespace quill::mcp {

using util::Json;

// The two files of the application's data folder the server works on. Plain paths: nothing is
// opened or checked when they are made.
struct Paths {
  std::filesystem::path notes_db;
  std::filesystem::path settings;
};

// What the server keeps from one request to the next: the two paths and its read connection to
// "notes.db" (settings are still read afresh on every call).
struct Session {
  explicit Session(Paths p) : paths(std::move(p)), notes(paths.notes_db) {}
  Paths paths;
  sql::Reader notes;
};

// The data folder is the desktop application's: $XDG_DATA_HOME/<bundle id> when that variable is
// an absolute path, else ~/.local/share/<bundle id>. None without a home folder.
std::optional<Paths> paths_from(const char* home, const char* xdg_data_home);

// Newest first; the first is what a client asking for anything else gets.
inline constexpr std::array<std::string_view, 4> PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;

Json reply(const Json& id, Json result);
Json error_reply(const Json& id, int code, std::string_view message);

// One incoming line to the object to write back, or nothing (notifications, client replies).
std::optional<Json> handle(Session& session, std::string_view line);

// The line to write back for one incoming line (without its line feed), or nothing. The id
// comes back exactly as the client wrote it, only the white space between its tokens removed.
std::optional<std::string> answer(Session& session, std::string_view line);

// The read-answer loop over any pair of streams, one session for its whole run; returns the exit
// code.
int serve(const Paths& paths, std::FILE* in, std::FILE* out, std::FILE* err);

// Serves the Model Context Protocol over standard input and output until input ends;
// returns the process exit code.
int run_stdio();

}  // namespace quill::mcp
