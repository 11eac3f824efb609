// The data-file move between two distinct folders (on a standard set-up both are one folder and
// nothing moves), with single steps made to fail through the injected file operations.
#include "app/data_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::app {
namespace {

namespace fs = std::filesystem;

TEST(DataFileSet, CompanionsFirstAndTheFileLast) {
  using V = std::vector<std::string>;
  EXPECT_EQ(data_file_set("notes.db"),
            (V{"notes.db-wal", "notes.db-shm", "notes.db-journal", "notes.db"}));
  // Three bytes is the shortest name taken for a database; "db" has no ".db" ending and stays
  // alone.
  EXPECT_EQ(data_file_set(".db"), (V{".db-wal", ".db-shm", ".db-journal", ".db"}));
  EXPECT_EQ(data_file_set("db"), V{"db"});
  EXPECT_EQ(data_file_set("dictionary"), (V{"dictionary-declined", "dictionary"}));
  EXPECT_EQ(data_file_set("auth_tokens.json"), V{"auth_tokens.json"});
}

// Two folders, the operations each move used, and the "data:" line.
class MoveTest : public ::testing::Test {
 protected:
  // The real operations are copied out before the members are replaced; a wrapper that called
  // ops.rename would call itself. Removal isn't wrapped, so it never shows in `steps`.
  MoveTest() : ops(FileOps::system()) {
    const auto real_rename = ops.rename;
    const auto real_copy = ops.copy;
    ops.rename = [this, real_rename](const fs::path& from, const fs::path& to) {
      // Noted before the failure is decided, so a rename that was tried and refused is in `steps`
      // too.
      steps.push_back("rename " + from.filename().string());
      if (fail_rename) return std::make_error_code(std::errc::cross_device_link);
      return real_rename(from, to);
    };
    ops.copy = [this, real_copy](const fs::path& from, const fs::path& to) {
      steps.push_back("copy " + from.filename().string());
      if (from.filename() == fail_copy_of) {
        // A partial copy is left behind, as a full disk would leave it.
        test::write_text(to, "partial");
        return std::make_error_code(std::errc::no_space_on_device);
      }
      return real_copy(from, to);
    };
  }

  void put(const fs::path& folder, const std::string& name, const std::string& text = "x") {
    test::write_text(folder / name, text);
  }
  bool in(const fs::path& folder, const std::string& name) { return fs::exists(folder / name); }
  // The first log line with "data: " in it, from that text on, so whatever the logger puts before
  // it doesn't matter; empty when there is none. A test that moves twice has to clear the log in
  // between to see the second line.
  std::string line() {
    for (const auto& l : log.lines())
      if (auto at = l.find("data: "); at != std::string::npos) return l.substr(at);
    return "";
  }
  // One start of the program, as far as the data files go: `a` stands for the app data folder and
  // `l` for the local one.
  void move() { move_data_files(a.path(), l.path(), ops); }

  test::TempDir a, l;
  FileOps ops;
  std::vector<std::string> steps;
  bool fail_rename = false;
  std::string fail_copy_of;
  util::LogCapture log;
};

TEST_F(MoveTest, OneFolderTouchesNothingAndSaysNothing) {
  put(a.path(), "notes.db");
  put(a.path(), "notes.db-wal");
  // The added "" gives the same folder a trailing separator, so the two paths differ as text and
  // only a comparison of the folders themselves finds them equal.
  move_data_files(a.path(), a.path() / "", ops);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(line(), "");
  EXPECT_EQ(data_file_folder(a.path(), a.path(), "notes.db"), a.path());
}

TEST_F(MoveTest, NothingInTheAppFolderSaysNothing) {
  put(l.path(), "notes.db");
  move();
  // No file of any set is in the app folder, so every name is passed over before a file operation
  // is reached, and the three counts stay empty.
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(line(), "");
}

TEST_F(MoveTest, ADatabaseMovesWithItsCompanionFirst) {
  put(a.path(), "history.db", "db");
  put(a.path(), "history.db-wal", "wal");
  move();
  // Only files that exist are tried: "-shm" and "-journal" come between these two in the set but
  // leave no step.
  EXPECT_EQ(steps, (std::vector<std::string>{"rename history.db-wal", "rename history.db"}));
  EXPECT_EQ(util::read_file(l / "history.db").value(), "db");
  EXPECT_EQ(util::read_file(l / "history.db-wal").value(), "wal");
  EXPECT_FALSE(in(a.path(), "history.db"));
  EXPECT_EQ(line(),
            "data: 1 moved to the local data folder; not moved (tried again next launch): []; in "
            "both folders, the old one left: []");
  EXPECT_EQ(data_file_folder(a.path(), l.path(), "history.db"), l.path());
}

TEST_F(MoveTest, AFileInBothFoldersStaysAndTheLocalOneIsUsed) {
  put(a.path(), "notes.db", "old");
  put(l.path(), "notes.db", "new");
  move();
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(util::read_file(a / "notes.db").value(), "old");
  EXPECT_EQ(line(),
            "data: 0 moved to the local data folder; not moved (tried again next launch): []; in "
            "both folders, the old one left: [\"notes.db\"]");
  EXPECT_EQ(data_file_folder(a.path(), l.path(), "notes.db"), l.path());
}

// The dictionary itself isn't in the local folder, so this isn't the "in both folders" case. The
// companion on both sides is the clash, and it is found before the first rename, which is why no
// step is recorded.
TEST_F(MoveTest, ACompanionInBothFoldersKeepsTheSetWhereItIs) {
  put(a.path(), "dictionary");
  put(a.path(), "dictionary-declined");
  put(l.path(), "dictionary-declined");
  move();
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(in(a.path(), "dictionary"));
  EXPECT_EQ(line(),
            "data: 0 moved to the local data folder; not moved (tried again next launch): "
            "[\"dictionary\"]; in both folders, the old one left: []");
  EXPECT_EQ(data_file_folder(a.path(), l.path(), "dictionary"), a.path());
}

// A set counts as moved even when only a companion was there. Afterwards the app folder holds
// nothing of it, so data_file_folder() falls through to the local folder, where the new database
// will find its "-wal".
TEST_F(MoveTest, ALoneCompanionMovesAndTheFileIsThenCreatedLocally) {
  put(a.path(), "notes.db-wal");
  move();
  EXPECT_TRUE(in(l.path(), "notes.db-wal"));
  EXPECT_NE(line().find("data: 1 moved"), std::string::npos);
  EXPECT_EQ(data_file_folder(a.path(), l.path(), "notes.db"), l.path());
}

TEST_F(MoveTest, AnotherVolumeMovesByAPrivateCopy) {
  fail_rename = true;
  put(a.path(), "auth_tokens.json", R"({"refresh_token":"r"})");
  // Readable by others on purpose: a rename would keep 0644, so the 0600 checked below can only
  // come from the copy.
  fs::permissions(a / "auth_tokens.json", fs::perms(0644));
  move();
  EXPECT_EQ(steps, (std::vector<std::string>{"rename auth_tokens.json", "copy auth_tokens.json"}));
  EXPECT_FALSE(in(a.path(), "auth_tokens.json"));
  EXPECT_EQ(util::read_file(l / "auth_tokens.json").value(), R"({"refresh_token":"r"})");
  struct stat st {};
  ASSERT_EQ(::stat((l / "auth_tokens.json").c_str(), &st), 0);
  // The mask keeps the permission bits and the set-id and sticky bits, and drops the file type
  // that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(data_file_folder(a.path(), l.path(), "auth_tokens.json"), l.path());
}

// "history.db" comes before "knowledge.db" in DATA_FILES and has moved by the time the copy fails.
// Of the failing set, "knowledge.db-wal" is already in the local folder and has to come back;
// since renames still fail, it comes back by copy and removal as well.
TEST_F(MoveTest, AFailedCopyMovesBackWhatItMovedAndTriesAgainNextStart) {
  fail_rename = true;
  fail_copy_of = "knowledge.db";
  put(a.path(), "knowledge.db", "kb");
  put(a.path(), "knowledge.db-wal", "wal");
  put(a.path(), "history.db");
  move();
  // The companion came back; the partial copy is gone; history moved all the same.
  EXPECT_EQ(util::read_file(a / "knowledge.db-wal").value(), "wal");
  EXPECT_EQ(util::read_file(a / "knowledge.db").value(), "kb");
  EXPECT_FALSE(in(l.path(), "knowledge.db"));
  EXPECT_FALSE(in(l.path(), "knowledge.db-wal"));
  EXPECT_TRUE(in(l.path(), "history.db"));
  EXPECT_EQ(line(),
            "data: 1 moved to the local data folder; not moved (tried again next launch): "
            "[\"knowledge.db\"]; in both folders, the old one left: []");
  EXPECT_EQ(data_file_folder(a.path(), l.path(), "knowledge.db"), a.path());

  // The next start, on one volume again, finishes the move.
  fail_rename = false;
  fail_copy_of.clear();
  // line() returns the first match, which would otherwise still be the first start's line.
  log.clear();
  move();
  EXPECT_EQ(util::read_file(l / "knowledge.db").value(), "kb");
  EXPECT_NE(line().find("data: 1 moved"), std::string::npos);
}

// "-shm" is in the local folder alone, so it is no clash and the move begins. The roll-back goes
// by the list of files this move took, here just "-wal"; going by the names of the set would carry
// "-shm" into the app folder.
TEST_F(MoveTest, TheRollBackLeavesAFileThatWasOnlyLocal) {
  fail_rename = true;
  fail_copy_of = "knowledge.db";
  put(a.path(), "knowledge.db", "kb");
  put(a.path(), "knowledge.db-wal", "wal");
  put(l.path(), "knowledge.db-shm", "local only");
  move();
  EXPECT_EQ(util::read_file(l / "knowledge.db-shm").value(), "local only");
  EXPECT_FALSE(in(a.path(), "knowledge.db-shm"));
  EXPECT_EQ(util::read_file(a / "knowledge.db-wal").value(), "wal");
}

TEST(MoveFile, AFailedRemovalOfTheSourceKeepsOnlyTheOldFile) {
  test::TempDir a, l;
  test::write_text(a / "f", "data");
  FileOps ops = FileOps::system();
  ops.rename = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::cross_device_link);
  };
  const auto real_remove = ops.remove;
  ops.remove = [&](const fs::path& p) {
    // Only the source refuses to go. The clean-up of the copy uses the real removal, so the test
    // sees whether the destination is taken away again.
    if (p == a / "f") return std::make_error_code(std::errc::permission_denied);
    return real_remove(p);
  };
  auto moved = move_file(a / "f", l / "f", ops);
  ASSERT_FALSE(moved.has_value());
  // The caller gets the error of the step that stopped the move, not the cross_device_link that
  // merely led to the copy.
  EXPECT_EQ(moved.error(), std::errc::permission_denied);
  EXPECT_TRUE(fs::exists(a / "f"));
  EXPECT_FALSE(fs::exists(l / "f"));
}

TEST(DataFileFolder, NewInstallationsUseTheLocalFolder) {
  test::TempDir a, l;
  EXPECT_EQ(data_file_folder(a.path(), l.path(), "history.db"), l.path());
  // A single companion turns the answer from the local folder to the app folder, though
  // "history.db" itself is in neither.
  test::write_text(a / "history.db-journal", "j");
  EXPECT_EQ(data_file_folder(a.path(), l.path(), "history.db"), a.path());
}

}  // namespace
}  // namespace quill::app
