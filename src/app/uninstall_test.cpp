// The pieces of the uninstall that read the desktop's files: the program a desktop entry names
// (read back from the escapes the entry is written with), the link handler taken out of
// mimeapps.list with the rest of the file as it was, and the GNOME shortcut commands that are
// Quill's. The uninstall itself runs in the install
// tests (tests/install/check_uninstall.sh) and, with a running program, in the desktop tests.
#include "app/uninstall.h"

#include <gtest/gtest.h>

#include "app/registration.h"
#include "shell/components.h"
#include "support/temp_dir.h"

namespace quill::app {
namespace {

namespace fs = std::filesystem;

TEST(Uninstall, AnEntrysProgramReadsBackAsItWasWritten) {
  for (const std::string exe : {"/opt/quill/quill", "/home/a b/quill", " /lead", "/back\\slash/q",
                                "/tab\there", "/line\nend"}) {
    SCOPED_TRACE(exe);
    const std::string entry = "[Desktop Entry]\nName=Quill\nTryExec=" + shell::desktop_string(exe) +
                              "\nExec=" + shell::desktop_exec_arg(exe) + " %u\n";
    EXPECT_EQ(entry_program(entry), fs::path(exe));
  }
  EXPECT_EQ(entry_program("[Desktop Entry]\nExec=/opt/quill/quill\n"), std::nullopt);
  EXPECT_EQ(entry_program("[Desktop Entry]\nTryExec=\n"), std::nullopt);
}

TEST(Uninstall, EntriesAreThisCopysAGoneCopysOrAnothers) {
  test::TempDir dir;
  const fs::path exe = dir / "mine" / "quill";
  const fs::path other = dir / "other" / "quill";
  test::write_text(exe, "");
  test::write_text(other, "");
  const auto owner = [&](const std::string& text) {
    test::write_text(dir / "entry.desktop", text);
    return entry_owner(dir / "entry.desktop", exe);
  };
  EXPECT_EQ(entry_owner(dir / "none.desktop", exe), EntryOwner::none);
  EXPECT_EQ(owner("TryExec=" + exe.string() + "\n"), EntryOwner::this_copy);
  EXPECT_EQ(owner("TryExec=" + other.string() + "\n"), EntryOwner::other_copy);
  EXPECT_EQ(owner("TryExec=" + (dir / "gone" / "quill").string() + "\n"), EntryOwner::gone_copy);
  EXPECT_EQ(owner("Exec=\"/elsewhere/quill\"\n"), EntryOwner::unknown);
}

TEST(Uninstall, TheLinkHandlerLeavesMimeappsListOtherwiseAsItWas) {
  const std::string ours = "com.larkwell.quill.desktop";
  const std::string mime = "x-scheme-handler/larkwell";
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  };
  const Case cases[] = {
      {"the only handler: its group goes",
       "[Default Applications]\nx-scheme-handler/larkwell=" + ours + "\n", ""},
      {"a group emptied goes, one with other lines or none before stays",
       "[Added Associations]\n[Default Applications]\nx-scheme-handler/larkwell=" + ours +
           ";\n\n[Other]\nx-scheme-handler/larkwell=" + ours + "\n# kept\n",
       "[Added Associations]\n[Other]\n# kept\n"},
      {"one of two, in both sections",
       "[Added Associations]\nx-scheme-handler/larkwell=" + ours +
           ";other.desktop;\n[Default Applications]\nx-scheme-handler/larkwell=other.desktop;" +
           ours + "\n",
       "[Added Associations]\nx-scheme-handler/larkwell=other.desktop;\n[Default Applications]\n"
       "x-scheme-handler/larkwell=other.desktop;\n"},
      {"other types and names that only start alike",
       "[Default Applications]\nx-scheme-handler/http=" + ours +
           "\nx-scheme-handler/larkwell=" + ours + ".old;\ntext/plain=gedit.desktop",
       "[Default Applications]\nx-scheme-handler/http=" + ours +
           "\nx-scheme-handler/larkwell=" + ours + ".old;\ntext/plain=gedit.desktop"},
      {"no handler at all", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_handler(c.text, mime, ours), c.kept);
  }
}

// GNOME's entries under Quill's "quill-" paths are Quill's only when their command is the one Quill
// writes; a command of the user's under such a path names no Quill program.
TEST(Uninstall, AShortcutCommandIsQuillsOnlyAsQuillWritesIt) {
  struct Case {
    const char* command;
    std::optional<fs::path> program;
  };
  const Case cases[] = {
      {"'/home/a b/.local/lib/quill/quill' --shortcut ctrl+shift+space",
       fs::path("/home/a b/.local/lib/quill/quill")},
      {"/opt/quill/quill --shortcut toggleWindow", fs::path("/opt/quill/quill")},
      {"xterm -e top", std::nullopt},
      {"quill --shortcut ctrl+shift+n", std::nullopt},
      {"/usr/bin/true --shortcut ctrl+shift+j", std::nullopt},
      {"/opt/quill/quill --shortcut", std::nullopt},
      {"/opt/quill/quill --shortcut ''", std::nullopt},
      {"/opt/quill/quill --shortcut a b", std::nullopt},
      {"/opt/quill/quill", std::nullopt},
      {"'/opt/quill/quill --shortcut a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(shortcut_program(c.command), c.program);
  }
}

}  // namespace
}  // namespace quill::app
