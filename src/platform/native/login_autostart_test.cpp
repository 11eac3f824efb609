// The login item on a temporary XDG_CONFIG_HOME, and the core's wrapper over it.
#include "platform/native/login_autostart.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/login_item.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quill::test::TempDir;

// Runs the login item functions against real files, with XDG_CONFIG_HOME pointed into a temporary
// folder before each test body so that the user's own autostart entries stay untouched. The tests
// switch the entry through the C functions or the core's wrapper, then check the status, the file
// or the error text. SetUp only names the config folder and does not create it, which lets one
// test put a plain file in its place.
class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1); }
  fs::path entry() const { return dir / "config" / "autostart" / "com.larkwell.quill.desktop"; }
  TempDir dir;
};

TEST_F(LoginItem, EntryComesAndGoesWithItsStatus) {
  EXPECT_EQ(hl_login_status(), HL_NOT_REGISTERED);
  ASSERT_TRUE(hl_login_set(true, nullptr, 0));
  EXPECT_EQ(hl_login_status(), HL_ENABLED);
  std::string text = quill::test::read_text(entry());
  // The newlines on both sides make this match a whole line: the path of the running test binary
  // with nothing after it.
  EXPECT_NE(text.find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos)
      << text;
  ASSERT_TRUE(hl_login_set(false, nullptr, 0));
  EXPECT_EQ(hl_login_status(), HL_NOT_REGISTERED);
  // Removing what isn't there is no failure.
  EXPECT_TRUE(hl_login_set(false, nullptr, 0));
}

TEST_F(LoginItem, AHiddenEntryIsNotEnabled) {
  // Either key alone must turn the status off, although the entry file exists.
  for (const char* hidden : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    quill::test::write_text(entry(), std::string("[Desktop Entry]\nType=Application\n") + hidden);
    EXPECT_EQ(hl_login_status(), HL_NOT_REGISTERED) << hidden;
  }
}

TEST_F(LoginItem, FailureTextIsCutToTheBufferAndAlwaysEnded) {
  // A file where the configuration folder should be: the entry can't be written.
  quill::test::write_text(dir / "config", "not a folder");
  char big[256];
  // Filled with non-zero bytes, so a terminator found later was written by the call.
  std::memset(big, 'x', sizeof big);
  ASSERT_FALSE(hl_login_set(true, big, sizeof big));
  const std::string full = big;
  EXPECT_FALSE(full.empty());
  EXPECT_LT(full.size(), sizeof big);

  char small[8];
  std::memset(small, 'x', sizeof small);
  ASSERT_FALSE(hl_login_set(true, small, sizeof small));
  // Eight bytes hold seven characters and the terminator, hence the first 7 of the full text.
  EXPECT_EQ(std::string(small), full.substr(0, 7));

  // Has no terminator, so the check below passes the length 4; with size 0 not even a terminator
  // may be written.
  char untouched[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(hl_login_set(true, untouched, 0));
  EXPECT_EQ(std::string(untouched, 4), "abcd");
  EXPECT_FALSE(hl_login_set(true, nullptr, 0));

  auto r = quill::platform::login_item::set(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), full);
  EXPECT_EQ(hl_login_status(), HL_NOT_REGISTERED);
}

TEST_F(LoginItem, WrapperSwitchesTheEntry) {
  ASSERT_TRUE(quill::platform::login_item::set(true).has_value());
  EXPECT_EQ(hl_login_status(), HL_ENABLED);
  ASSERT_TRUE(quill::platform::login_item::set(false).has_value());
  // Looks for the file itself, since a hidden entry would also read as not registered.
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LoginItem, OpenerGetsTheAutostartFolder) {
  // An opener of our own first on PATH records what it was asked to open.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path seen = dir / "opened";
  quill::test::write_text(bin / "xdg-open",
                          "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0700);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  hl_open_login_items();
  ASSERT_TRUE(quill::test::eventually([&] { return fs::exists(seen); }));
  // The shell creates the file before printf fills it, so existing is not enough: wait for the
  // text too.
  EXPECT_TRUE(quill::test::eventually(
      [&] { return quill::test::read_text(seen) == (dir / "config" / "autostart").string(); }));
  EXPECT_TRUE(fs::is_directory(dir / "config" / "autostart"));
}

}  // namespace
