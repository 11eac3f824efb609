// Starts the real executable: only an exact "--mcp" as the first argument selects the MCP server,
// which writes no log; --help and --version answer on the terminal, a mistyped option is refused,
// and anything else starts the desktop application, which opens its log.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quill/build_settings.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;

fs::path quill_binary() { return fs::path(quill::test::binary_dir()) / "quill"; }

struct Outcome {
  bool log_created = false;
  std::optional<int> exit_code;  // none when it was still running and got stopped
  std::string output;            // what it wrote to standard output
  std::string error;             // what it wrote to standard error
  // What the launch left in its home folder besides the two files above.
  std::vector<std::string> left;
};

// Runs quill with HOME and the runtime folder in a temporary folder, no display and empty
// standard input; waits until it ends or until its log file appears (the desktop mode keeps
// running once it has a window). Test runs may run as root (`allow_root`), as the test harness
// lets them. Whether a running copy is reached is for the tests with a display
// (desktop_e2e_test.cpp): without one the desktop start ends before it looks for one.
Outcome run_quill(const std::vector<std::string>& args, bool allow_root = true) {
  quill::test::TempDir home;
  quill::test::TempDir runtime;
  std::vector<std::string> env_strings = {"HOME=" + home.path().string(),
                                          "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                          "PATH=/usr/bin:/bin", "NO_COLOR=1"};
  if (allow_root) env_strings.push_back("QUILL_ALLOW_ROOT=1");
  const fs::path output_file = home.path() / "stdout.txt";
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
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome out;
  if (spawned != 0 || pid <= 0) {
    ADD_FAILURE() << "could not start " << exe << ": " << std::strerror(spawned);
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
  out.output = quill::test::read_text(output_file);
  out.error = quill::test::read_text(error_file);
  for (const auto& entry : fs::directory_iterator(home.path()))
    if (entry.path() != output_file && entry.path() != error_file)
      out.left.push_back(entry.path().filename().string());
  return out;
}

std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out.empty() ? "<none>" : out;
}

TEST(ProcessMode, ExactMcpFirstArgumentRunsTheServerWithoutALog) {
  const auto out = run_quill({"--mcp"});
  ASSERT_TRUE(out.exit_code.has_value());
  EXPECT_FALSE(out.log_created);
}

TEST(ProcessMode, AnythingElseStartsTheDesktopApplication) {
  const std::vector<std::vector<std::string>> cases = {{}, {"x", "--mcp"}, {"larkwell://x"}};
  for (const auto& args : cases) {
    const auto out = run_quill(args);
    EXPECT_TRUE(out.log_created) << shown(args);
  }
}

// --help and --version answer on the terminal and end: no window, no log, no data folder.
TEST(ProcessMode, HelpAndVersionAnswerOnTheTerminal) {
  const std::string version = std::string("quill ") + quill::build::APP_VERSION + "\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "help"},
      {{"-h"}, "help"},
      {{"larkwell://open/x", "--help"}, "help"},
      {{"--uninstall", "-h"}, "help"},
      {{"--version"}, version},
      {{"--quit", "--version"}, version},
  };
  for (const auto& [args, expected] : cases) {
    const auto out = run_quill(args);
    ASSERT_TRUE(out.exit_code.has_value()) << shown(args);
    EXPECT_EQ(*out.exit_code, 0) << shown(args);
    EXPECT_EQ(out.error, "") << shown(args);
    EXPECT_FALSE(out.log_created) << shown(args);
    EXPECT_TRUE(out.left.empty()) << shown(args) << ": " << out.left.front();
    if (expected != "help") {
      EXPECT_EQ(out.output, expected) << shown(args);
      continue;
    }
    EXPECT_TRUE(out.output.starts_with("Usage: quill [LINK]\n")) << out.output;
    // Every option the program takes, with what it is for.
    for (std::string_view usage :
         {"quill --quit\n", "quill --shortcut NAME\n", "quill --uninstall [--delete-data]\n",
          "quill --mcp\n", "\n  --quit ", "\n  --shortcut NAME ", "\n  --uninstall ",
          "\n  --delete-data ", "\n  --mcp ", "\n  -h, --help ", "\n  --version ", "larkwell: LINK",
          "QUILL_ALLOW_ROOT=1"})
      EXPECT_NE(out.output.find(usage), std::string::npos) << usage << " in\n" << out.output;
  }
}

// A word that starts with "-" and is none of the program's options, or one of them where it
// doesn't go, is named on standard error with the way to the help, and the launch ends with 2
// before anything starts: no log, no data folder.
TEST(ProcessMode, AMistypedOptionIsRefusedBeforeAnythingStarts) {
  const std::string hint = "Try 'quill --help' for the options.\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "quill: unknown option '--bogus'\n"},
      {{"--MCP"}, "quill: unknown option '--MCP'\n"},
      {{"--mcp "}, "quill: unknown option '--mcp '\n"},
      {{"--mcp=1"}, "quill: unknown option '--mcp=1'\n"},
      {{"-mcp"}, "quill: unknown option '-mcp'\n"},
      {{"-"}, "quill: unknown option '-'\n"},
      {{"larkwell://open/x", "--verbose"}, "quill: unknown option '--verbose'\n"},
      {{"--quit", "-q"}, "quill: unknown option '-q'\n"},
      {{"--uninstall", "--force"}, "quill: unknown option '--force'\n"},
      {{"--bad\nline"}, "quill: unknown option '--bad\\x0aline'\n"},
      {{"--shortcut"}, "quill: --shortcut needs the name of a shortcut\n"},
      {{"--delete-data"}, "quill: --delete-data goes only right after --uninstall\n"},
  };
  for (const auto& [args, first_line] : cases) {
    const auto out = run_quill(args);
    ASSERT_TRUE(out.exit_code.has_value()) << shown(args);
    EXPECT_EQ(*out.exit_code, 2) << shown(args);
    EXPECT_EQ(out.error, first_line + hint) << shown(args);
    EXPECT_EQ(out.output, "") << shown(args);
    EXPECT_FALSE(out.log_created) << shown(args);
    EXPECT_TRUE(out.left.empty()) << shown(args) << ": " << out.left.front();
  }
  // The word after --shortcut is its name, whatever it looks like.
  const auto press = run_quill({"--shortcut", "-x"});
  EXPECT_TRUE(press.log_created) << press.error;
}

// Started as root without the test runs' switch, neither mode opens anything: each says why on
// standard error, naming the switch and what it is for, and ends with 1; --help, --version and
// --uninstall start neither, and run (CI runs as root; elsewhere there is nothing to check).
TEST(ProcessMode, AsRootNeitherModeRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs only as root (CI's tests do); this run isn't root";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--mcp"}, {"larkwell://auth/callback?code=c&state=s"}}) {
    const auto out = run_quill(args, false);
    ASSERT_TRUE(out.exit_code.has_value()) << shown(args);
    EXPECT_EQ(*out.exit_code, 1) << shown(args);
    EXPECT_FALSE(out.log_created) << shown(args);
    EXPECT_TRUE(out.error.starts_with(args == std::vector<std::string>{"--mcp"}
                                          ? "quill --mcp: Quill doesn't run as root: "
                                          : "quill: Quill doesn't run as root: "))
        << shown(args) << ": " << out.error;
    EXPECT_NE(out.error.find(" QUILL_ALLOW_ROOT=1 lets it run as root all the same: that is for "
                             "test runs on a desktop of their own"),
              std::string::npos)
        << out.error;
  }
  const auto version = run_quill({"--version"}, false);
  EXPECT_EQ(version.exit_code.value_or(-1), 0) << version.error;
  EXPECT_EQ(version.output, std::string("quill ") + quill::build::APP_VERSION + "\n");
  const auto help = run_quill({"--help"}, false);
  EXPECT_EQ(help.exit_code.value_or(-1), 0) << help.error;
  EXPECT_TRUE(help.output.starts_with("Usage: quill")) << help.output;
  // This copy runs where it was built, so its folder stays; only its registrations (none in this
  // home) go.
  const auto uninstall = run_quill({"--uninstall"}, false);
  EXPECT_EQ(uninstall.error.find("doesn't run as root"), std::string::npos) << uninstall.error;
  EXPECT_EQ(uninstall.exit_code.value_or(-1), 0) << uninstall.error;
}

}  // namespace
