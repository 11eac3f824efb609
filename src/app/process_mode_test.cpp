// Starts the real executable: only an exact "--mcp" as the first argument selects the MCP server,
// which writes no log; anything else starts the desktop application, which opens its log.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/test_paths.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;

fs::path quill_binary() { return fs::path(quill::test::binary_dir()) / "quill"; }

struct Outcome {
  bool log_created = false;
  std::optional<int> exit_code;  // none when it was still running and got stopped
  std::string error;             // what it wrote to standard error
};

// Runs quill with HOME in a temporary folder, no display and empty standard input; waits until
// it ends or until its log file appears (the desktop mode keeps running once it has a window).
// Test runs may run as root (`allow_root`), as the test harness lets them.
Outcome run_quill(const std::vector<std::string>& args, bool allow_root = true) {
  quill::test::TempDir home;
  std::vector<std::string> env_strings = {"HOME=" + home.path().string(),
                                          "PATH=/usr/bin:/bin", "NO_COLOR=1"};
  if (allow_root) env_strings.push_back("QUILL_ALLOW_ROOT=1");
  const fs::path error_file = home.path() / "stderr.txt";
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = quill_binary().string();
  std::vector<std::string> argv_strings = {exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome out;
  if (spawned != 0 || pid <= 0) {
    ADD_FAILURE() << "could not start " << exe;
    return out;
  }

  const fs::path log = home.path() / ".local/state/com.larkwell.quill/larkwell.log";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (fs::exists(log) || std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out.log_created = fs::exists(log);
  std::ifstream in(error_file);
  out.error.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

TEST(ProcessMode, ExactMcpFirstArgumentRunsTheServerWithoutALog) {
  const auto out = run_quill({"--mcp"});
  ASSERT_TRUE(out.exit_code.has_value());
  EXPECT_FALSE(out.log_created);
}

TEST(ProcessMode, AnythingElseStartsTheDesktopApplication) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--MCP"}, {"--mcp "}, {"--mcp=1"}, {"-mcp"}, {"x", "--mcp"}, {"larkwell://x"}};
  for (const auto& args : cases) {
    const auto out = run_quill(args);
    EXPECT_TRUE(out.log_created) << (args.empty() ? "<none>" : args[0]);
  }
}

// Started as root without the test runs' switch, neither mode opens anything: each says why on
// standard error and ends with 1 (CI runs as root; elsewhere there is nothing to check).
TEST(ProcessMode, AsRootNeitherModeRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--mcp"}, {"larkwell://auth/callback?code=c&state=s"}}) {
    const auto out = run_quill(args, false);
    const std::string shown = args.empty() ? "<none>" : args[0];
    ASSERT_TRUE(out.exit_code.has_value()) << shown;
    EXPECT_EQ(*out.exit_code, 1) << shown;
    EXPECT_FALSE(out.log_created) << shown;
    EXPECT_TRUE(out.error.starts_with(args == std::vector<std::string>{"--mcp"}
                                          ? "quill --mcp: Quill doesn't run as root: "
                                          : "quill: Quill doesn't run as root: "))
        << shown << ": " << out.error;
  }
}

}  // namespace
