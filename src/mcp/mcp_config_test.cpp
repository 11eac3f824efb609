// Editing the AI applications' configuration files in temporary home folders.
#include "mcp/mcp_config.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace quill::mcp_config {
namespace {

using test::read_text;
using test::write_text;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ConfigFiles : public ::testing::Test {
 protected:
  test::TempDir home;
  AppLocations where = locations_for(home.path());
  fs::path cursor = config_path(AiApp::Cursor, where);
  fs::path claude = config_path(AiApp::Claude, where);
  static constexpr std::string_view EXE = "/opt/quill dir/quill";
};

TEST_F(ConfigFiles, LivesWhereTheApplicationsLookOnLinux) {
  EXPECT_EQ(claude, home.path() / ".config/Claude/claude_desktop_config.json");
  EXPECT_EQ(cursor, home.path() / ".cursor/mcp.json");
}

TEST_F(ConfigFiles, AddsToANewFileWithoutBackupAndPrivately) {
  fs::create_directories(where.cursor_dir);
  auto added = add_quill(AiApp::Cursor, where, EXE, "20250304-093000");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->path, cursor);
  EXPECT_FALSE(added->backup.has_value());
  const std::string expected =
      "{\n  \"mcpServers\": {\n    \"quill\": {\n      \"command\": \"/opt/quill dir/quill\",\n"
      "      \"args\": [\n        \"--mcp\"\n      ]\n    }\n  }\n}";
  EXPECT_EQ(added->entry, expected);
  EXPECT_EQ(read_text(cursor), expected + "\n");
  EXPECT_EQ(mode_of(cursor), 0600u);
  EXPECT_EQ(names_in(where.cursor_dir), std::vector<std::string>{"mcp.json"});
  EXPECT_EQ(util::to_compact(added->to_json()["backup"]), "null");
}

TEST_F(ConfigFiles, AddingAgainKeepsEverythingElseInOrderBacksUpAndKeepsPermissions) {
  write_text(claude,
             "\xEF\xBB\xBF{\"before\": 1, \"mcpServers\": {\"other\": {\"command\": \"x\"}, "
             "\"quill\": {\"command\": \"old\"}, \"last\": {}}, \"after\": [\"\xC3\xA9\"]}");
  ::chmod(claude.c_str(), 0644);
  const std::string original = read_text(claude);

  auto added = add_quill(AiApp::Claude, where, EXE, "20250304-093000");
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(added->backup.has_value());
  EXPECT_EQ(*added->backup,
            where.claude_dir / "claude_desktop_config.json.quill-backup-20250304-093000");
  EXPECT_EQ(read_text(*added->backup), original);
  EXPECT_EQ(mode_of(*added->backup), 0644u);
  EXPECT_EQ(mode_of(claude), 0644u);
  const std::string text = read_text(claude);
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  auto read = read_config(claude);
  ASSERT_TRUE(read);
  EXPECT_EQ(util::to_compact(*read),
            R"({"before":1,"mcpServers":{"other":{"command":"x"},"quill":{"command":)"
            R"("/opt/quill dir/quill","args":["--mcp"]},"last":{}},"after":["é"]})");

  // A second write within the same second overwrites that second's backup.
  ASSERT_TRUE(add_quill(AiApp::Claude, where, "/other/quill", "20250304-093000"));
  EXPECT_EQ(names_in(where.claude_dir),
            (std::vector<std::string>{"claude_desktop_config.json",
                                      "claude_desktop_config.json.quill-backup-20250304-093000"}));
  EXPECT_NE(read_text(*added->backup).find("/opt/quill dir/quill"), std::string::npos);
}

TEST_F(ConfigFiles, LeavesFilesItCannotUnderstandAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "isn't valid JSON"},
      {"  \n\t", "isn't valid JSON"},
      {"[1, 2]", "isn't valid JSON"},
      {"\"text\"", "isn't valid JSON"},
      {"{\"a\": 1} x", "isn't valid JSON"},
      {"{\"a\": 1,}", "isn't valid JSON"},
      {"{\"mcpServers\": null}", "has an mcpServers that isn't an object"},
      {"{\"mcpServers\": []}", "has an mcpServers that isn't an object"},
      {"{\"mcpServers\": \"quill\"}", "has an mcpServers that isn't an object"},
  };
  for (const auto& [content, refusal] : cases) {
    write_text(cursor, content);
    ::chmod(cursor.c_str(), 0640);
    auto added = add_quill(AiApp::Cursor, where, EXE, "20250304-093000");
    ASSERT_FALSE(added) << content;
    EXPECT_EQ(added.error().rfind(cursor.string(), 0), 0u) << added.error();
    EXPECT_NE(added.error().find(refusal), std::string::npos) << added.error();
    EXPECT_EQ(read_text(cursor), content);
    EXPECT_EQ(mode_of(cursor), 0640u);
    EXPECT_EQ(names_in(where.cursor_dir), std::vector<std::string>{"mcp.json"});
  }
  write_text(cursor, "[]");
  EXPECT_EQ(add_quill(AiApp::Cursor, where, EXE, "x").error(),
            cursor.string() +
                " isn't valid JSON, so Quill left it alone. Fix or remove it, then try again.");
  auto removed = remove_quill(AiApp::Cursor, where, "x");
  ASSERT_FALSE(removed);
  EXPECT_EQ(read_text(cursor), "[]");
}

TEST_F(ConfigFiles, ReportsAFileItCannotRead) {
  fs::create_directories(cursor);  // a folder where the file should be
  auto read = read_config(cursor);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Couldn't read " + cursor.string() + ": Is a directory");
}

TEST_F(ConfigFiles, RemovesOnlyAnEntryThatIsThere) {
  fs::create_directories(where.cursor_dir);
  // No file: nothing to remove, nothing written.
  auto none = remove_quill(AiApp::Cursor, where, "20250304-090000");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(names_in(where.cursor_dir).empty());

  ASSERT_TRUE(add_quill(AiApp::Cursor, where, EXE, "20250304-090000"));
  auto removed = remove_quill(AiApp::Cursor, where, "20250304-090100");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read_text(cursor), "{\n  \"mcpServers\": {}\n}\n");
  // The removal's backup holds the file with the entry.
  EXPECT_NE(read_text(where.cursor_dir / "mcp.json.quill-backup-20250304-090100").find("--mcp"),
            std::string::npos);

  auto again = remove_quill(AiApp::Cursor, where, "20250304-090200");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fs::exists(where.cursor_dir / "mcp.json.quill-backup-20250304-090200"));
}

TEST_F(ConfigFiles, KnowsWhetherAnApplicationIsInstalled) {
  EXPECT_FALSE(app_installed(AiApp::Cursor, where));
  auto refused = add_quill(AiApp::Cursor, where, EXE, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cursor isn't installed on this computer.");
  EXPECT_FALSE(fs::exists(where.cursor_dir));

  fs::create_directories(where.cursor_dir);
  EXPECT_TRUE(app_installed(AiApp::Cursor, where));
  write_text(home.path() / ".local/share/applications/claude-desktop.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(app_installed(AiApp::Claude, where));
}

TEST(ConfigApps, ParsesOnlyTheExactNames) {
  EXPECT_EQ(parse_app("claude"), AiApp::Claude);
  EXPECT_EQ(parse_app("cursor"), AiApp::Cursor);
  EXPECT_EQ(parse_app("Claude").error(), "Unknown app: Claude");
  EXPECT_EQ(parse_app("").error(), "Unknown app: ");
}

TEST(ConfigApps, NeedsAHomeFolderButNotForTheOwnPath) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::unsetenv("HOME");
  auto where = locations();
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error(), "Couldn't find your home folder.");
  auto self = own_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::path(*self).is_absolute());
  EXPECT_EQ(open_command("/tmp/a b"), (std::vector<std::string>{"xdg-open", "/tmp/a b"}));
  EXPECT_EQ(backup_stamp().size(), 15u);
}

}  // namespace
}  // namespace quill::mcp_config
