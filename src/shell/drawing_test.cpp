/*
 * Checks the two-argument gpu_drawing against a table of folders and variable values, so the
 * outcome depends neither on the machine's /dev/dri nor on its environment. Plain files stand in
 * for device nodes, because the scan looks only at a name's prefix and at whether the entry opens
 * for reading and writing.
 */
#include "shell/drawing.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quill::shell {
namespace {

TEST(Drawing, OnTheGpuOnlyWithARenderNodeAndNoSoftwareRequest) {
  test::TempDir with_render, display_only, broken_render;
  std::ofstream(with_render.path() / "card0").put('\0');
  std::ofstream(with_render.path() / "renderD128").put('\0');
  // card0 would open just as well, but it lacks the renderD prefix, so the scan passes over it.
  std::ofstream(display_only.path() / "card0").put('\0');
  // A render node that is listed but doesn't open (here: a link to nothing).
  std::filesystem::create_symlink(broken_render.path() / "gone",
                                  broken_render.path() / "renderD128");
  // Never created: the directory iterator sets its error code and yields no entries, so the answer
  // is false without an exception.
  const std::filesystem::path none = with_render.path() / "no-such-folder";

  struct Case {
    const char* name;
    std::filesystem::path folder;
    const char* always_software;
    bool gpu;
  };
  // "YES" and "False" show that case doesn't matter, and "" that an empty value counts as unset.
  const Case cases[] = {
      {"a render node", with_render.path(), nullptr, true},
      {"only a display node", display_only.path(), nullptr, false},
      {"a render node that doesn't open", broken_render.path(), nullptr, false},
      {"no folder", none, nullptr, false},
      {"software asked for with 1", with_render.path(), "1", false},
      {"software asked for with true", with_render.path(), "true", false},
      {"software asked for with yes", with_render.path(), "YES", false},
      {"software declined with 0", with_render.path(), "0", true},
      {"software declined with false", with_render.path(), "False", true},
      {"software declined with no", with_render.path(), "no", true},
      {"an empty variable", with_render.path(), "", true},
      {"software asked for without a render node", display_only.path(), "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpu_drawing(c.folder, c.always_software), c.gpu);
  }
}

}  // namespace
}  // namespace quill::shell
