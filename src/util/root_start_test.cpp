#include "util/root_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace quill::util {
namespace {

TEST(RootStart, OnlyRootIsStoppedAndTheSwitchLetsTestRunsGoOn) {
  EXPECT_EQ(root_refusal({false, false, ""}), std::nullopt);
  EXPECT_EQ(root_refusal({true, true, "ada"}), std::nullopt);
  const auto plain = root_refusal({true, false, ""});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain,
            "Quill doesn't run as root: it shows web pages, reads documents and installs updates, "
            "which as root could change anything on this computer, and its data would belong to "
            "root. Start Quill as your own user. QUILL_ALLOW_ROOT=1 lets it run as root all the "
            "same: that is for test runs on a desktop of their own, as CI makes them.");
  const auto sudo = root_refusal({true, false, "ada"});
  ASSERT_TRUE(sudo.has_value());
  EXPECT_TRUE(sudo->starts_with("Quill was started as root on the desktop of ada. ")) << *sudo;
  EXPECT_NE(sudo->find(" Start Quill as ada, without sudo. QUILL_ALLOW_ROOT=1 lets it run as root "
                       "all the same: that is for test runs"),
            std::string::npos)
      << *sudo;
}

// Whose desktop a start as root came from: the user sudo (or doas, or pkexec) ran it for, else
// the owner of the runtime folder.
TEST(RootStart, FindsWhoseDesktopItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  struct Var {
    const char* name;
    const char* value;
  };
  const auto with = [](std::initializer_list<Var> vars) {
    for (const char* name : {"SUDO_USER", "DOAS_USER", "PKEXEC_UID", "XDG_RUNTIME_DIR"})
      ::unsetenv(name);
    for (const auto& v : vars) ::setenv(v.name, v.value, 1);
    auto start = RootStart::of_process();
    for (const char* name : {"SUDO_USER", "DOAS_USER", "PKEXEC_UID", "XDG_RUNTIME_DIR"})
      ::unsetenv(name);
    return start;
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string kept = runtime ? runtime : "";
  EXPECT_EQ(with({{"SUDO_USER", "ada"}}).desktop_user, "ada");
  EXPECT_EQ(with({{"SUDO_USER", "root"}}).desktop_user, "");
  EXPECT_EQ(with({{"DOAS_USER", "grace"}}).desktop_user, "grace");
  EXPECT_EQ(with({{"PKEXEC_UID", "65534"}}).desktop_user, "nobody");
  EXPECT_EQ(with({{"XDG_RUNTIME_DIR", "/"}}).desktop_user, "");
  test::TempDir theirs;
  ASSERT_EQ(::chown(theirs.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(with({{"XDG_RUNTIME_DIR", theirs.path().c_str()}}).desktop_user, "nobody");
  EXPECT_EQ(with({}).desktop_user, "");
  EXPECT_TRUE(with({}).root);
  if (!kept.empty()) ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
}

}  // namespace
}  // namespace quill::util
