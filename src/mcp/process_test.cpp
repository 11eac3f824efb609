// Drives the real executable started as "quill --mcp" through pipes: line framing across reads,
// end of input, bad input, and the exit codes and messages of its failures.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/notes_store.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;

fs::path quill_binary() {
  const char* dir = std::getenv("QUILL_TEST_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "quill";
}

class Server {
 public:
  // `home` empty: HOME is not set at all.
  explicit Server(const std::string& home) {
    // A server that has already ended must fail our write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Test runs may run as root (CI does), which the program otherwise refuses.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC", "QUILL_ALLOW_ROOT=1"};
    if (!home.empty()) env.push_back("HOME=" + home);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = quill_binary().string();
    std::string flag = "--mcp";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    to_ = in[1];
    from_ = out[0];
    err_ = err[0];
  }
  ~Server() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (err_ >= 0) ::close(err_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::write(to_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  void close_output() {
    ::close(from_);
    from_ = -1;
  }

  // The next line written, without its line feed; "<none>" when nothing comes within `wait`.
  std::string line(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto at = buffered_.find('\n'); at != std::string::npos) {
        std::string l = buffered_.substr(0, at);
        buffered_.erase(0, at + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<none>";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<none>";
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return "<none>";
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Exit code, after which the rest of standard output and error can be read.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string rest_of(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  std::string rest_of_output() { return buffered_ + rest_of(from_); }
  std::string error_output() { return rest_of(err_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, err_ = -1;
  std::string buffered_;
};

constexpr std::string_view PING_9 = R"({"jsonrpc":"2.0","id":9,"result":{}})";

TEST(McpProcess, FramesLinesWhateverTheReadsAre) {
  quill::test::TempDir home;
  Server s(home.path().string());
  // One request split across two writes: nothing is answered until its line is complete.
  s.send(R"({"id":1,"meth)");
  EXPECT_EQ(s.line(std::chrono::milliseconds(200)), "<none>");
  s.send("od\":\"ping\"}\n");
  EXPECT_EQ(s.line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Two requests in one write come back in order.
  s.send("{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(s.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(s.line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // Blank lines, white space, lone byte-order marks and a notification get no answer; CRLF and
  // leading marks are accepted. The ping after them is the very next line out.
  s.send(
      "\n   "
      "\t\n\r\n\xEF\xBB\xBF\xEF\xBB\xBF\n\xE3\x80\x80\n{\"method\":\"notifications/"
      "initialized\"}\n");
  s.send("\xEF\xBB\xBF\xEF\xBB\xBF{\"id\":9,\"method\":\"ping\"}\r\n");
  EXPECT_EQ(s.line(), PING_9);
  s.close_input();
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_EQ(s.rest_of_output(), "");
}

TEST(McpProcess, EndsQuietlyAtEndOfInputAndOnInvalidUtf8) {
  quill::test::TempDir home;
  {
    Server s(home.path().string());
    s.close_input();
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.rest_of_output(), "");
    EXPECT_EQ(s.error_output(), "");
  }
  {
    Server s(home.path().string());
    s.send("{\"id\":1,\"method\":\"ping\"}\n{\"id\":\"\xC3\x28\",\"method\":\"ping\"}\n");
    EXPECT_EQ(s.line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.rest_of_output(), "");
  }
  // The last line may end without a line feed.
  {
    Server s(home.path().string());
    s.send("{\"id\":9,\"method\":\"ping\"}");
    s.close_input();
    EXPECT_EQ(s.line(), PING_9);
    EXPECT_EQ(s.wait_exit(), 0);
  }
}

TEST(McpProcess, KeepsServingAfterHostileLines) {
  quill::test::TempDir home;
  Server s(home.path().string());
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Nesting deep enough to exhaust the stack of anything that copies or writes it recursively.
  s.send(R"({"id":)" + deep(48'000) + R"(,"method":"ping"})" + "\n");
  s.send(R"({"id":1,"method":"ping","params":)" + deep(50'000) + "}\n");
  s.send(R"({"id":1,"method":"tools/call","params":{"name":"list_meetings","arguments":)" +
         deep(100'000) + "}}\n");
  s.send(std::string_view("{\"id\":1,\"method\":\"ping\"}\0garbage\n", 33));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.line(), parse_error) << i;
  s.send("{\"id\":123456789012345678901234567890,\"method\":\"ping\"}\n");
  EXPECT_EQ(s.line(), R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})");
  s.send("{\"id\":9,\"method\":\"ping\"}\n");
  EXPECT_EQ(s.line(), PING_9);
  s.close_input();
  EXPECT_EQ(s.wait_exit(), 0);
}

TEST(McpProcess, MapsNoLibraryOfTheDesktopHalf) {
  quill::test::TempDir home;
  Server s(home.path().string());
  s.send("{\"id\":9,\"method\":\"ping\"}\n");
  ASSERT_EQ(s.line(), PING_9);
  std::ifstream maps("/proc/" + std::to_string(s.pid()) + "/maps");
  ASSERT_TRUE(maps);
  // The JSON library is compiled in; besides the C and C++ run-time only what the server itself
  // calls: SQLite (the release's own where the build links it, else compiled in), ICU
  // (lower-casing for search), fmt and spdlog (the store's warnings).
  const std::string_view allowed[] = {
      "libc.so",       "libm.so",     "libstdc++.so",  "libgcc_s.so", "ld-linux-x86-64.so",
      "libsqlite3.so", "libicuuc.so", "libicudata.so", "libfmt.so",   "libspdlog.so"};
  std::set<std::string> libraries;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = fs::path(line.substr(slash)).filename().string();
    if (name.find(".so") != std::string::npos) libraries.insert(name);
  }
  EXPECT_FALSE(libraries.empty());
  for (const auto& name : libraries) {
    bool ok = false;
    for (auto a : allowed) ok = ok || name.starts_with(a);
    EXPECT_TRUE(ok) << name;
  }
  s.close_input();
  EXPECT_EQ(s.wait_exit(), 0);
}

TEST(McpProcess, RefusesToStartWithoutAHomeFolder) {
  Server s("");
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_EQ(s.error_output(), "quill --mcp: no home folder\n");
  EXPECT_EQ(s.rest_of_output(), "");
}

TEST(McpProcess, FailsWhenItsAnswerCannotBeWritten) {
  quill::test::TempDir home;
  Server s(home.path().string());
  s.close_output();
  s.send("{\"id\":9,\"method\":\"ping\"}\n");
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_EQ(s.error_output(), "quill --mcp: Broken pipe\n");
}

TEST(McpProcess, RereadsTheSwitchOnEveryCall) {
  quill::test::TempDir home;
  const fs::path folder = home.path() / ".local/share/com.larkwell.quill";
  const std::string call =
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_todos\"}}\n";
  Server s(home.path().string());
  s.send(call);
  EXPECT_NE(s.line().find("AI apps switch is off"), std::string::npos);
  quill::test::write_text(folder / "settings.json", R"({"aiAppsEnabled":true})");
  s.send(call);
  EXPECT_NE(s.line().find("Quill has no meetings on this computer yet."), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "notes.db"));
}

// The server keeps its read connection to notes.db from call to call (the file stays open in
// the process) and still answers each search with what another process committed before it.
TEST(McpProcess, KeepsItsReadConnectionAndSeesWhatOthersCommit) {
  quill::test::TempDir home;
  const fs::path folder = home.path() / ".local/share/com.larkwell.quill";
  fs::create_directories(folder);
  quill::test::write_text(folder / "settings.json", R"({"aiAppsEnabled":true})");
  {
    auto s = quill::store::NotesStore::open(folder / "notes.db");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->create_note("Quarterly plan", 1000));
  }
  const std::string search =
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"search_meetings\","
      "\"arguments\":{\"query\":\"quarterly\"}}}\n";
  const auto count = [](const std::string& reply) {
    std::size_t n = 0;
    for (auto at = reply.find("\\\"snippet\\\""); at != std::string::npos;
         at = reply.find("\\\"snippet\\\"", at + 1))
      ++n;
    return n;
  };
  // The descriptors of the server that point at notes.db.
  const fs::path file = fs::canonical(folder / "notes.db");
  const auto open_on_file = [&](pid_t pid) {
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == file) fds.insert(e.path().filename().string());
    }
    return fds;
  };
  Server s(home.path().string());
  s.send(search);
  EXPECT_EQ(count(s.line()), 1u);
  const auto held = open_on_file(s.pid());
  EXPECT_EQ(held.size(), 1u);
  {
    auto other = quill::store::NotesStore::open(folder / "notes.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->create_note("Quarterly review", 2000));
  }
  s.send(search);
  EXPECT_EQ(count(s.line()), 2u);
  EXPECT_EQ(open_on_file(s.pid()), held);
  s.close_input();
  EXPECT_EQ(s.wait_exit(), 0);
}

}  // namespace
