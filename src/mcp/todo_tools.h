// The two to-do tools: list_todos reads through the gate's read-only connection; complete_todo
// ticks one to-do off or reopens it through the meeting store, exactly as the user would.
#pragma once

#include <expected>
#include <string>

#include "mcp/gate.h"

namespace quill::mcp {

ToolResult list_todos(sql::Connection& db, const Json& args);

// Opens "notes.db" read-write on its own (never creating it, and never writing a file made by a
// newer version, which stays exactly as it is); a refusal is a sentence for the user.
std::expected<Json, std::string> complete_todo(const Paths& paths, const Json& args);

std::string update_error(std::string_view store_error);

}  // namespace quill::mcp
