/*
 * Takes a tool call through its checks and on to the tool, and turns what comes back into a
 * CallOutcome. Name, argument shape and the switch are checked before the database is touched.
 * complete_todo then goes its own way with the paths, while the read tools run inside a
 * transaction begun on the session's connection. Their ToolResult is judged only after that
 * transaction's scope has closed.
 */
#include "mcp/gate.h"

#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "mcp/meeting_tools.h"
#include "mcp/todo_tools.h"
#include "store/notes_store.h"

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
  // Read on every call, so the switch takes effect at once; plain system calls keep that cheap.
  const int fd = ::open(settings.c_str(), O_RDONLY | O_CLOEXEC);
  // A settings file that can't be opened, read or parsed counts as switched off.
  if (fd < 0) return false;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before it delivers anything; that is no failure, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto parsed = util::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("aiAppsEnabled");
  // The type is checked before the value is fetched: 1 and "true" count as off, and get<bool>
  // would throw on a string.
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

}  // namespace

CallOutcome call_tool(Session& session, std::string_view name, const Json& arguments) {
  const auto tool = tool_named(name);
  if (!tool) return CallOutcome::unknown_tool();
  if (!arguments.is_object()) return CallOutcome::refused("Arguments must be an object.");
  const Paths& paths = session.paths;
  if (!ai_apps_enabled(paths.settings)) return CallOutcome::refused(std::string(SWITCH_OFF_TEXT));

  // Handled before notes.begin(), so this call opens no read transaction on the session's
  // connection.
  if (*tool == Tool::CompleteTodo) {
    auto done = complete_todo(paths, arguments);
    if (!done) return CallOutcome::refused(std::move(done.error()));
    return CallOutcome::done(std::move(*done));
  }

  // Both are declared outside the block because they are needed after `read` is gone, and drop()
  // must not run while `read` is still using the connection.
  ToolResult result;
  std::int64_t version = 0;
  {
    auto read = session.notes.begin();
    if (!read) {
      switch (read.error().kind) {
        case sql::Reader::Failure::Kind::Missing:
          return CallOutcome::refused(std::string(NO_MEETINGS_TEXT));
        case sql::Reader::Failure::Kind::Open:
          return CallOutcome::refused("Couldn't open your meetings: " + read.error().message);
        case sql::Reader::Failure::Kind::Read:
          return CallOutcome::refused("Couldn't read your meetings: " + read.error().message);
      }
    }
    // Taken before the tool runs, so that a failed query can still be explained by the file's
    // version.
    version = read->user_version();
    switch (*tool) {
      case Tool::ListMeetings:
        result = list_meetings(read->db(), arguments);
        break;
      case Tool::SearchMeetings:
        result = search_meetings(read->db(), arguments);
        break;
      case Tool::GetMeeting:
        result = get_meeting(read->db(), arguments);
        break;
      case Tool::ListTodos:
        result = list_todos(read->db(), arguments);
        break;
      // Already returned above; the case only completes the switch.
      case Tool::CompleteTodo:
        break;
    }
  }
  switch (result.kind) {
    case ToolResult::Kind::Db:
      // Whatever went wrong, the next call starts from a connection of its own.
      session.notes.drop();
      // The version matters only once a read has failed. A file at or below NOTES_SCHEMA_VERSION
      // gets the plain message instead.
      if (version > store::NOTES_SCHEMA_VERSION) {
        return CallOutcome::refused(fmt::format(
            "Couldn't read your meetings: {}, and it doesn't read the way this one expects ({}).",
            store::newer_file_text(paths.notes_db.filename().string(), version), result.text));
      }
      return CallOutcome::refused("Couldn't read your meetings: " + result.text);
    case ToolResult::Kind::Refused:
      return CallOutcome::refused(std::move(result.text));
    case ToolResult::Kind::Ok:
      break;
  }
  // list_meetings and list_todos results go out without the notice.
  if (*tool == Tool::GetMeeting || *tool == Tool::SearchMeetings) with_notice(result.value);
  return CallOutcome::done(std::move(result.value));
}

}  // namespace quill::mcp
