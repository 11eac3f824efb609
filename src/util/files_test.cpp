/*
 * Runs the file helpers on real files in temporary folders and checks contents, permission bits
 * and leftover names. Tests that depend on modes fix the umask first, so the result doesn't vary
 * with the environment. The lock test goes further and forks real processes, using pipes to learn
 * when a child has reached the wanted state, so it needs no timed waits.
 */
#include "util/files.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quill::util {
namespace {

namespace fs = std::filesystem;

// lstat() reports on a link itself and doesn't follow it to its target.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Folder listings come in no set order, so the names are sorted before tests compare them.
  std::sort(out.begin(), out.end());
  return out;
}

// Widens the umask for a test so the modes seen come from the code, not the process.
class UmaskGuard {
 public:
  // umask() returns the previous mask, which the destructor puts back. The mask belongs to the
  // whole process, not to one thread.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteAtomicTest, NewFilesArePrivateOrTakeTheGivenMode) {
  // With nothing masked, the 0600 seen below must have been set by write_atomic().
  UmaskGuard umask(0);
  test::TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "a.json", "{}").has_value());
  EXPECT_EQ(read_file(dir / "a.json").value(), "{}");
  EXPECT_EQ(mode_of(dir / "a.json"), 0600u);

  ASSERT_TRUE(write_atomic(dir / "b.json", "x", fs::perms(0640)).has_value());
  EXPECT_EQ(mode_of(dir / "b.json"), 0640u);
  // The full listing also proves that no temporary file stayed behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "b.json"}));
}

TEST(WriteAtomicTest, ReplacingKeepsTheOldPermissions) {
  // This mask would cut 0644 down to 0600 at creation, so finding 0644 at the end shows that the
  // mode was set explicitly.
  UmaskGuard umask(077);
  test::TempDir dir;
  test::write_text(dir / "settings.json", "old");
  fs::permissions(dir / "settings.json", fs::perms(0644));
  // The 0600 passed here must lose to the 0644 that the file already has.
  ASSERT_TRUE(write_atomic(dir / "settings.json", "new", fs::perms(0600)).has_value());
  EXPECT_EQ(read_file(dir / "settings.json").value(), "new");
  EXPECT_EQ(mode_of(dir / "settings.json"), 0644u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteAtomicTest, AFailureLeavesNoTemporaryFileAndTheOldContent) {
  test::TempDir dir;
  // The target is a folder: the rename fails after the temporary file was written.
  fs::create_directory(dir / "target");
  auto r = write_atomic(dir / "target", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("rename"), std::string::npos) << r.error();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});

  // A missing folder fails at once.
  auto missing = write_atomic(dir / "nope" / "f", "data");
  // Here the temporary file can't even be created, because it would live in the same missing
  // folder.
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

TEST(ReadFileTest, GivesTheSystemErrorText) {
  test::TempDir dir;
  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory");
  // Opening the folder succeeds and reading it fails, so this covers the second error path of
  // read_file().
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory");
}

TEST(MakePrivateTest, RestrictsTheFolderAndItsFilesOnly) {
  UmaskGuard umask(022);
  test::TempDir root;
  auto folder = root / "data";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0755));
  test::write_text(folder / "notes.db", "x");
  fs::permissions(folder / "notes.db", fs::perms(0644));
  fs::create_directory(folder / "models");
  fs::permissions(folder / "models", fs::perms(0755));
  test::write_text(folder / "models" / "inner.bin", "y");
  fs::permissions(folder / "models" / "inner.bin", fs::perms(0644));
  test::write_text(root / "outside.txt", "z");
  fs::permissions(root / "outside.txt", fs::perms(0644));
  // A link inside the folder to a file outside it: changing permissions through the link would
  // alter outside.txt, which must keep 0644.
  fs::create_symlink(root / "outside.txt", folder / "link");

  std::vector<std::string> errors;
  make_private(folder, [&](std::string_view e) { errors.emplace_back(e); });

  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "notes.db"), 0600u);
  EXPECT_EQ(mode_of(folder / "models"), 0755u);                // not changed
  EXPECT_EQ(mode_of(folder / "models" / "inner.bin"), 0644u);  // not entered
  EXPECT_EQ(mode_of(root / "outside.txt"), 0644u);             // link not followed
}

TEST(MakePrivateTest, AMissingFolderReportsAndReturns) {
  test::TempDir root;
  std::vector<std::string> errors;
  make_private(root / "absent", [&](std::string_view e) { errors.emplace_back(e); });
  // One report, for the failed permission change; the listing that fails next ends silently.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "No such file or directory");
}

TEST(CopyPrivateTest, TheCopyIsPrivateWhateverTheSourceOrAnOldDestination) {
  UmaskGuard umask(0);
  test::TempDir dir;
  test::write_text(dir / "auth_tokens.json", "secret");
  fs::permissions(dir / "auth_tokens.json", fs::perms(0644));
  ASSERT_TRUE(copy_private(dir / "auth_tokens.json", dir / "copy").has_value());
  EXPECT_EQ(read_file(dir / "copy").value(), "secret");
  EXPECT_EQ(mode_of(dir / "copy"), 0600u);

  // A destination that is there already is replaced and narrowed.
  test::write_text(dir / "old", "longer old content");
  // The old text is longer than "secret", so a copy that didn't truncate would leave a tail, and
  // the wide 0644 must be narrowed.
  fs::permissions(dir / "old", fs::perms(0644));
  ASSERT_TRUE(copy_private(dir / "auth_tokens.json", dir / "old").has_value());
  EXPECT_EQ(read_file(dir / "old").value(), "secret");
  EXPECT_EQ(mode_of(dir / "old"), 0600u);

  // A link at the destination is refused, not followed.
  test::write_text(dir / "target", "untouched");
  fs::create_symlink(dir / "target", dir / "link");
  auto linked = copy_private(dir / "auth_tokens.json", dir / "link");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(read_file(dir / "target").value(), "untouched");

  auto missing = copy_private(dir / "absent", dir / "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The failure comes before the destination is opened, so no empty file appears.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(SameFolderTest, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The equal pairs differ by a trailing or doubled separator. The unequal ones have another last
  // part, no leading slash, or one level more.
  const Case cases[] = {
      {"/home/u/.local/share/x", "/home/u/.local/share/x", true},
      {"/home/u/.local/share/x/", "/home/u/.local/share/x", true},
      {"/home/u//share/x", "/home/u/share/x", true},
      {"/home/u/share/x", "/home/u/share/y", false},
      {"/home/u/share/x", "home/u/share/x", false},
      {"/home/u/share/x", "/home/u/share/x/sub", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(MarkerTest, WritesAnEmptyFileCreatingOrTruncating) {
  test::TempDir dir;
  ASSERT_TRUE(write_marker(dir / "system-audio-heard"));
  EXPECT_EQ(read_file(dir / "system-audio-heard").value(), "");
  // Old content makes the truncation visible; without it an untouched file would pass too.
  test::write_text(dir / "system-audio-heard", "old");
  ASSERT_TRUE(write_marker(dir / "system-audio-heard"));
  EXPECT_EQ(read_file(dir / "system-audio-heard").value(), "");
  EXPECT_FALSE(write_marker(dir / "missing" / "system-audio-heard"));
}

TEST(MarkerTest, TheBackgroundWriterWritesOnItsOwnThread) {
  test::TempDir dir;
  // The file starts non-empty, so finding it empty later proves that the background thread wrote
  // it.
  test::write_text(dir / "m", "old");
  start_marker_writer(dir / "m");
  start_marker_writer(dir / "missing" / "m");  // dropped quietly
  // A failed read counts as "old", which isn't empty, so an unreadable file can't pass for a
  // finished write.
  EXPECT_TRUE(test::eventually([&] { return read_file(dir / "m").value_or("old").empty(); }));
}

}  // namespace
}  // namespace quill::util

namespace quill::util {
namespace {

// One holder at a time, across processes; the lock goes with its holder (object or process),
// and a program started while it is held does not inherit it.
TEST(FileLockTest, OneHolderAtATime) {
  test::TempDir dir;
  const auto path = dir / "quill.lock";
  pid_t sleeper = -1;
  {
    auto first = FileLock::take(path);
    ASSERT_TRUE(first) << first.error().text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // flock belongs to each separate open of the file, so a second take() is refused even within
    // one process.
    auto second = FileLock::take(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held_elsewhere);

    // A program started while the lock is held does not keep it once its holder lets go.
    int exec_done[2];
    // Both ends close on exec, so the end of this pipe tells the parent that the child has become
    // another program.
    ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
    // Until its exec the child has a copy of the lock's descriptor and so shares the lock.
    sleeper = ::fork();
    if (sleeper == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char none = 0;
    // The parent has closed its own write end, so this blocks until the child's copy is gone and
    // then returns 0. Going on earlier could find the lock still held by the child.
    EXPECT_EQ(::read(exec_done[0], &none, 1), 0);  // the end closed at the exec
    ::close(exec_done[0]);
  }
  // The sleep program is still running here, so success shows that it didn't inherit the lock. The
  // lock taken here ends with the statement.
  EXPECT_TRUE(FileLock::take(path));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);

  // A process that ends gives the lock back.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto held = FileLock::take(path);
    (void)!::write(ready[1], held ? "1" : "0", 1);
    // The child stays alive with the lock until it is killed; returning would run the rest of the
    // test twice.
    for (;;) ::pause();
  }
  char c = 0;
  // Waits for the child's report, so the next take() can't run before the child has tried for the
  // lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_TRUE(FileLock::take(path).error().held_elsewhere);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // After waitpid() the child is gone and the system has closed its descriptors, which frees the
  // lock without any destructor having run.
  EXPECT_TRUE(FileLock::take(path));
  ::close(ready[0]);
  ::close(ready[1]);

  auto nowhere = FileLock::take(dir / "missing" / "quill.lock");
  ASSERT_FALSE(nowhere);
  // The file couldn't be opened at all, which must not look like a lock held by someone else.
  EXPECT_FALSE(nowhere.error().held_elsewhere);
}

}  // namespace
}  // namespace quill::util
