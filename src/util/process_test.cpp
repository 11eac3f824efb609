// Starting programs without a shell: exit statuses, signals, missing programs, and arguments
// that a shell would have read as commands.
#include "util/process.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quill::util {
namespace {

TEST(Process, ExitStatusesAndSignalsAreReported) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: a clean exit
  };
  const Case cases[] = {
      {{"true"}, ""},
      {{"false"}, "false exited with status 1"},
      {{"sh", "-c", "exit 7"}, "sh exited with status 7"},
      {{"sh", "-c", "kill -9 $$"}, "sh was ended by signal 9"},
  };
  for (const auto& c : cases) {
    auto pid = spawn(c.argv, true);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    auto done = wait_exit(*pid, c.argv.front());
    EXPECT_EQ(done ? std::string() : done.error(), c.error) << c.argv.back();
  }
  EXPECT_FALSE(spawn({"quill-no-such-program"}).has_value());
  EXPECT_FALSE(spawn({}).has_value());
  EXPECT_FALSE(spawn_detached({"quill-no-such-program"}).has_value());
}

TEST(Process, AnArgumentReachesTheProgramAsOneWord) {
  test::TempDir dir;
  const auto out = (dir / "argv").string();
  const std::string tricky = "https://x.test/?a=1&b=$(touch " + (dir / "ran").string() + ");true";
  auto pid = spawn({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", tricky, out});
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(wait_exit(*pid, "sh").has_value());
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, tricky);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

}  // namespace
}  // namespace quill::util
