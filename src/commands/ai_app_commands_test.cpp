// The AI-app commands in a temporary home, with a stand-in opener first on PATH that records its
// arguments and exits with the status a test chooses.
#include "commands/ai_app_commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "mcp/mcp_config.h"
#include "support/temp_dir.h"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Reads the raw bytes. A missing file gives an empty string, which is why calls() is "" until the
// opener has run.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // The old value is copied, because a later setenv may invalidate the pointer getenv returned.
  // The name is kept as a pointer only, so it must outlive the guard, as a string literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was unset is unset again, which is not the same as being set to an empty
    // string.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Changes real environment variables of the test process, so tests of this fixture can't share one
// process in parallel.
class AiAppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin.path());
    // The folder must exist before the install arm runs, because temp_directory_path reports an
    // error for a TMPDIR that isn't a folder.
    fs::create_directories(tmp.path());
    ::setenv("PATH", (bin.path().string() + ":" + path_guard_value()).c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    opener(0);
  }
  static std::string path_guard_value() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  // The stand-in "xdg-open": one line per argument into a log, then the chosen status.
  void opener(int status) {
    const fs::path script = bin.path() / "xdg-open";
    // The stream is a temporary, so the script is complete and closed when this statement ends. A
    // second call replaces the script with its new status, but the log is only appended to, so
    // calls add up within a test.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                          << (bin.path() / "calls").string() << "'; done\nexit " << status
                          << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string calls() { return read(bin.path() / "calls"); }
  // The application's program on PATH: what makes it count as installed.
  void install(std::string_view app) {
    const fs::path program = bin.path() / (app == "claude" ? "claude-desktop" : "cursor");
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  fs::path claude_config() { return cmd.home.path() / ".config" / "Claude"; }
  fs::path cursor_config() { return cmd.home.path() / ".cursor"; }
  std::vector<fs::path> made_folders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path());
    // Directory order is unspecified; sorting makes it steady. The names are random, so the sorted
    // order says nothing about which folder was made first.
    std::sort(out.begin(), out.end());
    return out;
  }
  // An unexpected success comes back as "succeeded: ..." with the reply, so the failed comparison
  // shows what the command answered.
  std::string error(std::string_view command, Json args = Json::object()) {
    auto r = cmd.call(command, std::move(args));
    return r ? "succeeded: " + r->dump() : r.error();
  }
  std::vector<fs::path> backups(const fs::path& dir) {
    std::vector<fs::path> out;
    // directory_iterator would throw on a missing folder; no folder simply means no backups.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".quill-backup-") != std::string::npos)
        out.push_back(e.path());
    return out;
  }

  // Members are built in this order and destroyed in reverse. The guards therefore save the
  // variables before cmd is built, and restore them after cmd and the temporary folders are gone.
  EnvGuard path_guard{"PATH"};
  EnvGuard tmp_guard{"TMPDIR"};
  EnvGuard home_guard{"HOME"};
  testing::CommandApp cmd;
  test::TempDir bin;
  test::TempDir tmp;
};

// Their configuration folders alone (an empty ~/.cursor) are not the applications: nothing is
// handed to the desktop's opener.
TEST_F(AiAppCommands, InstallRefusesAnAppThatIsNotThere) {
  fs::create_directories(claude_config());
  fs::create_directories(cursor_config());
  EXPECT_EQ(error("ai_app_install", {{"app", "claude"}}),
            "Claude Desktop isn't installed. Get it from https://claude.ai/download.");
  EXPECT_EQ(error("ai_app_install", {{"app", "cursor"}}),
            "Cursor isn't installed. Get it from https://cursor.com.");
  EXPECT_TRUE(made_folders().empty());
  EXPECT_EQ(calls(), "");
}

TEST_F(AiAppCommands, ClaudeTwiceMakesTwoPrivateFoldersWithTheSameBundle) {
  install("claude");
  // A successful install answers JSON null.
  ASSERT_EQ(*cmd.call("ai_app_install", {{"app", "claude"}}), nullptr);
  ASSERT_EQ(*cmd.call("ai_app_install", {{"app", "claude"}}), nullptr);
  auto folders = made_folders();
  ASSERT_EQ(folders.size(), 2u);
  std::string opened;
  for (const auto& f : folders) {
    EXPECT_TRUE(f.filename().string().starts_with("quill-")) << f;
    // 6 characters for "quill-" and 36 for the uuid (32 hex digits and 4 hyphens), 42 in all.
    EXPECT_EQ(f.filename().string().size(), 6u + 36u) << f;
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
    opened += (f / "Quill.mcpb").string() + "\n";
  }
  // Equal bytes mean that neither the folder nor the moment of building leaves a trace in the
  // bundle.
  EXPECT_EQ(read(folders[0] / "Quill.mcpb"), read(folders[1] / "Quill.mcpb"));
  // Without this the comparison above would also pass with both files missing, since read() gives
  // "" for each.
  EXPECT_FALSE(read(folders[0] / "Quill.mcpb").empty());
  // Each bundle path reached the opener as one argument.
  const std::string seen = calls();
  EXPECT_NE(seen.find((folders[0] / "Quill.mcpb").string() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find((folders[1] / "Quill.mcpb").string() + "\n"), std::string::npos) << seen;
  // The script logs one line per argument, so two lines for two installs mean one argument each
  // time.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2);
}

TEST_F(AiAppCommands, CursorGetsItsLinkAndAFailingOpenerIsRefused) {
  install("cursor");
  ASSERT_EQ(*cmd.call("ai_app_install", {{"app", "cursor"}}), nullptr);
  // Only the fixed start is compared; the rest depends on where the test program lies.
  EXPECT_TRUE(calls().starts_with("cursor://anysphere.cursor-deeplink/mcp/install?name=quill&config="))
      << calls();
  // The link needs no file, so Cursor's branch makes no folder.
  EXPECT_TRUE(made_folders().empty());
  // The opener now starts but ends with status 3, so run_and_wait gives false and the arm answers
  // OPEN_FAILED.
  opener(3);
  EXPECT_EQ(error("ai_app_install", {{"app", "cursor"}}), OPEN_FAILED);
  fs::remove(bin.path() / "xdg-open");
  EXPECT_EQ(error("ai_app_install", {{"app", "cursor"}}), OPEN_FAILED);
}

// A capital letter is enough to make the name unknown. The three arms that take an app share
// parse_app, and so the same refusal.
TEST_F(AiAppCommands, AppNamesAreExact) {
  for (const char* command : {"ai_app_add", "ai_app_install", "ai_app_remove"})
    EXPECT_EQ(error(command, {{"app", "Claude"}}), "Unknown app: Claude") << command;
}

TEST_F(AiAppCommands, RemoveWritesOnlyWhenThereIsAnEntry) {
  const fs::path file = claude_config() / "claude_desktop_config.json";
  // No file: false, nothing made.
  EXPECT_EQ(*cmd.call("ai_app_remove", {{"app", "claude"}}), false);
  EXPECT_FALSE(fs::exists(file));

  fs::create_directories(claude_config());
  std::ofstream(file) << R"({"mcpServers": {"other": {"command": "x"}}})";
  // A file with other servers only is no reason to write: the answer is false and no backup
  // appears.
  EXPECT_EQ(*cmd.call("ai_app_remove", {{"app", "claude"}}), false);
  EXPECT_TRUE(backups(claude_config()).empty());

  const std::string with_entry =
      R"({"theme": "dark", "mcpServers": {"quill": {"command": "/q", "args": ["--mcp"]}, "other": {}}})";
  std::ofstream(file, std::ios::trunc) << with_entry;
  EXPECT_EQ(*cmd.call("ai_app_remove", {{"app", "claude"}}), true);
  // Only the "quill" key goes; the server next to it and the unrelated setting stay.
  auto now = Json::parse(read(file));
  EXPECT_FALSE(now["mcpServers"].contains("quill"));
  EXPECT_TRUE(now["mcpServers"].contains("other"));
  EXPECT_EQ(now["theme"], "dark");
  auto kept = backups(claude_config());
  ASSERT_EQ(kept.size(), 1u);
  // The backup holds the old file byte for byte, not a parsed and rewritten form of it.
  EXPECT_EQ(read(kept[0]), with_entry);
}

TEST_F(AiAppCommands, RemoveLeavesAMalformedFileAlone) {
  fs::create_directories(cursor_config());
  const fs::path file = cursor_config() / "mcp.json";
  // Cut off in the middle: the name "quill" is there, but the text can't be parsed, so removal
  // must not touch it.
  std::ofstream(file) << R"({"mcpServers": {"quill": )";
  EXPECT_EQ(error("ai_app_remove", {{"app", "cursor"}}),
            file.string() + " isn't valid JSON, so Quill left it alone. Fix or remove it, then try "
                            "again.");
  EXPECT_EQ(read(file), R"({"mcpServers": {"quill": )");
  EXPECT_TRUE(backups(cursor_config()).empty());
}

TEST_F(AiAppCommands, AddWritesTheEntryForBothAppsKeepingTheRest) {
  const std::string own = *mcp_config::own_path();
  for (const auto& [app, folder, name] :
       {std::tuple{"claude", claude_config(), "claude_desktop_config.json"},
        std::tuple{"cursor", cursor_config(), "mcp.json"}}) {
    SCOPED_TRACE(app);
    // Nothing is installed yet in this round, so adding is refused. The app is a C string here and
    // is compared through std::string, because == on two pointers would compare addresses.
    EXPECT_EQ(error("ai_app_add", {{"app", app}}),
              std::string(app == std::string("claude") ? "Claude Desktop" : "Cursor") +
                  " isn't installed on this computer.");
    // The refusal comes before the configuration folder is made.
    EXPECT_FALSE(fs::exists(folder));

    // Installed, without a configuration folder or file: both are made, private, with no
    // backup.
    install(app);
    const fs::path file = folder / name;
    auto first = cmd.call("ai_app_add", {{"app", app}});
    ASSERT_TRUE(first) << first.error();
    // Compared as text, so the order of the keys in the reply counts as well as their values.
    EXPECT_EQ(first->dump(), Json({{"path", file.string()},
                                   {"entry", mcp_config::entry_snippet(own)},
                                   {"backup", nullptr}})
                                 .dump());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A byte-order mark, other servers and keys, and the file's permissions survive.
    const std::string old_text =
        "\xEF\xBB\xBF{\"zeta\": 1, \"mcpServers\": {\"b\": {}, \"quill\": {\"command\": "
        "\"/moved\"}, \"a\": {}}, \"alpha\": 2}";
    std::ofstream(file, std::ios::trunc | std::ios::binary) << old_text;
    // 0640 differs from the 0600 of a newly made file, so the check below can tell kept
    // permissions from fresh ones.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto second = cmd.call("ai_app_add", {{"app", app}});
    ASSERT_TRUE(second) << second.error();
    const std::string written = read(file);
    // The mark is accepted on reading but not written back; only the backup still has it.
    EXPECT_FALSE(written.starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(written.ends_with("}\n"));
    auto now = Json::parse(written);
    // The old entry pointed to "/moved"; adding again replaces it with the current path.
    EXPECT_EQ(now["mcpServers"]["quill"], mcp_config::server_entry(own));
    std::vector<std::string> keys;
    for (const auto& [k, v] : now["mcpServers"].items()) keys.push_back(k);
    // The entry is replaced in its place between "b" and "a", neither moved to the end nor sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "quill", "a"}));
    EXPECT_EQ(now["zeta"], 1);
    EXPECT_EQ(now["alpha"], 2);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    auto kept = backups(folder);
    // The first add had no old file to keep, so the one backup comes from the second.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ((*second)["backup"], kept[0].string());
    EXPECT_EQ(read(kept[0]), old_text);
  }
}

TEST_F(AiAppCommands, AddLeavesFilesItCannotUnderstandAlone) {
  install("cursor");
  fs::create_directories(cursor_config());
  const fs::path file = cursor_config() / "mcp.json";
  const std::string not_json = file.string() +
                               " isn't valid JSON, so Quill left it alone. Fix or remove it, then "
                               "try again.";
  struct Case {
    std::string content, error;
  };
  // The first three share one message: an empty file counts as invalid, and so does [1, 2], which
  // parses but isn't an object. An mcpServers of the wrong type is reported in its own words.
  const Case cases[] = {
      {"", not_json},
      {R"({"mcpServers": )", not_json},
      {"[1, 2]", not_json},
      {R"({"mcpServers": ["quill"]})",
       file.string() + " has an mcpServers that isn't an object, so Quill left it alone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(file, std::ios::trunc) << c.content;
    EXPECT_EQ(error("ai_app_add", {{"app", "cursor"}}), c.error);
    EXPECT_EQ(read(file), c.content);
    EXPECT_TRUE(backups(cursor_config()).empty());
  }
}

TEST_F(AiAppCommands, SnippetNeedsNoHome) {
  ::unsetenv("HOME");
  auto r = cmd.call("ai_apps_snippet");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto snippet = Json::parse(r->get<std::string>());
  EXPECT_EQ(snippet["mcpServers"]["quill"]["args"], Json::array({"--mcp"}));
  // The command is the running program itself, which here is the test program.
  EXPECT_EQ(snippet["mcpServers"]["quill"]["command"], fs::read_symlink("/proc/self/exe").string());
  // The snippet has no newline at its end, unlike the file that add writes.
  EXPECT_NE(r->get<std::string>().back(), '\n');
  // These two commands have to find the applications' folders, so they fail without HOME where the
  // snippet didn't.
  EXPECT_EQ(error("ai_app_remove", {{"app", "claude"}}), "Couldn't find your home folder.");
  EXPECT_EQ(error("ai_apps_status"), "Couldn't find your home folder.");
}

TEST_F(AiAppCommands, StatusListsBothApps) {
  auto r = cmd.call("ai_apps_status");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Both are listed although this test installs neither.
  ASSERT_EQ(r->size(), 2u);
}

}  // namespace
}  // namespace quill::commands
