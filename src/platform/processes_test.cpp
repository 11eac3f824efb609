/*
 * Checks the process table against a made-up /proc in a temporary folder, and once against the
 * real one. Tests lay out processes with FakeProc::add() and pass its root() to the function they
 * check.
 */
#include "platform/processes.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::platform::proc {
namespace {

namespace fs = std::filesystem;

// A /proc-like folder: each process has stat, comm and (when given) an exe link.
class FakeProc {
 public:
  void add(int pid, int ppid, const std::string& exe, const std::string& comm = "x") {
    fs::path dir = root() / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << ppid << " 1 1 0";
    std::ofstream(dir / "comm") << comm << "\n";
    // The target needn't exist, because only the link's text is read.
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
  }
  fs::path root() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

TEST(ProcessesTest, ExecutableElseName) {
  FakeProc p;
  p.add(1, 0, "/sbin/init");
  p.add(20, 1, "", "kworker");
  p.add(3, 1, "/usr/bin/a b (deleted)", "a) b");
  fs::create_directories(p.root() / "self");
  // Pids were added as 1, 20, 3 and come back as 1, 3, 20: numeric order, not text order. "self"
  // is skipped.
  EXPECT_EQ(process_texts(p.root()),
            (std::vector<std::string>{"/sbin/init", "/usr/bin/a b (deleted)", "kworker"}));
}

TEST(ProcessesTest, EmptyTableWarnsOnce) {
  test::TempDir empty;
  util::LogCapture log;
  EXPECT_TRUE(process_texts(empty.path()).empty());
  EXPECT_TRUE(process_texts(empty.path() / "missing").empty());
  // Two empty tables, one warning. The flag behind it is never reset, so this must be the first
  // empty table in the test process.
  EXPECT_EQ(log.count("call: could not list running processes"), 1u);
}

TEST(ProcessesTest, MainProcessIsTheTopmostAncestorInTheSameFolder) {
  FakeProc p;
  p.add(1, 0, "/sbin/init");
  p.add(50, 1, "/usr/bin/bash");
  p.add(60, 50, "/opt/google/chrome/chrome");
  p.add(61, 60, "/opt/google/chrome/chrome_crashpad_handler");
  p.add(62, 60, "/opt/google/chrome/chrome");
  p.add(70, 62, "/opt/google/chrome/sub/helper");
  // The search starts at 60, the lowest match, and stops there because its parent 50 runs from
  // /usr/bin.
  EXPECT_EQ(main_pid_of_path(p.root(), "/opt/google/chrome/chrome"), 60);
  // The folder is now "/opt/google/chrome/sub/", and parent 62 runs from outside it.
  EXPECT_EQ(main_pid_of_path(p.root(), "/opt/google/chrome/sub/helper"), 70);  // parent is above
  EXPECT_EQ(main_pid_of_path(p.root(), "/opt/google/chrome/chrome_crashpad_handler"), 60);
  EXPECT_EQ(main_pid_of_path(p.root(), "/opt/zoom/zoom"), std::nullopt);
  EXPECT_EQ(main_pid_of_path(p.root(), "chrome"), std::nullopt);  // a name, not a path
}

TEST(ProcessesTest, RealTableHoldsThisProcess) {
  auto exe = exe_of("/proc", getpid());
  ASSERT_TRUE(exe);
  auto texts = process_texts("/proc");
  EXPECT_NE(std::find(texts.begin(), texts.end(), *exe), texts.end());
}

}  // namespace
}  // namespace quill::platform::proc
