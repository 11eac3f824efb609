// The quill program itself on a private X display: the first launch shows its window and
// routes a link from its command line; a second launch hands its arguments over and ends.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/components.h"
#include "shell/desktop_shortcuts.h"
#include "store/notes_store.h"
#include "support/eventually.h"
#include "support/fake_listener.h"
#include "support/proc_stat.h"
#include "support/pulse_server.h"
#include "support/spawn.h"
#include "support/status_notifier.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/x11_probe.h"
#include "support/xvfb.h"
#include "util/files.h"

namespace quill::app {
namespace {

using namespace std::chrono_literals;

// The program's test form (it writes the pages' consoles out) sits in the build folder's
// "testing", beside the folder two levels above this test program.
std::string quill_path() {
  if (const char* dir = std::getenv("QUILL_TEST_BINARY_DIR"); dir && *dir)
    return std::string(dir) + "/testing/quill";
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path().parent_path() / "testing" / "quill").string();
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    test::shared_display();
    run_dir_ = home_.path() / "run";
    std::filesystem::create_directories(run_dir_);
    ::chmod(run_dir_.c_str(), 0700);
    log_ = home_.path() / "state" / "com.larkwell.quill" / "larkwell.log";
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  // `run_dir`: the runtime folder of this launch (the fixture's by default); `env`: variables
  // set for it on top of the fixture's. `own_group`: in a process group of its own, which this
  // process, its parent, keeps from being orphaned: the kernel hangs up a stopped process in a
  // group that is orphaned (as the tests' own group is when the shell that started them is
  // gone).
  pid_t launch(const std::vector<std::string>& args,
               const std::optional<std::filesystem::path>& run_dir = std::nullopt,
               const std::vector<std::pair<std::string, std::string>>& env = {},
               bool own_group = false) {
    const std::string runtime = run_dir.value_or(run_dir_).string();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (own_group) ::setpgid(0, 0);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::setenv("HOME", home_.path().c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
      // Test runs may run as root (CI does), which the program otherwise refuses.
      ::setenv("QUILL_ALLOW_ROOT", "1", 1);
      // The pages' console (errors, refused loads) on standard output.
      ::setenv("QUILL_WEB_CONSOLE", "1", 1);
      // What the program says outside its log ends up beside it, for failure reports.
      int err = ::open((home_.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      int out = ::open((home_.path() / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) ::dup2(out, 1);
      std::vector<std::string> argv = {quill_path()};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      if (!pulse_.empty()) ::setenv("PULSE_SERVER", pulse_.c_str(), 1);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    return pid;
  }

  std::string log_text() {
    std::error_code ec;
    std::string out = std::filesystem::exists(log_, ec) ? test::read_text(log_) : "(no log)";
    if (std::filesystem::exists(home_.path() / "stderr.txt", ec))
      out += "\nstandard error:\n" + test::read_text(home_.path() / "stderr.txt");
    return out;
  }

  bool log_has(const std::string& needle, std::chrono::seconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      if (std::filesystem::exists(log_, ec) && log_text().find(needle) != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits for `pid` to end; its exit code, or nothing when it is still running.
  std::optional<int> wait_exit(pid_t pid, std::chrono::seconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::filesystem::path data_dir() const { return home_.path() / "data" / "com.larkwell.quill"; }

  // The data folder before the first launch: the AI-apps switch on, a meeting an earlier run
  // left processing (the first launch's recovery says so in the log once it is done) and a
  // to-do. Gives the to-do's id.
  std::int64_t seed() {
    std::filesystem::create_directories(data_dir());
    test::write_text(data_dir() / "settings.json", R"({"aiAppsEnabled": true})");
    auto notes = store::NotesStore::open(data_dir() / "notes.db");
    EXPECT_TRUE(notes.has_value());
    left_processing_ = *notes->create_note("left processing", 1'700'000'000'000);
    EXPECT_TRUE(notes->set_status(left_processing_, "processing"));
    auto todo = notes->add_todo(std::nullopt, "Send the slides", std::nullopt, std::nullopt);
    EXPECT_TRUE(todo.has_value());
    return *todo;
  }
  // The start's recovery has run to its end: meetings added after this are the running
  // program's own, which no recovery of this start closes.
  bool recovered() {
    return log_has(fmt::format("notes: recovery: note {} left processing", left_processing_),
                   90s) &&
           log_has("notes: recovery: done", 90s);
  }

  // Two meetings as the running program records them: one with a line, one before its first.
  std::pair<std::int64_t, std::int64_t> add_live_meetings() {
    auto notes = store::NotesStore::open_existing(data_dir() / "notes.db");
    EXPECT_TRUE(notes.has_value());
    const std::int64_t now = 1'800'000'000'000;
    auto with_line = *notes->create_note("live", now);
    EXPECT_TRUE(notes->add_segment(with_line, {"mic", "hello there", 0, 4'000, 0.9f}));
    auto without = *notes->create_note("live, no line yet", now);
    return {with_line, without};
  }
  std::string status(std::int64_t id) {
    auto notes = store::NotesStore::open_existing(data_dir() / "notes.db");
    if (!notes) return "(no store)";
    auto note = notes->get_note(id);
    if (!note) return "(unreadable)";
    return *note ? (*note)->summary.status : "(deleted)";
  }

  // Runs `quill --mcp` on this home with `input` as its standard input; its standard output.
  std::string run_mcp(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("HOME", home_.path().c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
      ::setenv("QUILL_ALLOW_ROOT", "1", 1);
      const std::string exe = quill_path();
      ::execl(exe.c_str(), exe.c_str(), "--mcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    std::string output;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      output.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(wait_exit(pid).value_or(-1), 0);
    return output;
  }

  test::TempDir home_;
  std::string pulse_;  // the sound server the program is to use, when set
  std::filesystem::path run_dir_;
  std::filesystem::path log_;
  std::vector<pid_t> started_;
  std::int64_t left_processing_ = 0;
};

TEST_F(Desktop, FirstLaunchLinkSecondLaunchAndExit) {
  pid_t first = launch({"larkwell://open/note?id=5#top"});
  started_.push_back(first);
  ASSERT_TRUE(log_has("perf: launch_window_shown t_ms=")) << log_text();
  // The page paints and says so through a command.
  ASSERT_TRUE(log_has("perf: launch_ui first_paint ui_ms=")) << log_text();
  // The link on the first launch's command line reaches the link handler.
  ASSERT_TRUE(log_has("deep link: not a sign-in callback: larkwell://open/note")) << log_text();

  pid_t second = launch({"larkwell://x/y?secret=1", "anything"});
  auto code = wait_exit(second);
  ASSERT_TRUE(code.has_value()) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(log_has("deep link: not a sign-in callback: larkwell://x/y")) << log_text();
  EXPECT_EQ(log_text().find("secret"), std::string::npos);
  EXPECT_EQ(log_text().find("id=5"), std::string::npos);

  // A sign-in callback handed over by a later launch reaches the sign-in path.
  pid_t third = launch({"larkwell://AUTH/callback/?code=c&state=s"});
  ASSERT_EQ(wait_exit(third).value_or(-1), 0);
  ASSERT_TRUE(log_has("sign-in: callback received")) << log_text();

  // The first instance is still there and ends cleanly when asked.
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, WNOHANG), 0);
  ::kill(first, SIGTERM);
  auto first_code = wait_exit(first);
  started_.clear();
  ASSERT_TRUE(first_code.has_value());
  EXPECT_EQ(*first_code, 0);
}

// Links that any web page or local program can make, handed over by later launches: a sign-in
// callback no sign-in asked for is ignored; line breaks in a link can't add a line to the log;
// arguments that aren't text (bytes that aren't UTF-8, an overlong "/", a link longer than any)
// are left out by the launch, which ends with 0 and hands over the rest. The running program
// goes on and takes the next link.
TEST_F(Desktop, HostileLinksFromLaterLaunchesChangeNothing) {
  pid_t first = launch({});
  started_.push_back(first);
  ASSERT_TRUE(log_has("perf: launch_window_shown t_ms=", 90s)) << log_text();

  ASSERT_EQ(wait_exit(launch({"larkwell://auth/callback?code=x&state=y"})).value_or(-1), 0);
  ASSERT_TRUE(log_has("sign-in: callback with no sign-in started, ignored")) << log_text();
  EXPECT_EQ(log_text().find("token exchange"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("No pending login"), std::string::npos) << log_text();

  const std::string forged =
      "2030-01-01T00:00:00.000000Z info larkwell_desktop: sign-in: signed in";
  ASSERT_EQ(wait_exit(launch({"larkwell://open/x\r\n" + forged})).value_or(-1), 0);
  ASSERT_TRUE(log_has("deep link: not a sign-in callback: larkwell://open/x\\r\\n" + forged))
      << log_text();
  EXPECT_EQ(log_text().find("\n" + forged), std::string::npos) << log_text();

  const auto code = wait_exit(launch({"larkwell://open/\xff\xfe", "larkwell://open/\xc0\xaf",
                                      "larkwell://open/" + std::string(20'000, 'x'),
                                      "larkwell://open/after-the-bad-ones"}));
  ASSERT_TRUE(code.has_value()) << log_text();
  EXPECT_EQ(*code, 0) << log_text();
  ASSERT_TRUE(log_has("deep link: not a sign-in callback: larkwell://open/after-the-bad-ones"))
      << log_text();
  EXPECT_TRUE(log_has("single-instance: argument 1 is not UTF-8 text; it is left out"));
  EXPECT_TRUE(log_has("single-instance: argument 2 is not UTF-8 text; it is left out"));
  EXPECT_TRUE(log_has("single-instance: argument 3 is 20016 bytes long"));
  EXPECT_EQ(log_text().find("xxxxxxxxxx"), std::string::npos);

  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first program ended\n" << log_text();
  ASSERT_EQ(wait_exit(launch({"larkwell://open/still-there"})).value_or(-1), 0);
  EXPECT_TRUE(log_has("deep link: not a sign-in callback: larkwell://open/still-there"));
}

// Two programs on one data folder with runtime folders of their own: the later one finds no
// socket to hand over to, finds the data folder locked, says another Quill is running and ends,
// leaving the meetings the first one records as they are. The AI-app server works beside the
// running program (it takes no lock) and recovers nothing either.
TEST_F(Desktop, ALaunchFromAnotherRuntimeFolderLeavesTheRunningProgramsMeetingsAlone) {
  const auto todo = seed();
  pid_t first = launch({});
  started_.push_back(first);
  ASSERT_TRUE(recovered()) << log_text();
  const auto [with_line, without_line] = add_live_meetings();

  const auto other_run = home_.path() / "run2";
  std::filesystem::create_directories(other_run);
  ::chmod(other_run.c_str(), 0700);
  pid_t second = launch({}, other_run);
  auto code = wait_exit(second, 30s);
  if (!code) started_.push_back(second);
  EXPECT_EQ(status(with_line), "recording");
  EXPECT_EQ(status(without_line), "recording");
  ASSERT_TRUE(code.has_value()) << "the second launch kept running\n" << log_text();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(test::read_text(home_.path() / "stderr.txt")
                .find("quill: another Quill is running; this launch ends"),
            std::string::npos)
      << log_text();
  EXPECT_TRUE(log_has("single-instance: another Quill is running")) << log_text();
  EXPECT_FALSE(std::filesystem::exists(other_run / "com.larkwell.quill.sock"));

  const std::string reply = run_mcp(fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"complete_todo",)"
      R"("arguments":{{"id":{}}}}}}})"
      "\n",
      todo));
  EXPECT_NE(reply.find(R"("id":1)"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("isError\":true"), std::string::npos) << reply;
  {
    auto notes = store::NotesStore::open_existing(data_dir() / "notes.db");
    ASSERT_TRUE(notes.has_value());
    auto todos = notes->todos();
    ASSERT_TRUE(todos.has_value());
    ASSERT_EQ(todos->size(), 1u);
    EXPECT_EQ((*todos)[0].status, "done") << reply;
  }
  EXPECT_EQ(status(with_line), "recording");
  EXPECT_EQ(status(without_line), "recording");
  int st = 0;
  EXPECT_EQ(::waitpid(first, &st, WNOHANG), 0) << "the first program ended";
}

// The running program is stopped for 12 s while a later launch comes: the launch's hand-over
// goes unanswered, it finds the data folder locked and ends. The socket, which took the
// connection, stays; once the first runs again the next launch hands over to it.
TEST_F(Desktop, ALaunchWhileTheRunningProgramIsStoppedEndsAndKeepsItsSocket) {
  seed();
  pid_t first = launch({}, std::nullopt, {}, true);
  started_.push_back(first);
  ASSERT_TRUE(recovered()) << log_text();
  const auto [with_line, without_line] = add_live_meetings();
  const auto socket = run_dir_ / "com.larkwell.quill.sock";
  auto inode = [&socket]() -> ino_t {
    struct stat st {};
    return ::lstat(socket.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t listening = inode();
  ASSERT_NE(listening, 0u);

  // The first program's state as the kernel has it: 'T' while stopped; nothing once it is gone.
  auto state = [first]() -> char {
    auto p = test::read_process(first);
    return p ? p->state : 0;
  };
  // How it ended, once it did while stopped (nothing but a kill ends a stopped process).
  auto ended = [this, first]() -> std::string {
    int st = 0;
    if (::waitpid(first, &st, WNOHANG) != first) return "";
    // Reaped: its number is no longer one for the tear-down to signal.
    std::erase(started_, first);
    return WIFSIGNALED(st) ? fmt::format(" (ended by signal {})", WTERMSIG(st))
                           : fmt::format(" (exited with {})", WEXITSTATUS(st));
  };
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  ASSERT_TRUE(test::eventually([&] { return state() == 'T'; })) << "state " << state();
  const auto stopped_at = std::chrono::steady_clock::now();
  pid_t second = launch({"larkwell://open/while-stopped"});
  auto code = wait_exit(second, 12s);
  std::this_thread::sleep_until(stopped_at + 12s);
  EXPECT_EQ(state(), 'T') << "the first program is no longer stopped" << ended() << "\n"
                          << log_text();
  EXPECT_EQ(inode(), listening) << "the first program's socket was replaced";
  EXPECT_EQ(status(with_line), "recording");
  EXPECT_EQ(status(without_line), "recording");
  ::kill(first, SIGCONT);
  if (!code) started_.push_back(second);
  ASSERT_TRUE(code.has_value()) << "the second launch kept running\n" << log_text();
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(log_has("single-instance: another Quill is running")) << log_text();

  pid_t third = launch({"larkwell://open/after-the-stop"});
  ASSERT_EQ(wait_exit(third).value_or(-1), 0) << log_text();
  EXPECT_TRUE(log_has("deep link: not a sign-in callback: larkwell://open/after-the-stop"))
      << log_text();
  EXPECT_EQ(status(with_line), "recording");
  EXPECT_EQ(status(without_line), "recording");
}

// Two launches started together on one data folder and runtime folder: one runs, the other hands
// its link over to it and ends with 0, so both links reach the running program.
TEST_F(Desktop, TwoLaunchesTogetherOneRunsAndTheOtherHandsItsLinkOver) {
  pid_t a = launch({"larkwell://open/from-a"});
  pid_t b = launch({"larkwell://open/from-b"});
  started_ = {a, b};
  std::optional<pid_t> ended;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (pid_t pid : {a, b}) {
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) == pid) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log_text();
            ended = pid;
            return true;
          }
        }
        return false;
      },
      90s))
      << "neither launch ended\n"
      << log_text();
  started_ = {*ended == a ? b : a};
  EXPECT_TRUE(log_has("deep link: not a sign-in callback: larkwell://open/from-a", 60s))
      << log_text();
  EXPECT_TRUE(log_has("deep link: not a sign-in callback: larkwell://open/from-b", 60s))
      << log_text();
  EXPECT_EQ(log_text().find("another Quill is running"), std::string::npos) << log_text();
}

// The data folder is held by a program whose socket isn't listening (yet, or any more). A launch
// tries again and hands its link over once a listener comes; when none comes it gives up after
// the bound, says which link it gave up (without its query or fragment) and ends with 1.
TEST_F(Desktop, ALaunchTriesTheHandOverAgainWhileTheDataFolderIsLocked) {
  std::filesystem::create_directories(data_dir());
  auto held = util::FileLock::take(data_dir() / "quill.lock");
  ASSERT_TRUE(held.has_value());

  pid_t waiting = launch({"larkwell://auth/callback?code=SECRET&state=s#frag"});
  started_.push_back(waiting);
  ASSERT_TRUE(log_has("single-instance: the data folder is locked but nobody took this launch"))
      << log_text();
  test::FakeListener listener(run_dir_ / "com.larkwell.quill.sock");
  ASSERT_TRUE(listener.bound());
  auto code = wait_exit(waiting, 30s);
  ASSERT_TRUE(code.has_value()) << log_text();
  started_.clear();
  EXPECT_EQ(*code, 0) << log_text();
  EXPECT_NE(listener.line().find("larkwell://auth/callback?code=SECRET&state=s#frag"),
            std::string::npos)
      << listener.line();
  std::filesystem::remove(run_dir_ / "com.larkwell.quill.sock");

  const auto before = std::chrono::steady_clock::now();
  pid_t giving_up = launch({"larkwell://auth/callback?code=SECRET&state=s#frag"});
  started_.push_back(giving_up);
  code = wait_exit(giving_up, 60s);
  ASSERT_TRUE(code.has_value()) << log_text();
  started_.clear();
  EXPECT_EQ(*code, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - before, shell::HAND_OVER_PATIENCE);
  EXPECT_NE(test::read_text(home_.path() / "stderr.txt")
                .find("quill: another Quill is running; this launch ends"),
            std::string::npos)
      << log_text();
  EXPECT_TRUE(log_has("single-instance: gave up handing over larkwell://auth/callback"))
      << log_text();
  for (const char* hidden : {"SECRET", "state=s", "frag"})
    EXPECT_EQ(log_text().find(hidden), std::string::npos) << hidden;
  EXPECT_FALSE(std::filesystem::exists(run_dir_ / "com.larkwell.quill.sock"));
}

// `quill --quit` with nothing running says so and ends with 0 without starting anything; with
// the program running it hands the request over: the program quits with 0, and so does the
// launch.
// Where a running copy would take a launch (a stand-in listening on the runtime folder's socket),
// --help, --version and a mistyped option never reach it: they answer on the terminal, or refuse
// with 2, and the launch writes no log. A link in their place is handed over, which is what the
// stand-in sees of a launch that reaches it.
TEST_F(Desktop, HelpVersionAndAMistypedOptionNeverReachTheRunningCopy) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"--version"}, 0},
      {{"--bogus"}, 2},
      {{"larkwell://open/x", "--bogus"}, 2}};
  for (const auto& [args, expected] : cases) {
    test::FakeListener running(run_dir_ / "com.larkwell.quill.sock");
    ASSERT_TRUE(running.bound());
    pid_t pid = launch(args);
    started_.push_back(pid);
    auto code = wait_exit(pid, 30s);
    started_.clear();
    ASSERT_TRUE(code.has_value()) << args.back() << ": " << log_text();
    EXPECT_EQ(*code, expected) << args.back() << ": " << log_text();
    EXPECT_EQ(running.line(), "") << args.back();
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(log_, ec)) << args.back() << ": " << log_text();
    std::filesystem::remove(run_dir_ / "com.larkwell.quill.sock", ec);
  }
  test::FakeListener running(run_dir_ / "com.larkwell.quill.sock");
  ASSERT_TRUE(running.bound());
  pid_t link = launch({"larkwell://open/x"});
  started_.push_back(link);
  ASSERT_EQ(wait_exit(link, 30s).value_or(-1), 0) << log_text();
  started_.clear();
  EXPECT_NE(running.line().find("larkwell://open/x"), std::string::npos) << running.line();
}

TEST_F(Desktop, QuitArgumentEndsTheRunningProgramAndNeverStartsOne) {
  pid_t alone = launch({"--quit"});
  started_.push_back(alone);
  auto code = wait_exit(alone, 30s);
  ASSERT_TRUE(code.has_value()) << log_text();
  started_.clear();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(test::read_text(home_.path() / "stdout.txt")
                .find("quill: Quill isn't running; nothing to quit"),
            std::string::npos);
  EXPECT_EQ(log_text().find("startup: quill"), std::string::npos) << log_text();
  EXPECT_FALSE(std::filesystem::exists(run_dir_ / "com.larkwell.quill.sock"));

  pid_t running = launch({});
  started_.push_back(running);
  ASSERT_TRUE(log_has("perf: launch_window_shown t_ms=", 90s)) << log_text();
  pid_t quit = launch({"--quit"});
  code = wait_exit(quit, 30s);
  ASSERT_TRUE(code.has_value()) << log_text();
  EXPECT_EQ(*code, 0);
  code = wait_exit(running, 30s);
  ASSERT_TRUE(code.has_value()) << "the program kept running\n" << log_text();
  started_.clear();
  EXPECT_EQ(*code, 0) << log_text();
  EXPECT_TRUE(log_has("quit: a later launch asked Quill to quit")) << log_text();
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running"));
  EXPECT_FALSE(std::filesystem::exists(run_dir_ / "com.larkwell.quill.sock"));
}

// The launcher entry that scripts/install-desktop-entry writes, read and run as a desktop does
// (GIO): it opens larkwell links, and its Quit action ends the running program with 0.
TEST_F(Desktop, TheDesktopEntrysQuitActionEndsTheRunningProgram) {
  const auto apps = home_.path() / "data";
  auto installed = test::run_capture(
      "HOME='" + home_.path().string() + "' XDG_DATA_HOME='" + apps.string() +
      "' XDG_CONFIG_HOME='" + (home_.path() / "config").string() + "' PATH=/usr/bin:/bin bash '" +
      (std::filesystem::path(test::source_dir()) / "scripts" / "install-desktop-entry").string() +
      "' '" + quill_path() + "' 2>&1");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const auto file = apps / "applications" / "com.larkwell.quill.desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  ASSERT_NE(info, nullptr) << test::read_text(file);
  const gchar* const* actions = g_desktop_app_info_list_actions(info);
  ASSERT_NE(actions, nullptr);
  ASSERT_NE(actions[0], nullptr);
  EXPECT_STREQ(actions[0], "Quit");
  EXPECT_EQ(actions[1], nullptr);
  gchar* name = g_desktop_app_info_get_action_name(info, "Quit");
  EXPECT_STREQ(name, "Quit Quill");
  g_free(name);
  EXPECT_TRUE(g_app_info_supports_uris(G_APP_INFO(info)));
  // Its icon: the app icon, installed into the user's icon theme under the entry's name.
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));
  ASSERT_TRUE(icon != nullptr && G_IS_THEMED_ICON(icon));
  EXPECT_STREQ(g_themed_icon_get_names(G_THEMED_ICON(icon))[0], "com.larkwell.quill");
  EXPECT_EQ(
      test::read_text(apps / "icons" / "hicolor" / "512x512" / "apps" / "com.larkwell.quill.png"),
      test::read_text(std::filesystem::path(test::source_dir()) / "ui" / "public" /
                      "app-icon.png"));

  pid_t running = launch({});
  started_.push_back(running);
  ASSERT_TRUE(log_has("perf: launch_window_shown t_ms=", 90s)) << log_text();
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& [var, value] : std::vector<std::pair<const char*, std::string>>{
           {"HOME", home_.path().string()},
           {"XDG_RUNTIME_DIR", run_dir_.string()},
           {"XDG_STATE_HOME", (home_.path() / "state").string()},
           {"XDG_DATA_HOME", (home_.path() / "data").string()},
           {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
           {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
           {"QUILL_ALLOW_ROOT", "1"}})
    g_app_launch_context_setenv(context, var, value.c_str());
  g_desktop_app_info_launch_action(info, "Quit", context);
  auto code = wait_exit(running, 30s);
  ASSERT_TRUE(code.has_value()) << "the Quit action did not end the program\n" << log_text();
  started_.clear();
  EXPECT_EQ(*code, 0) << log_text();
  EXPECT_TRUE(log_has("quit: a later launch asked Quill to quit")) << log_text();
  g_object_unref(context);
  g_object_unref(info);
}

// `quill --uninstall` while the program runs: the program is asked to quit and has ended before
// anything is removed (its data folder's lock is free only then); then this copy's registrations
// go (here a build's, as `make run` registers it, with launch at login on), while the build's
// folder and the data folder stay, and the output says so.
TEST_F(Desktop, UninstallQuitsTheRunningProgramFirst) {
  const auto data = home_.path() / "data";
  auto registered = test::run_capture(
      "XDG_DATA_HOME='" + data.string() + "' XDG_CONFIG_HOME='" +
      (home_.path() / "config").string() + "' PATH=/usr/bin:/bin bash '" +
      (std::filesystem::path(test::source_dir()) / "scripts" / "install-desktop-entry").string() +
      "' '" + quill_path() + "' 2>&1");
  ASSERT_TRUE(registered.has_value()) << registered.error();
  const auto entry = data / "applications" / "com.larkwell.quill.desktop";
  const auto at_login = home_.path() / "config" / "autostart" / "com.larkwell.quill.desktop";
  test::write_text(at_login, "[Desktop Entry]\nType=Application\nName=Quill\nTryExec=" +
                                 quill_path() + "\nExec=" + quill_path() + "\n");
  ASSERT_TRUE(std::filesystem::exists(entry));

  pid_t running = launch({});
  started_.push_back(running);
  ASSERT_TRUE(log_has("perf: launch_window_shown t_ms=", 90s)) << log_text();
  pid_t uninstall = launch({"--uninstall"});
  auto code = wait_exit(uninstall, 60s);
  ASSERT_TRUE(code.has_value()) << log_text();
  const std::string said = test::read_text(home_.path() / "stdout.txt");
  EXPECT_EQ(*code, 0) << said << log_text();
  code = wait_exit(running, 1s);
  ASSERT_TRUE(code.has_value()) << "the program still runs after the uninstall\n" << log_text();
  started_.clear();
  EXPECT_EQ(*code, 0) << log_text();
  EXPECT_TRUE(log_has("quit: a later launch asked Quill to quit")) << log_text();
  EXPECT_NE(said.find("quill: asking the running Quill to quit"), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(entry)) << said;
  EXPECT_FALSE(std::filesystem::exists(at_login)) << said;
  EXPECT_TRUE(std::filesystem::exists(quill_path()));
  EXPECT_NE(said.find("this copy runs where it was built"), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::exists(data_dir()));
  EXPECT_NE(said.find("your meetings, recordings and settings: " + data_dir().string()), std::string::npos) << said;
}

// The built interface in the real program: the main window paints its home without a console
// error, a refused load or a failed module, and the screen is not blank.
TEST_F(Desktop, SmokeTheBuiltInterface) {
  pid_t pid = launch({});
  started_.push_back(pid);
  // A crowded machine running other display tests beside this one can take a while.
  ASSERT_TRUE(log_has("perf: launch_ui first_paint ui_ms=", 90s)) << log_text();
  ASSERT_TRUE(log_has("perf: launch_ui home_mounted ui_ms=", 60s)) << log_text();
  // The page's start-up has run: the first to-do read comes 500 ms after the home's first
  // frame, after the commands the home sends as it mounts.
  ASSERT_TRUE(log_has("perf: launch_ui todos_read ui_ms=", 60s)) << log_text();
  // WebKit writes the console of its web processes to their standard error, ours to standard
  // output: both are read.
  std::error_code ec;
  std::string console;
  for (const char* file : {"stdout.txt", "stderr.txt"})
    if (std::filesystem::exists(home_.path() / file, ec))
      console += test::read_text(home_.path() / file) + "\n";
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CONSOLE ") == std::string::npos) continue;
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    EXPECT_EQ(line.find("Refused to"), std::string::npos) << line;
    EXPECT_EQ(line.find("Content Security Policy"), std::string::npos) << line;
  }
  const auto png = home_.path() / "screen.png";
  ASSERT_TRUE(test::shared_display().screenshot(png.string()));
  // Not blank: the painted window has more than one colour.
  auto colours = test::run_capture("convert '" + png.string() + "' -format %k info:");
  ASSERT_TRUE(colours.has_value()) << colours.error();
  EXPECT_GT(std::stoi(*colours), 8) << "the screen is (nearly) one colour";
  if (const char* dir = std::getenv("QUILL_TEST_BINARY_DIR")) {
    std::filesystem::create_directories(std::filesystem::path(dir) / "ui-artifacts");
    std::filesystem::copy_file(png, std::filesystem::path(dir) / "ui-artifacts" / "smoke.png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// The whole program with a tray host and a sound server: the tray lists its items with the
// server's microphone, "Cloud enabled" switches Cloud and saves it, "Toggle Window" hides "main",
// "Quit" ends the program with 0 and no error, and the data folder and its files are private.
TEST_F(Desktop, TrayDrivesTheRunningProgramAndQuitEndsIt) {
  pulse_ = test::shared_pulse().server();
  auto watcher = test::StatusNotifierWatcher::start();
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  pid_t pid = launch({});
  started_.push_back(pid);
  ASSERT_TRUE(log_has("perf: launch_setup_end t_ms=", 90s)) << log_text();
  ASSERT_TRUE(log_has("perf: launch_window_shown t_ms=")) << log_text();

  auto item = (*watcher)->wait_item(30s);
  ASSERT_TRUE(item.has_value()) << log_text();
  std::unique_ptr<test::TrayClient> tray;
  std::optional<test::MenuEntry> menu;
  ASSERT_TRUE(test::eventually([&] {
    if (!tray) {
      auto made = test::TrayClient::connect(*item);
      if (!made) return false;
      tray = std::move(*made);
    }
    auto l = tray->layout();
    if (!l) return false;
    const auto* mics = l->find("Microphone");
    if (!mics || mics->children.empty()) return false;
    menu = *l;
    return true;
  }));
  std::vector<std::string> labels;
  for (const auto& e : menu->children) labels.push_back(e.type == "separator" ? "-" : e.label);
  EXPECT_EQ(labels.front(), "Start meeting notes");
  EXPECT_EQ(labels.back(), "Quit");
  // DBusMenu labels mark mnemonics with "_", so a plain underscore comes as "__".
  EXPECT_EQ(menu->find("Microphone")->children[0].label, "System default (fake__mic)");
  const auto* cloud = menu->find("Cloud enabled");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->toggle_state, 1);

  ASSERT_TRUE(tray->click(cloud->id).has_value());
  ASSERT_TRUE(test::eventually([&] {
    std::error_code ec;
    if (!std::filesystem::exists(data_dir() / "settings.json", ec)) return false;
    return test::read_text(data_dir() / "settings.json").find("\"cloudEnabled\": false") !=
           std::string::npos;
  })) << test::read_text(data_dir() / "settings.json");
  ASSERT_TRUE(test::eventually([&] {
    auto l = tray->layout();
    return l && l->find("Cloud enabled") && l->find("Cloud enabled")->toggle_state == 0;
  }));

  auto now = tray->layout();
  ASSERT_TRUE(now.has_value()) << now.error();
  menu = std::move(*now);
  const auto* show_hide = menu->find("Toggle Window");
  ASSERT_NE(show_hide, nullptr);
  ASSERT_TRUE(tray->click(show_hide->id).has_value());
  ASSERT_TRUE(tray->click(show_hide->id).has_value());

  // A later launch hands its link over and ends with 0.
  pid_t second = launch({"larkwell://open/x?q=1"});
  ASSERT_EQ(wait_exit(second).value_or(-1), 0);
  ASSERT_TRUE(log_has("deep link: not a sign-in callback: larkwell://open/x")) << log_text();

  // The menu is made again when what it shows changes (the microphones, Cloud), and its items
  // get new ids then: Quit is clicked by its id in the menu as it is now.
  ASSERT_TRUE(test::eventually([&] {
    auto l = tray->layout();
    const auto* quit = l ? l->find("Quit") : nullptr;
    return quit && tray->click(quit->id).has_value();
  }));
  auto code = wait_exit(pid, 20s);
  started_.clear();
  ASSERT_TRUE(code.has_value()) << "Quit did not end the program";
  EXPECT_EQ(*code, 0) << log_text();
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running"));
  EXPECT_EQ(log_text().find("[error]"), std::string::npos) << log_text();

  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(data_dir())) {
    if (!e.is_regular_file()) continue;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
}

// The time from a SIGTERM to `pid`'s end and its exit code; none when it still runs after 10 s.
std::optional<std::pair<std::chrono::milliseconds, int>> end_by_sigterm(pid_t pid) {
  const auto sent = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  while (std::chrono::steady_clock::now() - sent < 10s) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return std::pair{std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - sent),
                       WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// SIGTERM with the display up: the exit work runs (the running marker goes, the code is 0) and
// the program is gone within 2 s.
TEST_F(Desktop, SigtermEndsTheProgramWithinTwoSeconds) {
  pid_t pid = launch({});
  started_.push_back(pid);
  ASSERT_TRUE(log_has("perf: launch_ui first_paint ui_ms=")) << log_text();
  ASSERT_TRUE(std::filesystem::exists(data_dir() / "running"));
  const auto ended = end_by_sigterm(pid);
  ASSERT_TRUE(ended.has_value()) << "still running 10 s after SIGTERM\n" << log_text();
  started_.clear();
  EXPECT_LE(ended->first, 2000ms) << log_text();
  EXPECT_EQ(ended->second, 0) << log_text();
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running"));
  EXPECT_NE(log_text().find("exit: SIGTERM received; quitting"), std::string::npos) << log_text();
}

// A display of its own for one launch, which the test can stop (as a compositor that is gone
// leaves the X server of its session, hung) or end.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = test::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen",
                        "0", "1280x1024x24", "-noreset"},
                       fds[1]);
    ::close(fds[1]);
    auto number = test::read_line(fds[0], 60000);
    ::close(fds[0]);
    if (number && !number->empty()) name_ = ":" + *number;
  }
  ~PrivateDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    test::stop(pid_);
  }
  const std::string& name() const { return name_; }
  void pause() { ::kill(pid_, SIGSTOP); }
  // Ends it as a session's end does; it takes its lock file and socket with it.
  void end() { test::stop(pid_); }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Its display gone under it, the program still ends within 2 s of a SIGTERM: whether the X
// server stopped answering (the main thread then waits on it for good, and the exit is cut short
// with 128 + 15) or went away.
TEST_F(Desktop, SigtermEndsTheProgramWithinTwoSecondsWhenItsDisplayIsGone) {
  for (const bool hung : {true, false}) {
    SCOPED_TRACE(hung ? "the display stopped answering" : "the display went away");
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    pid_t pid = launch({}, std::nullopt, {{"DISPLAY", display.name()}});
    started_.push_back(pid);
    ASSERT_TRUE(log_has("perf: launch_ui first_paint ui_ms=")) << log_text();
    if (hung)
      display.pause();
    else
      display.end();
    const auto ended = end_by_sigterm(pid);
    ASSERT_TRUE(ended.has_value()) << "still running 10 s after SIGTERM\n" << log_text();
    started_.clear();
    EXPECT_LE(ended->first, 2000ms) << log_text();
  }
}

// The threads of process `pid` that run at real-time priority (FIFO or round-robin), by name.
std::vector<std::string> real_time_threads(pid_t pid) {
  std::vector<std::string> found;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    // WebKit's real-time threads also carry the flag that gives their children the normal policy.
    const int policy =
        ::sched_getscheduler(static_cast<pid_t>(std::stol(task.path().filename().string()))) &
        ~SCHED_RESET_ON_FORK;
    if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found.push_back(name);
  }
  return found;
}

// At rest, with its window shown and the voice bar built, the program maps none of the libraries
// only recording, meetings' voice work, document import or the AI-app bundle need: they are
// opened when such a feature first runs. Nor, signed out, the HTTP library and its TLS: they come
// with the first cloud request. None of its threads runs at real-time priority (WebKit
// would raise those that receive its processes' messages, and one spinning for a lock can keep
// the thread holding it off its processor).
TEST_F(Desktop, AtRestTheLibrariesOfFeaturesNotUsedYetAreNotMapped) {
  pid_t pid = launch({});
  started_.push_back(pid);
  ASSERT_TRUE(log_has("perf: launch_ui first_paint ui_ms=", 90s)) << log_text();
  // The page's start-up has run, and so has the after-show work: the voice bar, built a second
  // after the window shows, says how it takes clicks.
  ASSERT_TRUE(log_has("perf: launch_ui todos_read ui_ms=", 60s)) << log_text();
  ASSERT_TRUE(log_has("voice bar: ", 60s)) << log_text();
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  ASSERT_TRUE(maps);
  std::set<std::string> libraries;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    libraries.insert(std::filesystem::path(line.substr(slash)).filename().string());
  }
  ASSERT_TRUE(libraries.contains("libquill-desktop.so")) << "not the program's maps";
  for (const std::string_view unused :
       {"libonnxruntime.so", "libpoppler.so", "libpoppler-cpp.so", "libpugixml.so", "libzip.so",
        "libfftw3f.so", "libwebrtc_audio_processing.so", "libwebrtc-audio-processing-1.so",
        "libquill-documents.so", "libcurl.so", "libssl.so", "libcrypto.so"}) {
    for (const auto& name : libraries) EXPECT_FALSE(name.starts_with(unused)) << name;
  }
  EXPECT_EQ(real_time_threads(pid), std::vector<std::string>{});
}

// A "settings.json" that doesn't read stays exactly as it is, and Cloud starts off.
TEST_F(Desktop, AMalformedSettingsFileIsLeftAsItIs) {
  const std::string bad = "{\"cloudEnabled\": true,,";
  std::filesystem::create_directories(data_dir());
  {
    std::ofstream out(data_dir() / "settings.json", std::ios::binary);
    out << bad;
  }
  pid_t pid = launch({});
  started_.push_back(pid);
  ASSERT_TRUE(log_has("perf: launch_window_shown t_ms=", 90s)) << log_text();
  EXPECT_TRUE(log_has("cloud: settings.json unreadable, Cloud starts disabled")) << log_text();
  ::kill(pid, SIGTERM);
  auto code = wait_exit(pid);
  started_.clear();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(test::read_text(data_dir() / "settings.json"), bad);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running"));
}

// ---- GNOME's custom shortcuts ------------------------------------------------------------------

// A session bus of the test's own on which no service starts by name: no desktop portal answers
// there (GNOME before 48 has no shortcut portal, and Quill offers GNOME's own custom shortcuts),
// and nothing the program asks for starts a desktop service outside the test's home.
class BareBus {
 public:
  // `dconf_env`: where the bus may start GNOME's settings service (dconf-service), with these
  // variables (its folders: the bus daemon runs with the test's own environment).
  static std::expected<std::unique_ptr<BareBus>, std::string> start(
      const std::filesystem::path& dir, const std::string& dconf_env = {}) {
    std::string services;
    if (!dconf_env.empty()) {
      std::filesystem::create_directories(dir / "services");
      test::write_text(dir / "services" / "ca.desrt.dconf.service",
                       "[D-BUS Service]\nName=ca.desrt.dconf\nExec=/usr/bin/env " + dconf_env +
                           " /usr/libexec/dconf-service\n");
      services = "<servicedir>" + (dir / "services").string() + "</servicedir>";
    }
    test::write_text(dir / "bus.conf",
                     "<busconfig><type>session</type>" + services + "<listen>unix:dir=" + dir.string() +
                         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected("pipe failed");
    std::unique_ptr<BareBus> bus(new BareBus);
    bus->pid_ = test::spawn({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(),
                             "--nofork", "--nopidfile", "--print-address=" + std::to_string(fds[1])},
                            fds[1]);
    ::close(fds[1]);
    auto address = test::read_line(fds[0], 30000);
    ::close(fds[0]);
    if (!address || address->empty()) return std::unexpected("dbus-daemon did not start");
    bus->address_ = test::trimmed(*address);
    return bus;
  }
  ~BareBus() { test::stop(pid_); }
  const std::string& address() const { return address_; }

 private:
  BareBus() = default;
  pid_t pid_ = -1;
  std::string address_;
};

// Quill's entries among GNOME's custom shortcuts as GNOME's settings store holds them (read with
// `gsettings` in the environment `env`, what gsd-media-keys would run): the name after "quill-" ->
// the command.
std::map<std::string, std::string> gnome_entries(const std::string& env) {
  constexpr std::string_view MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys";
  auto get = [&](const std::string& schema, const char* key, const GVariantType* type) -> GVariant* {
    auto out = test::run_capture("env " + env + " gsettings get '" + schema + "' " + key + " 2>/dev/null");
    if (!out) return nullptr;
    return g_variant_parse(type, test::trimmed(*out).c_str(), nullptr, nullptr, nullptr);
  };
  std::map<std::string, std::string> out;
  GVariant* list = get(std::string(MEDIA_KEYS), "custom-keybindings", G_VARIANT_TYPE("as"));
  if (!list) return out;
  gsize n = 0;
  const gchar** paths = g_variant_get_strv(list, &n);
  for (gsize i = 0; i < n; ++i) {
    const std::string path = paths[i];  // "/org/.../custom-keybindings/quill-<name>/"
    std::string entry = path;
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    const std::string name = std::filesystem::path(entry).filename().string();
    if (!name.starts_with("quill-")) continue;
    GVariant* command =
        get(std::string(MEDIA_KEYS) + ".custom-keybinding:" + path, "command", G_VARIANT_TYPE_STRING);
    out[name.substr(6)] = command ? g_variant_get_string(command, nullptr) : "";
    if (command) g_variant_unref(command);
  }
  g_free(paths);
  g_variant_unref(list);
  return out;
}

// Quill's shortcuts in a GNOME Wayland session without the shortcut portal (GNOME 43 to 47), the
// user having said yes to GNOME's custom shortcuts: each of the eight stays there when Quill
// quits (the main window's four went as its page went), when Quill starts again (the window's
// come only once its page runs) and when it ends by a signal; a key of them pressed while no
// Quill runs starts Quill, which does what the press asks once it is up: the quick to-do box
// opens with the main window left hidden (the press came from another application), and Toggle
// Window shows the window.
TEST_F(Desktop, GnomesShortcutsOutliveQuillAndAPressOfOneStartsItAndIsDone) {
  if (!shell::GnomeCustomShortcuts::available())
    GTEST_SKIP() << "GNOME's media-keys schema is not installed";
  // GNOME's own settings store (dconf) on the test's bus, in the test's folders, as a GNOME
  // session keeps its shortcuts.
  const auto config = home_.path() / "config";
  const std::string folders = "XDG_CONFIG_HOME='" + config.string() + "' XDG_RUNTIME_DIR='" +
                              run_dir_.string() + "' HOME='" + home_.path().string() + "'";
  auto bus = BareBus::start(home_.path(), folders);
  ASSERT_TRUE(bus) << bus.error();
  const std::string settings_env =
      folders + " GSETTINGS_BACKEND=dconf DBUS_SESSION_BUS_ADDRESS='" + (*bus)->address() + "'";
  std::filesystem::create_directories(data_dir());
  test::write_text(data_dir() / "settings.json", R"({"gnomeShortcuts": true})");
  const std::vector<std::pair<std::string, std::string>> gnome_wayland = {
      {"XDG_SESSION_TYPE", "wayland"},
      {"XDG_CURRENT_DESKTOP", "GNOME"},
      {"GSETTINGS_BACKEND", "dconf"},
      {"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}};
  std::error_code ec;
  const auto program = std::filesystem::canonical(quill_path(), ec);
  // The eight by their entries' paths ("quill-ctrl-shift-x/"), each running `quill --shortcut`.
  std::map<std::string, std::string> all;
  for (const char* keys : {"Control+Shift+Space", "CommandOrControl+Shift+L", "Alt+1",
                           "CommandOrControl+Alt+H", "CommandOrControl+Shift+X",
                           "CommandOrControl+Shift+Y", "CommandOrControl+Shift+J",
                           "CommandOrControl+Shift+N"}) {
    const std::string name = shell::shortcut_name(*shell::parse_accelerator(keys));
    std::string word = name;
    std::replace(word.begin(), word.end(), '+', '-');
    all[word] = "'" + program.string() + "' --shortcut " + name;
  }
  auto names = [](const std::map<std::string, std::string>& entries) {
    std::string out;
    for (const auto& [name, command] : entries) out += name + " -> " + command + "\n";
    return out;
  };
  auto quit = [&](pid_t running) {
    pid_t asking = launch({"--quit"});
    EXPECT_EQ(wait_exit(asking, 30s).value_or(-1), 0) << log_text();
    auto code = wait_exit(running, 30s);
    ASSERT_TRUE(code.has_value()) << "the program kept running\n" << log_text();
    EXPECT_EQ(*code, 0) << log_text();
    started_.clear();
  };
  auto probe = test::X11Probe::connect();
  ASSERT_NE(probe, nullptr);
  // Quill's viewable windows (all are titled "Quill") of `width` x `height`; 0 for any height.
  auto shown = [&](int width, int height) {
    std::size_t n = 0;
    for (auto w : probe->find_unmanaged("Quill")) {
      auto r = probe->client_rect(w);
      if (r && probe->viewable(w) && r->width == width && (height == 0 || r->height == height)) ++n;
    }
    return n;
  };
  constexpr int MAIN_WIDTH = 960, TODO_WIDTH = 520, TODO_HEIGHT = 96;

  pid_t first = launch({}, std::nullopt, gnome_wayland);
  started_.push_back(first);
  ASSERT_TRUE(test::eventually([&] { return gnome_entries(settings_env) == all; }, 90s))
      << names(gnome_entries(settings_env)) << log_text();
  quit(first);
  EXPECT_EQ(gnome_entries(settings_env), all) << names(gnome_entries(settings_env));

  // GNOME runs the quick to-do key's entry while no Quill runs.
  pid_t by_todo = launch({"--shortcut", "ctrl+shift+y"}, std::nullopt, gnome_wayland);
  started_.push_back(by_todo);
  std::size_t fewest = all.size();
  ASSERT_TRUE(test::eventually(
      [&] {
        fewest = std::min(fewest, gnome_entries(settings_env).size());
        return shown(TODO_WIDTH, TODO_HEIGHT) == 1;
      },
      90s))
      << "the quick to-do box did not open\n"
      << log_text();
  EXPECT_TRUE(log_has("shortcuts: ctrl+shift+y pressed, the key that started Quill")) << log_text();
  EXPECT_EQ(fewest, all.size()) << "entries went while Quill started";
  EXPECT_EQ(shown(MAIN_WIDTH, 0), 0u) << "the main window came up over the application";
  quit(by_todo);
  EXPECT_EQ(gnome_entries(settings_env), all) << names(gnome_entries(settings_env));

  // And the Toggle Window key's: the window shows. A signal ends Quill this time.
  pid_t by_toggle = launch({"--shortcut", "ctrl+shift+x"}, std::nullopt, gnome_wayland);
  started_.push_back(by_toggle);
  ASSERT_TRUE(test::eventually([&] { return shown(MAIN_WIDTH, 0) == 1; }, 90s))
      << "the main window did not show\n"
      << log_text();
  EXPECT_TRUE(log_has("shortcuts: ctrl+shift+x pressed, the key that started Quill")) << log_text();
  ::kill(by_toggle, SIGTERM);
  EXPECT_EQ(wait_exit(by_toggle).value_or(-1), 0) << log_text();
  started_.clear();
  EXPECT_EQ(gnome_entries(settings_env), all) << names(gnome_entries(settings_env));
}

}  // namespace
}  // namespace quill::app
