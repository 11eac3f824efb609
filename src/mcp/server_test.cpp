// The protocol layer: what each kind of line is answered with, byte for byte.
#include <gtest/gtest.h>

#include "mcp/gate.h"
#include "mcp/mcp.h"
#include "mcp/tools.h"
#include "support/temp_dir.h"

namespace quill::mcp {
namespace {

// The members are built in this order, each from the one before: the paths need the folder and the
// session needs the paths. They go in reverse, so the session is gone before its folder is.
class Handle : public ::testing::Test {
 protected:
  test::TempDir dir;
  Paths paths{dir / "notes.db", dir / "settings.json"};
  Session session{paths};

  // The line written back, or "<none>".
  std::string answer(std::string_view line) {
    // The mcp:: is needed: a plain answer would find this member function instead of the one under
    // test.
    auto out = mcp::answer(session, line);
    return out ? *out : "<none>";
  }
};

// Whole replies are compared, so the order of members and the absence of spaces are checked too.
// "notifications/initialized" is there twice, since the id decides: without one it gets no reply,
// with one it is an unknown method. The unknown tools are expected to fail by name although the
// switch is off here, so the name has to be looked up before the switch.
TEST_F(Handle, AnswersEachKindOfLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"not json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":"x","method":"ping","params":[1]})", R"({"jsonrpc":"2.0","id":"x","result":{}})"},
      {R"({"id":{"a":1},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"a":1},"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
      {R"([{"id":1,"method":"ping"}])", "<none>"},
      {"5", "<none>"},
      {R"("ping")", "<none>"},
      {R"({"id":1,"result":{}})", "<none>"},
      {R"({"id":1,"error":{}})", "<none>"},
      {R"({"id":1})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"id":2,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"id":3,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"drop_tables"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool: drop_tables"}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":7}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: "}})"},
      {R"({"id":6,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: "}})"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(answer(line), expected) << line;
}

// An unknown version, one that isn't a string and params that are null all end at the newest
// version, not in an error.
TEST_F(Handle, InitializeAgreesOnAKnownVersionOrOffersTheNewest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":20241105})", "2025-11-25"},
      {"null", "2025-11-25"},
  };
  for (const auto& [params, version] : cases) {
    // In a format string {{ and }} stand for single braces, and only the {} after "params": is
    // filled in.
    const std::string line = fmt::format(R"({{"id":1,"method":"initialize","params":{}}})", params);
    // The application's version is written out here, so this text has to change together with
    // build::APP_VERSION.
    EXPECT_EQ(answer(line),
              fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"protocolVersion":"{}",)"
                          R"("capabilities":{{"tools":{{}}}},"serverInfo":{{"name":"quill",)"
                          R"("version":"1.5.5"}}}}}})",
                          version))
        << params;
  }
  // Params left out altogether behave like null ones.
  EXPECT_NE(answer(R"({"id":1,"method":"initialize"})").find(R"("protocolVersion":"2025-11-25")"),
            std::string::npos);
}

// The expected text is printed through Json, so it arrives with its quotes and escapes and can be
// joined in right after "text":.
TEST_F(Handle, ToolCallsGoThroughTheGate) {
  // With no settings file the switch is off; arguments null or missing mean {}.
  const std::string off = util::to_compact(Json(std::string(SWITCH_OFF_TEXT)));
  for (std::string_view params :
       {R"({"name":"list_meetings"})", R"({"name":"list_meetings","arguments":null})"}) {
    const std::string line = fmt::format(R"({{"id":1,"method":"tools/call","params":{}}})", params);
    // The closed switch shows as a result with isError true, not as a JSON-RPC error.
    EXPECT_EQ(answer(line),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)" + off +
                  R"(}],"isError":true}})");
  }
  // A list as arguments is refused before the switch is looked at.
  EXPECT_NE(
      answer(R"({"id":1,"method":"tools/call","params":{"name":"get_meeting","arguments":[]}})")
          .find("Arguments must be an object."),
      std::string::npos);
}

TEST_F(Handle, EchoesTheIdAsTheClientWroteIt) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       "123456789012345678901234567890"},
      {R"({"id":1e2,"method":"ping"})", "1e2"},
      {R"({"id":-0,"method":"ping"})", "-0"},
      {R"({"id":1.50,"method":"ping"})", "1.50"},
      {R"({"id":18446744073709551616,"method":"nope"})", "18446744073709551616"},
      {R"({"id":"\u0041 b","method":"ping"})", R"("\u0041 b")"},
      {R"({ "id" : [ 1.0 , { "k" : "a b" } ] , "method":"ping"})", R"([1.0,{"k":"a b"}])"},
      {R"({"\u0069d":7E+1,"method":"ping"})", "7E+1"},
      // A repeated id: the parser keeps the later one, and so does the echo.
      {R"({"id":1,"id":2.0,"method":"ping"})", "2.0"},
      {R"({"id":5.00})", "5.00"},
  };
  for (const auto& [line, id] : cases) {
    const std::string out = answer(line);
    // Only the beginning is compared, up to the comma after the id, because some rows end in a
    // result and others in an error.
    EXPECT_TRUE(out.starts_with(fmt::format(R"({{"jsonrpc":"2.0","id":{},)", id)))
        << line << " -> " << out;
    // The id is spliced into finished text, so the whole reply is parsed again to show that it is
    // still JSON.
    EXPECT_TRUE(util::parse(out).has_value()) << out;
  }
}

// The id in the reply is null even where the line has a readable one, because nothing is taken
// from a line that the parser refuses.
TEST_F(Handle, RefusesNulBytesAndDeepNestingAsMalformed) {
  using namespace std::string_literals;
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  // deep(2) gives [[]]: n lists, one inside the other.
  auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The s suffix keeps the full length of a literal; made from a plain char pointer, the string
  // would end at the \0.
  const std::string lines[] = {
      "{\"id\":1,\"method\":\"ping\"}\0garbage"s,
      "{\"id\":1,\"method\":\"ping\"\0}"s,
      R"({"id":)" + deep(48'000) + R"(,"method":"ping"})",
      R"({"id":1,"method":"ping","params":)" + deep(50'000) + "}",
      R"({"id":1,"method":"tools/call","params":{"name":"list_meetings","arguments":{"a":)" +
          deep(100'000) + "}}}",
      R"({"id":1,"method":"ping","params":)" + deep(util::MAX_JSON_DEPTH) + "}",
  };
  // The object around params is a level of its own, so deep(MAX_JSON_DEPTH) inside it is one level
  // too many. The message is cut to 80 characters because the longest line has over 200,000.
  for (const auto& line : lines) EXPECT_EQ(answer(line), parse_error) << line.substr(0, 80);
  // One level less is an ordinary request.
  EXPECT_EQ(answer(R"({"id":1,"method":"ping","params":)" + deep(util::MAX_JSON_DEPTH - 1) + "}"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(Catalogue, ListsTheFiveToolsWithTheirSchemas) {
  const Json list = tools();
  // An ASSERT, since the indexes below would be out of range in a shorter list.
  ASSERT_EQ(list.size(), 5u);
  const char* names[] = {"list_meetings", "search_meetings", "get_meeting", "list_todos",
                         "complete_todo"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(list[i]["name"], names[i]);
  // A tool without mandatory arguments leaves "required" out, where an empty list would fail this
  // check.
  EXPECT_FALSE(list[0]["inputSchema"].contains("required"));
  EXPECT_FALSE(list[3]["inputSchema"].contains("required"));
  EXPECT_EQ(util::to_compact(list[2]),
            R"({"name":"get_meeting","description":"One Quill meeting: title, date, summary, )"
            R"(decisions, action items and speakers. The transcript only when asked (long ones )"
            R"(are cut).","inputSchema":{"type":"object","properties":{"id":{"type":"integer",)"
            R"("description":"The meeting id from list_meetings or search_meetings."},)"
            R"("include_transcript":{"type":"boolean","description":"Also return the transcript )"
            R"((default false)."}},"required":["id"]}})");
  // The bounds shown to clients have to agree with what list_todos enforces, a default of 50 and a
  // maximum of 100.
  EXPECT_EQ(util::to_compact(list[3]["inputSchema"]["properties"]["limit"]),
            R"({"type":"integer","minimum":1,"maximum":100,"description":"How many to return )"
            R"((default 50)."})");
  EXPECT_EQ(util::to_compact(list[3]["inputSchema"]["properties"]["status"]["enum"]),
            R"(["open","done","waiting"])");
  // A second call must give an equal list.
  EXPECT_EQ(list, tools());
}

TEST(DataFolder, FollowsTheDesktopApplication) {
  EXPECT_FALSE(paths_from(nullptr, "/x").has_value());
  EXPECT_EQ(paths_from("/home/a", nullptr)->notes_db,
            "/home/a/.local/share/com.larkwell.quill/notes.db");
  // An absolute XDG_DATA_HOME takes the place of the whole /home/a/.local/share part.
  EXPECT_EQ(paths_from("/home/a", "/data")->settings, "/data/com.larkwell.quill/settings.json");
  // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
  EXPECT_EQ(paths_from("/home/a", "rel")->notes_db,
            "/home/a/.local/share/com.larkwell.quill/notes.db");
}

}  // namespace
}  // namespace quill::mcp
