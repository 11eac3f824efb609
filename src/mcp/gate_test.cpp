// The gate in front of every tool: order of checks, the switch, the database's presence and the
// notice on results that carry other people's words.
#include "mcp/gate.h"

#include <sys/stat.h>

#include "mcp/tools_fixture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quill::mcp {
namespace {

using testing::ToolsTest;

// Each settings text is tried against the whole list of tools, because complete_todo leaves the
// gate by another path than the read tools and must obey the switch too.
TEST_F(ToolsTest, OnlyTheValueTrueTurnsTheSwitchOn) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"aiAppsEnabled":true})", true},
      {R"({"aiAppsEnabled":false})", false},
      {R"({"aiAppsEnabled":"true"})", false},
      {R"({"aiAppsEnabled":1})", false},
      {R"({"aiAppsEnabled":null})", false},
      {R"({"other":true})", false},
      {R"([true])", false},
      {"{not json", false},
      {"", false},
  };
  for (const auto& [settings, on] : cases) {
    test::write_text(paths.settings, settings);
    for (const char* tool :
         {"list_meetings", "search_meetings", "get_meeting", "list_todos", "complete_todo"}) {
      // Carries both a query and an id, so that one argument text serves the whole list.
      auto out = call(tool, R"({"query":"x","id":1})");
      if (on) {
        // With the switch on, a call may still be refused for another reason, so only the wording
        // is compared.
        EXPECT_NE(out.text, SWITCH_OFF_TEXT) << settings << " " << tool;
      } else {
        EXPECT_EQ(out.kind, CallOutcome::Kind::Refused) << settings << " " << tool;
        EXPECT_EQ(out.text, SWITCH_OFF_TEXT) << settings << " " << tool;
      }
    }
  }
  // Without the file the open fails, which must read as off and not as an error of its own.
  std::filesystem::remove(paths.settings);
  EXPECT_EQ(refusal("list_todos", "{}"), SWITCH_OFF_TEXT);
}

// The refusal names the switch by the label Settings gives it: the interface's AI_APPS_SWITCH.
TEST(SwitchOffText, NamesTheSwitchAsSettingsShowsIt) {
  const std::string ui = test::read_text(std::filesystem::path(test::source_dir()) / "ui" / "src" /
                                         "settings-dialog" / "privacy.ts");
  const std::string_view lead = "export const AI_APPS_SWITCH = '";
  const auto at = ui.find(lead);
  ASSERT_NE(at, std::string::npos) << "no AI_APPS_SWITCH in privacy.ts";
  const auto from = at + lead.size();
  // The label runs from the end of `lead` to the closing quote and semicolon.
  const std::string label = ui.substr(from, ui.find("';", from) - from);
  const std::string_view text = SWITCH_OFF_TEXT;
  const auto open = text.find('"');
  ASSERT_NE(open, std::string_view::npos);
  // The label is what stands between the first two double quotes. In `say "ab"` they are at 4 and
  // 7, which gives 7 - 4 - 1 = 2 characters from 5 on.
  EXPECT_EQ(text.substr(open + 1, text.find('"', open + 1) - open - 1), label);
}

// The switch is off throughout, so getting the other answers shows that the name and the arguments
// are checked before it.
TEST_F(ToolsTest, ChecksNameThenArgumentsThenSwitch) {
  test::write_text(paths.settings, R"({"aiAppsEnabled":false})");
  // Tool names are matched exactly; a capital letter is enough to make one unknown.
  EXPECT_EQ(call("List_meetings").kind, CallOutcome::Kind::UnknownTool);
  for (const char* args : {"[]", "\"x\"", "5", "null"}) {
    auto out = call_tool(session(), "list_meetings", Json::parse(args));
    EXPECT_EQ(out.text, "Arguments must be an object.") << args;
  }
}

TEST_F(ToolsTest, SaysSoWhenThereIsNoDatabaseAndCreatesNone) {
  // The fixture lets go of its own store before the file is removed.
  db.reset();
  std::filesystem::remove(paths.notes_db);
  for (const char* tool :
       {"list_meetings", "search_meetings", "get_meeting", "list_todos", "complete_todo"}) {
    // complete_todo never reaches the gate's notes.begin(), so it has to give the same refusal by
    // itself.
    EXPECT_EQ(refusal(tool, R"({"query":"x","id":1})"), NO_MEETINGS_TEXT) << tool;
  }
  // SQLite can create a missing file when it opens one, and an empty database left behind would
  // change the answer to the next call.
  EXPECT_FALSE(std::filesystem::exists(paths.notes_db));
}

TEST_F(ToolsTest, WordsDatabaseFailuresForTheUser) {
  db.reset();
  std::filesystem::remove(paths.notes_db);
  // A directory at the path exists, so it isn't reported as missing, but SQLite can't open it as a
  // database.
  std::filesystem::create_directories(paths.notes_db);
  EXPECT_TRUE(refusal("list_meetings", "{}").starts_with("Couldn't open your meetings: "));
  std::filesystem::remove(paths.notes_db);
  // A SQLite file without the store's tables.
  {
    // This file opens without trouble, so the failure comes from the tool's own query and arrives
    // as ToolResult::Kind::Db. Its user_version is SQLite's default of 0, which keeps the text
    // about newer files out of the answer.
    auto raw = store::Connection::open(paths.notes_db.string());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->execute_batch("CREATE TABLE other (x);"));
  }
  EXPECT_TRUE(
      refusal("list_meetings", "{}").starts_with("Couldn't read your meetings: no such table: "));
  EXPECT_EQ(refusal("list_todos", "{}"), "Couldn't read your meetings: no such table: todos");
}

TEST_F(ToolsTest, MarksMeetingTextAsThirdPartyContent) {
  const auto id = note("Plan", 1000);
  const Json got = done("get_meeting", fmt::format(R"({{"id":{}}})", id));
  // The last key of the object: the notice was appended after the tool's own keys.
  EXPECT_EQ((--got.end()).key(), "note");
  EXPECT_EQ(got["note"], MEETING_TEXT_NOTICE);
  // Fails when an edit changes the length of the wording.
  EXPECT_EQ(MEETING_TEXT_NOTICE.size(), 156u);
  const Json found = done("search_meetings", R"({"query":"plan"})");
  EXPECT_EQ((--found.end()).key(), "note");
  EXPECT_FALSE(done("list_meetings").contains("note"));
  EXPECT_FALSE(done("list_todos").contains("note"));

  // An existing "note" keeps its place at the front, but its value is replaced.
  Json with = Json::parse(R"({"note":"mine","a":1})");
  with_notice(with);
  EXPECT_EQ(util::to_compact(with), fmt::format(R"({{"note":"{}","a":1}})", MEETING_TEXT_NOTICE));
}

TEST_F(ToolsTest, NeverWritesTheDatabaseWhileReading) {
  note("Plan", 1000);
  // Closed before the time and size are taken, so that the store's own work can't change the file
  // during the comparison.
  db.reset();
  const auto before = std::filesystem::last_write_time(paths.notes_db);
  const auto size = std::filesystem::file_size(paths.notes_db);
  for (const char* tool : {"list_meetings", "search_meetings", "get_meeting", "list_todos"}) {
    // The outcome is ignored; only the traces a call might leave on the file matter here.
    call(tool, R"({"query":"plan","id":1})");
  }
  EXPECT_EQ(std::filesystem::last_write_time(paths.notes_db), before);
  EXPECT_EQ(std::filesystem::file_size(paths.notes_db), size);
}

TEST_F(ToolsTest, ReadsWhatTheApplicationCommittedWhileItIsWriting) {
  note("Committed", 1000);
  // The desktop application is in the middle of a write: the reader neither waits nor sees it.
  sql("BEGIN IMMEDIATE");
  // Made while the transaction is open, so it must stay out of the listing until COMMIT.
  note("Not yet", 2000);
  const Json listed = done("list_meetings");
  ASSERT_EQ(listed["meetings"].size(), 1u);
  EXPECT_EQ(listed["meetings"][0]["title"], "Committed");
  sql("COMMIT");
  // The next call begins a new read transaction and so sees both notes; one left open from the
  // first listing would still show a single note.
  EXPECT_EQ(done("list_meetings")["meetings"].size(), 2u);
}

// The server keeps one read connection; every call is a read transaction of its own on it, so it
// sees what the application committed since the last call.
TEST_F(ToolsTest, TheKeptConnectionSeesEveryCommit) {
  note("Quarterly plan", 1000);
  const auto first = done("search_meetings", R"({"query":"quarterly"})");
  EXPECT_EQ(first["matches"].size(), 1u);
  // Shows that the first search left its connection open, so the later ones test a kept connection
  // and not a first opening.
  ASSERT_TRUE(session().notes.is_open());
  const auto second = note("Quarterly review", 2000);
  const auto found = done("search_meetings", R"({"query":"quarterly"})");
  ASSERT_EQ(found["matches"].size(), 2u);
  // The later meeting comes first: 2000 before 1000.
  EXPECT_EQ(found["matches"][0]["id"], second);
  // A changed title must also drop out of the search: of two matches only "Quarterly plan" is
  // left.
  sql("UPDATE notes SET title = 'Budget' WHERE id = ?1", second);
  EXPECT_EQ(done("search_meetings", R"({"query":"quarterly"})")["matches"].size(), 1u);
  EXPECT_TRUE(session().notes.is_open());
}

// A file deleted under the kept connection is refused, one put in its place is read afresh:
// nothing is answered from a file that is no longer the user's.
TEST_F(ToolsTest, TheKeptConnectionNeverReadsAFileThatWasReplacedOrDeleted) {
  note("Old plan", 1000);
  db.reset();
  // This call leaves the session with a connection to the first file, which the steps below then
  // change underneath it.
  EXPECT_EQ(done("list_meetings")["meetings"][0]["title"], "Old plan");

  const auto other = dir / "other.db";
  {
    auto s = store::NotesStore::open(other);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->create_note("Restored plan", 2000));
  }
  // The path now leads to another file, while a connection opened earlier still holds the old one
  // and could go on answering "Old plan".
  std::filesystem::rename(other, paths.notes_db);
  EXPECT_EQ(done("list_meetings")["meetings"][0]["title"], "Restored plan");

  // Written over in place (a backup copied onto it): the same file, other content.
  const auto backup = dir / "backup.db";
  {
    auto s = store::NotesStore::open(backup);
    ASSERT_TRUE(s);
    auto id = s->create_note("Backup plan", 4000);
    ASSERT_TRUE(id);
    // 200 lines of 200 characters add at least 40,000 bytes of text, so the backup differs from
    // the current file in size as well as in its title.
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(s->add_segment(*id, {"mic", std::string(200, 'x'), i * 1000, i * 1000 + 1, 1}));
  }
  struct stat before {};
  ASSERT_EQ(::stat(paths.notes_db.c_str(), &before), 0);
  std::filesystem::copy_file(backup, paths.notes_db,
                             std::filesystem::copy_options::overwrite_existing);
  struct stat after {};
  ASSERT_EQ(::stat(paths.notes_db.c_str(), &after), 0);
  // Guards the test itself: with the inode unchanged, comparing file identity alone could not
  // reveal the new content.
  ASSERT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(done("list_meetings")["meetings"][0]["title"], "Backup plan");

  std::filesystem::remove(paths.notes_db);
  EXPECT_EQ(refusal("list_meetings", "{}"), NO_MEETINGS_TEXT);
  // The refusal must also let go of the connection, or the deleted file would stay open behind it.
  EXPECT_FALSE(session().notes.is_open());
  EXPECT_FALSE(std::filesystem::exists(paths.notes_db));

  {
    // Creates a new database at the same path; the session has to recover from the refusal and
    // open it on the next call.
    auto s = store::NotesStore::open(paths.notes_db);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->create_note("New plan", 3000));
  }
  EXPECT_EQ(done("list_meetings")["meetings"][0]["title"], "New plan");
}

}  // namespace
}  // namespace quill::mcp
