#include "mcp/gate.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "mcp/meeting_tools.h"
#include "mcp/todo_tools.h"

namespace quill::mcp {

void with_notice(Json& result) {
  if (!result.is_object()) return;
  // ordered_json keeps an existing key where it is and appends a new one.
  result["note"] = MEETING_TEXT_NOTICE;
}

std::string read_error(const sql::Error& error) {
  return "Couldn't read your meetings: " + error.message;
}

bool ai_apps_enabled(const std::filesystem::path& settings) {
  std::ifstream in(settings, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  const std::string text = buf.str();
  const auto parsed = util::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("aiAppsEnabled");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

namespace {

enum class Tool { ListMeetings, SearchMeetings, GetMeeting, ListTodos, CompleteTodo };

std::optional<Tool> tool_named(std::string_view name) {
  if (name == "list_meetings") return Tool::ListMeetings;
  if (name == "search_meetings") return Tool::SearchMeetings;
  if (name == "get_meeting") return Tool::GetMeeting;
  if (name == "list_todos") return Tool::ListTodos;
  if (name == "complete_todo") return Tool::CompleteTodo;
  return std::nullopt;
}

bool file_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

CallOutcome call_tool(const Paths& paths, std::string_view name, const Json& arguments) {
  const auto tool = tool_named(name);
  if (!tool) return CallOutcome::unknown_tool();
  if (!arguments.is_object()) return CallOutcome::refused("Arguments must be an object.");
  if (!ai_apps_enabled(paths.settings)) return CallOutcome::refused(std::string(SWITCH_OFF_TEXT));

  if (*tool == Tool::CompleteTodo) {
    auto done = complete_todo(paths, arguments);
    if (!done) return CallOutcome::refused(std::move(done.error()));
    return CallOutcome::done(std::move(*done));
  }

  if (!file_exists(paths.notes_db)) return CallOutcome::refused(std::string(NO_MEETINGS_TEXT));
  auto db = sql::open_read_only(paths.notes_db);
  if (!db) return CallOutcome::refused("Couldn't open your meetings: " + db.error().message);

  ToolResult result;
  switch (*tool) {
    case Tool::ListMeetings:
      result = list_meetings(*db, arguments);
      break;
    case Tool::SearchMeetings:
      result = search_meetings(*db, arguments);
      break;
    case Tool::GetMeeting:
      result = get_meeting(*db, arguments);
      break;
    case Tool::ListTodos:
      result = list_todos(*db, arguments);
      break;
    case Tool::CompleteTodo:
      break;
  }
  switch (result.kind) {
    case ToolResult::Kind::Db:
      return CallOutcome::refused("Couldn't read your meetings: " + result.text);
    case ToolResult::Kind::Refused:
      return CallOutcome::refused(std::move(result.text));
    case ToolResult::Kind::Ok:
      break;
  }
  if (*tool == Tool::GetMeeting || *tool == Tool::SearchMeetings) with_notice(result.value);
  return CallOutcome::done(std::move(result.value));
}

}  // namespace quill::mcp
