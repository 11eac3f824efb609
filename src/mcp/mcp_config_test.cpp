// Editing the AI applications' configuration files in temporary home folders.
#include "mcp/mcp_config.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp/mcpb.h"
#include "support/temp_dir.h"

namespace quill::mcp_config {
namespace {

using test::read_text;
using test::write_text;

// Only the nine permission bits: a regular file of mode 0600 has an st_mode of 0100600, and the
// mask drops the file-type part.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sorted, because a directory iterator gives its entries in no set order. Tests compare the whole
// list, so a leftover temporary file or an unwanted backup fails them as surely as a missing file
// does.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An executable script at `path`.
void program_at(const fs::path& path, fs::perms perms = fs::perms(0755)) {
  write_text(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

// A home whose PATH holds both applications' programs, and no other place to look.
AppLocations with_both_programs(const fs::path& home) {
  // add_quill refuses an application whose program it can't find, so both programs must be there
  // before a test can get as far as the files.
  program_at(home / "programs" / "cursor");
  program_at(home / "programs" / "claude-desktop");
  // An empty folder serves as XDG_DATA_DIRS; left unset, it would default to
  // /usr/local/share:/usr/share, and the desktop entries of the computer running the tests would
  // count.
  fs::create_directories(home / "share");
  return locations_for(home,
                       {(home / "programs").string(), std::nullopt, (home / "share").string()});
}

// A fresh home for each test. Members are initialised in the order they are declared, so `home`,
// `where` and the two paths must stay in this order. EXE has a space in it, to show that the path
// reaches the file in one piece.
class ConfigFiles : public ::testing::Test {
 protected:
  test::TempDir home;
  AppLocations where = with_both_programs(home.path());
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
  // One text serves both checks: the returned snippet has no line feed at its end, and the file
  // has exactly that one character more.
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
  // Each part of this content has a check below: the byte order mark, keys before and after
  // mcpServers, a non-ASCII letter, and a quill entry between two others, which would move if it
  // were removed and appended instead of replaced.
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
  // The surviving backup holds the state between the two calls: it names EXE, which the first call
  // wrote, so it can't be the copy of the original.
  EXPECT_NE(read_text(*added->backup).find("/opt/quill dir/quill"), std::string::npos);
}

TEST_F(ConfigFiles, LeavesFilesItCannotUnderstandAlone) {
  // Each content goes with the part of the refusal it must cause. Valid JSON whose top level isn't
  // an object, such as [1, 2], gets the same words as broken JSON. An mcpServers of null is
  // refused too: it doesn't count as a missing key.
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
    // Content, mode and folder listing are all as before, so the refusal has to come before the
    // backup is made as well as before the file is replaced.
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

  // The file exists this time but holds no entry, and the missing backup shows that the call
  // stopped before writing.
  auto again = remove_quill(AiApp::Cursor, where, "20250304-090200");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fs::exists(where.cursor_dir / "mcp.json.quill-backup-20250304-090200"));
}

// The search reads HOME, PATH, XDG_DATA_HOME and XDG_DATA_DIRS of the process, set here to a
// private home, PATH and applications folders.
class AppSearch : public ::testing::Test {
 protected:
  // The values are copied into strings before the first setenv, since a pointer from getenv may
  // not outlive a change to the environment. A variable that wasn't set is saved as nullopt, which
  // is not the same as an empty one.
  void SetUp() override {
    for (const char* name : {"HOME", "PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fs::create_directories(bin());
    fs::create_directories(system_share() / "applications");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("PATH", ("relative:" + bin().string()).c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_DIRS", system_share().c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would see these changes. A
  // variable that was unset before is unset again, not left empty.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Calls locations() each time, because a test may change PATH between two calls. A failure to
  // find the home also reads as not installed.
  bool installed(AiApp app) {
    auto where = locations();
    return where && app_installed(app, *where);
  }
  fs::path bin() const { return home.path() / "path-bin"; }
  fs::path system_share() const { return home.path() / "system-share"; }
  fs::path user_entries() const { return home.path() / ".local/share/applications"; }

  test::TempDir home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An application's configuration folder alone (an empty ~/.cursor, ~/.config/Claude) is not the
// application: "Add to" is refused and the status says not installed.
TEST_F(AppSearch, AConfigurationFolderAloneIsNotTheApplication) {
  fs::create_directories(home.path() / ".cursor");
  fs::create_directories(home.path() / ".config/Claude");
  EXPECT_FALSE(installed(AiApp::Cursor));
  EXPECT_FALSE(installed(AiApp::Claude));
  auto where = locations();
  ASSERT_TRUE(where);
  auto refused = add_quill(AiApp::Cursor, *where, "/opt/quill/quill", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cursor isn't installed on this computer.");
  EXPECT_FALSE(fs::exists(home.path() / ".cursor/mcp.json"));
  auto status = mcpb::status();
  ASSERT_TRUE(status) << status.error();
  // Index 0 is Claude and 1 is Cursor, the order in which status() fills its list. It reads the
  // process's environment itself, so it sees the same private home.
  EXPECT_EQ((*status)[0]["installed"], false);
  EXPECT_EQ((*status)[1]["installed"], false);

  program_at(bin() / "cursor");
  EXPECT_TRUE(installed(AiApp::Cursor));
  EXPECT_EQ((*mcpb::status())[1]["installed"], true);
}

// Each way the program can be there, and the look-alikes that aren't it.
TEST_F(AppSearch, TheProgramIsOnPathInADesktopEntryOrAnAppImage) {
  // `make` sets the scene for one case. It runs in the loop below, after the clean-up, and not
  // when the table is built, so a case can't see what the one before it left in the emptied
  // folders.
  struct Case {
    std::string what;
    AiApp app;
    std::function<void()> make;
    bool installed;
  };
  const fs::path apps = system_share() / "applications";
  const Case cases[] = {
      {"nothing", AiApp::Cursor, [] {}, false},
      {"cursor on PATH", AiApp::Cursor, [&] { program_at(bin() / "cursor"); }, true},
      {"a cursor on PATH that can't run", AiApp::Cursor,
       [&] { program_at(bin() / "cursor", fs::perms(0644)); }, false},
      {"a folder named cursor on PATH", AiApp::Cursor,
       [&] { fs::create_directories(bin() / "cursor"); }, false},
      {"claude-desktop on PATH", AiApp::Claude, [&] { program_at(bin() / "claude-desktop"); },
       true},
      // The command-line program of that name is another one.
      {"claude on PATH", AiApp::Claude, [&] { program_at(bin() / "claude"); }, false},
      {"an entry whose program is there", AiApp::Cursor,
       [&] {
         // The folder has a space in its name, so Exec must quote the path. exec_program passes
         // over env and ELECTRON_X=1, then takes the quoted word without its quotes; what follows
         // it doesn't matter.
         program_at(home.path() / "opt/Cursor App/cursor");
         write_text(apps / "cursor.desktop",
                    "[Desktop Entry]\nName=Cursor\nExec=env ELECTRON_X=1 \"" +
                        (home.path() / "opt/Cursor App/cursor").string() + "\" --no-sandbox %F\n");
       },
       true},
      {"an entry whose Exec names a program on PATH", AiApp::Claude,
       [&] {
         // The longer PATH lasts for this case only; the loop sets it back to bin() before the
         // next, so `elsewhere` may stay on disk.
         program_at(home.path() / "elsewhere/claude-desktop");
         ::setenv("PATH", (bin().string() + ":" + (home.path() / "elsewhere").string()).c_str(), 1);
         write_text(user_entries() / "claude-desktop.desktop",
                    "[Desktop Entry]\nExec=claude-desktop %u\nNoDisplay=true\n");
       },
       true},
      {"an entry left behind by a removed program", AiApp::Cursor,
       [&] {
         write_text(apps / "cursor.desktop",
                    "[Desktop Entry]\nExec=" + (home.path() / "gone/cursor").string() + " %F\n");
       },
       false},
      {"an entry with no Exec", AiApp::Claude,
       [&] { write_text(apps / "claude.desktop", "[Desktop Entry]\nName=Claude\n"); }, false},
      {"the user's hidden entry over the system's", AiApp::Cursor,
       [&] {
         // The system's entry is good by itself, with a program that runs. The user's folder is
         // searched first, and its hidden entry ends the search instead of letting it go on to the
         // system's.
         program_at(home.path() / "opt/cursor");
         write_text(apps / "cursor.desktop",
                    "[Desktop Entry]\nExec=" + (home.path() / "opt/cursor").string() + "\n");
         write_text(user_entries() / "cursor.desktop", "[Desktop Entry]\nHidden=true\n");
       },
       false},
      {"an AppImage in ~/Applications", AiApp::Cursor,
       [&] { program_at(home.path() / "Applications/Cursor-1.2.3-x86_64.AppImage"); }, true},
      {"an AppImage in ~/.local/bin", AiApp::Claude,
       [&] { program_at(home.path() / ".local/bin/claude-desktop-0.9-amd64.appimage"); }, true},
      {"an AppImage downloaded but not made runnable", AiApp::Cursor,
       [&] { program_at(home.path() / "Downloads/Cursor-1.2.3-x86_64.AppImage", fs::perms(0644)); },
       false},
      {"another application's AppImage", AiApp::Cursor,
       [&] { program_at(home.path() / "Applications/Zed-x86_64.AppImage"); }, false},
  };
  // Empties the places where an earlier case's program or entry would still be found; .local
  // covers both the user's entries and ~/.local/bin. The programs under opt stay, but only an
  // entry leads to them, and the entries are gone.
  for (const auto& c : cases) {
    for (const auto& f : {bin(), home.path() / ".local", home.path() / "Applications",
                          home.path() / "Downloads", apps})
      fs::remove_all(f);
    fs::create_directories(bin());
    fs::create_directories(apps);
    ::setenv("PATH", bin().c_str(), 1);
    // Configuration folders as the applications leave them count for nothing either way.
    fs::create_directories(home.path() / ".cursor");
    c.make();
    EXPECT_EQ(installed(c.app), c.installed) << c.what;
  }
}

TEST(ConfigApps, ExecNamesItsProgram) {
  EXPECT_EQ(exec_program("/usr/bin/cursor %F"), "/usr/bin/cursor");
  EXPECT_EQ(exec_program("\"/opt/A B/app\" --x %U"), "/opt/A B/app");
  EXPECT_EQ(exec_program("env A=1 B=2 cursor"), "cursor");
  // An env given by its full path counts as env too, and its -u option goes together with the X
  // that follows it; otherwise X would be taken for the program.
  EXPECT_EQ(exec_program("/usr/bin/env -u X A=1 /opt/c"), "/opt/c");
  EXPECT_EQ(exec_program("  "), "");
  EXPECT_EQ(exec_program("env A=1"), "");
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
  // HOME goes back before the first assertion that can end the test early, or a failure here would
  // leave later tests without it.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error(), "Couldn't find your home folder.");
  auto self = own_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::path(*self).is_absolute());
  EXPECT_EQ(open_command("/tmp/a b"), (std::vector<std::string>{"xdg-open", "/tmp/a b"}));
  // Eight digits of date, a hyphen and six digits of time make 15.
  EXPECT_EQ(backup_stamp().size(), 15u);
}

}  // namespace
}  // namespace quill::mcp_config
