// Runs the Node MCP client in tests/mcp_client against the real executable: the SDK's Client
// with its stdio transport connects, lists the tools and calls each one on a store-made
// notes.db; then the extension's launcher is driven the same way.
#include <cstdlib>
#include <fstream>

#include <spawn.h>
#include <sys/wait.h>

#include "mcp/mcpb.h"
#include "mcp/tools_fixture.h"
#include "support/test_paths.h"

extern char** environ;

namespace quill::mcp {
namespace {
namespace fs = std::filesystem;

fs::path env_path(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path(fallback);
}

// The node_modules folder the set-up script installed tests/package.json into.
std::string node_modules() {
  std::ifstream in(env_path("QUILL_DEPS_DIR", quill::test::deps_dir()) / "test-node-modules");
  std::string line;
  std::getline(in, line);
  return line;
}

// Runs node on the client script with `args`, in an environment of our own; the exit code.
int run_client(const fs::path& home, std::vector<std::string> args) {
  const fs::path script = env_path("QUILL_TEST_SOURCE_DIR", quill::test::source_dir()) /
                          "tests/mcp_client/mcp_client.cjs";
  // QUILL_ALLOW_ROOT: test runs may run as root (CI does), which the program otherwise refuses.
  std::vector<std::string> env = {"HOME=" + home.string(), "TZ=UTC", "QUILL_ALLOW_ROOT=1",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "NODE_PATH=" + node_modules()};
  std::vector<std::string> argv = {"node", script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_env, c_argv;
  for (auto& s : env) c_env.push_back(s.data());
  c_env.push_back(nullptr);
  for (auto& s : argv) c_argv.push_back(s.data());
  c_argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "node", nullptr, nullptr, c_argv.data(), c_env.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path quill() { return fs::absolute(env_path("QUILL_TEST_BINARY_DIR", ".") / "quill"); }

class McpClient : public testing::ToolsTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(node_modules().empty())
        << "no test-node-modules in the dependency cache: run scripts/setup-deps";
    // The server finds its data folder under this HOME, as the desktop application would.
    const fs::path data = home.path() / ".local/share/com.larkwell.quill";
    fs::create_directories(data);
    paths = Paths{data / "notes.db", data / "settings.json"};
    ToolsTest::SetUp();
  }
  test::TempDir home;
};

TEST_F(McpClient, CallsEveryToolThroughTheSdk) {
  const auto older = note("Budget review", 1000);
  const auto newer = note("Roadmap sync", 2000);
  line(newer, "mic", "the roadmap needs a date", 0);
  line(newer, "system", "agreed", 1000, 2);
  sql("INSERT INTO todos (text, owner, status, position, created_at) VALUES ('Send roadmap', 'me', "
      "'open', 1, 0)");
  const auto todo = conn().last_insert_rowid();
  db.reset();

  Json facts = Json::object();
  facts["meetings_newest_first"] = Json::array({newer, older});
  facts["first_title"] = "Roadmap sync";
  facts["search_word"] = "ROADMAP NEEDS";
  facts["search_hit"] = newer;
  facts["transcript"] = "You: the roadmap needs a date\nSpeaker 2: agreed";
  facts["todo"] = todo;
  facts["todo_text"] = "Send roadmap";
  test::write_text(dir / "facts.json", util::to_compact(facts));

  EXPECT_EQ(run_client(home.path(), {"server", quill().string(), (dir / "facts.json").string()}),
            0);
}

TEST_F(McpClient, TheExtensionLauncherStartsQuillOrExplainsItIsMissing) {
  const fs::path script = dir / "server" / "index.js";
  test::write_text(script, std::string(mcpb::launcher_script()));
  EXPECT_EQ(run_client(home.path(), {"launcher", script.string(), quill().string()}), 0);
  EXPECT_EQ(run_client(home.path(), {"missing", script.string()}), 0);
  const fs::path program = dir / "fake-quill";
  test::write_text(program, "#!/bin/sh\necho \"got $1\"\nexit 3\n");
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(run_client(home.path(), {"passes", script.string(), program.string()}), 0);
}

}  // namespace
}  // namespace quill::mcp
