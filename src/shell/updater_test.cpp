// The release side of the updater: version order, the version a signature names, reading the
// manifest, and unpacking an archive that must stay inside its folder.
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/components.h"
#include "support/fake_cloud_releases.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace quill::shell {
namespace {

namespace fs = std::filesystem;

// Each row asks whether a is newer than b. Parts compare as numbers, so 1.10.0 beats 1.9.9 and
// beta.2 stays below beta.10. A pre-release ranks below its own release but above an earlier one,
// and equal versions are not newer. Text that isn't a full version, such as 1.6, 1.6.x or 01.6.0,
// gives false even where its numbers look higher, so a malformed version never counts as an
// update.
TEST(ReleaseVersions, Order) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  const Case cases[] = {
      {"1.5.6", "1.5.5", true},        {"1.10.0", "1.9.9", true},   {"v2.0.0", "1.5.5", true},
      {"1.5.5", "1.5.5", false},       {"1.5.4", "1.5.5", false},   {"1.6.0-beta.1", "1.5.5", true},
      {"1.6.0", "1.6.0-beta.1", true}, {"1.6.0-beta.1", "1.6.0", false},
      {"1.6.0-beta.2", "1.6.0-beta.10", false},                     {"1.6.0-rc.1", "1.6.0-beta.9", true},
      {"1.6", "1.5.5", false},         {"1.6.x", "1.5.5", false},   {"01.6.0", "1.5.5", false},
      {"1.6.0+build.7", "1.5.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The comment text holds key:value fields parted by tabs. A missing version field and an empty one
// both give nullopt, so a caller can't mistake an empty string for a version.
TEST(ReleaseVersions, TheSignatureNamesItsVersion) {
  EXPECT_EQ(signed_version("timestamp:1\tfile:q.tar.gz\tversion:1.6.0"), "1.6.0");
  EXPECT_EQ(signed_version("timestamp:1\tfile:q.tar.gz"), std::nullopt);
  EXPECT_EQ(signed_version("version:"), std::nullopt);
}

TEST(ReleaseManifest, ReadsThisPlatformOrTheTopLevelPair) {
  // Two platforms are listed and the second is asked for, so taking the first entry would fail
  // here. The leading v is dropped from the version, and the absent pub_date becomes nullopt
  // rather than an error.
  auto offer = parse_update_manifest(
      R"({"version": "v1.6.0", "notes": "n", "platforms": {
            "linux-x86_64": {"url": "https://d/x", "signature": "sx"},
            "linux-aarch64": {"url": "https://d/a", "signature": "sa"}}})",
      "linux-aarch64");
  ASSERT_TRUE(offer.has_value()) << offer.error();
  EXPECT_EQ(offer->version, "1.6.0");
  EXPECT_EQ(offer->notes, "n");
  EXPECT_EQ(offer->pub_date, std::nullopt);
  EXPECT_EQ(offer->url, "https://d/a");
  EXPECT_EQ(offer->signature, "sa");

  // With no entry for the platform under platforms, the url and signature beside the version are
  // used instead.
  auto top = parse_update_manifest(
      R"({"version": "1.6.0", "url": "https://d/t", "signature": "st", "platforms": {}})",
      "linux-x86_64");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->url, "https://d/t");

  // In turn: empty text, JSON that isn't an object, no version, a version that doesn't parse, and
  // a url without a signature. Each must fail the whole manifest instead of giving a half-filled
  // offer.
  for (const char* bad : {"", "[]", R"({"url": "u", "signature": "s"})",
                          R"({"version": "soon", "url": "u", "signature": "s"})",
                          R"({"version": "1.6.0", "url": "u"})"})
    EXPECT_FALSE(parse_update_manifest(bad, "linux-x86_64").has_value()) << bad;
}

TEST(ReleaseArchive, UnpacksFilesAndFolders) {
  test::TempDir dir;
  const auto archive =
      test::release_archive({{"quill", "exe"}, {"share/icons/q.png", "png"}}, {"quill"});
  ASSERT_TRUE(unpack_release(archive, dir.path() / "out").has_value());
  EXPECT_EQ(*util::read_file(dir.path() / "out" / "quill"), "exe");
  EXPECT_EQ(*util::read_file(dir.path() / "out" / "share" / "icons" / "q.png"), "png");
  // Masking with owner_exec tests that one bit, so the umask's effect on the other bits doesn't
  // matter.
  EXPECT_EQ(fs::status(dir.path() / "out" / "quill").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST(ReleaseArchive, RefusesWhatWouldLandOutsideOrIsDamaged) {
  test::TempDir dir;
  struct Case {
    std::string archive, error;
  };
  // Cutting this archive in half keeps its gzip header, so that case must fail with "it ends
  // early" and not as a file of another kind.
  const std::string full = test::release_archive({{"quill", std::string(2000, 'q')}});
  // The second name shows why a check of the first component isn't enough: a/.. returns to the
  // folder, and the next .. leaves it.
  const Case cases[] = {
      {test::release_archive({{"../evil", "x"}}), "lies outside the folder"},
      {test::release_archive({{"a/../../evil", "x"}}), "lies outside the folder"},
      {test::release_archive({{"/tmp/evil", "x"}}), "lies outside the folder"},
      {"not gzip at all", "it is not a gzip file"},
      {full.substr(0, full.size() / 2), "it ends early"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new folder per case keeps one case's remains from affecting the next. All lie directly in
    // dir, so ../evil would land at dir/evil, which is checked after the loop.
    const fs::path out = dir.path() / ("out" + std::to_string(n++));
    auto r = unpack_release(c.archive, out);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_TRUE(r.error().starts_with("the update archive doesn't unpack: ")) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

// Hostile archives, each unpacked into a folder three levels below a home that has a .config,
// as an update's staging folder lies (~/.local/lib/quill.quill-new): every entry lands beneath
// that folder or the unpack fails; nothing appears outside, whatever links the archive made.
TEST(ReleaseArchive, NothingLandsOutsideTheFolderThroughLinks) {
  using E = test::TarEntry;
  // The first field is the tar type: '0' a file, '1' a hard link, '2' a symbolic link, '5' a
  // folder. Name, link target, content and mode follow.
  const E dir_q{'5', "q/", "", "", 0755};
  struct Case {
    std::string what;
    std::vector<E> entries;
    std::string error;
  };
  // In the first case s leads to q at the top of the folder. Read as text, t's target
  // a/b/c/s/../../../../.config folds to .config inside the folder. The file system follows s
  // first, so the four .. start from q and pass the folder, lib and .local to reach home/.config.
  // Folding the text alone would let it through. Links that stay inside still may not serve as a
  // parent folder for later entries, and no name may come twice.
  const Case cases[] = {
      {"a chain of links whose \"..\" climbs out of a link",
       {dir_q,
        {'2', "a/b/c/s", "../../../q"},
        {'2', "t", "a/b/c/s/../../../../.config"},
        {'0', "t/ESCAPED-BY-UPDATE.txt", "", "x"}},
       "the link t points outside the folder"},
      {"a link straight out",
       {{'2', "up", "../../../.config"}, {'0', "up/x", "", "x"}},
       "the link up points outside the folder"},
      {"a link one level too high", {{'2', "a/up", "../.."}}, "the link a/up points outside"},
      {"an absolute link", {{'2', "etc", "/etc"}}, "the link etc points outside the folder"},
      {"a file through a link that points inside",
       {dir_q, {'2', "in", "q"}, {'0', "in/x", "", "x"}},
       "in is not a folder"},
      {"a folder through a link",
       {dir_q, {'2', "in", "q"}, {'5', "in/sub/"}},
       "in is not a folder"},
      {"a file replacing a link", {dir_q, {'2', "l", "q"}, {'0', "l", "", "x"}}, "l appears twice"},
      {"a link replacing a file",
       {{'0', "quill", "", "exe"}, {'2', "quill", "../../../.config/x"}},
       "points outside"},
      {"a link replacing a file, inside",
       {dir_q, {'0', "f", "", "x"}, {'2', "f", "q"}},
       "f appears twice"},
      {"a hard link out", {{'1', "passwd", "/etc/passwd"}}, "the entry passwd is a hard link"},
      {"a hard link up", {{'1', "h", "../../../.config/x"}}, "the entry h is a hard link"},
      {"a name that climbs", {{'0', "a/../../../../.config/x", "", "x"}}, "lies outside"},
      {"an absolute name", {{'0', "/tmp/ESCAPED-BY-UPDATE.txt", "", "x"}}, "lies outside"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / ".config");
    fs::create_directories(home / ".local" / "lib");
    // The depth matters: from here ../../../.config is exactly home/.config, so an escaping entry
    // would hit a folder that exists and is checked below.
    const fs::path out = home / ".local" / "lib" / "quill.quill-new";
    auto r = unpack_release(test::tar_gz(c.entries), out);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    EXPECT_TRUE(fs::is_empty(home / ".config")) << c.what;
    std::vector<std::string> beside;
    // The iterator doesn't follow links to folders, so it lists what really lies under dir. The
    // unpack folder and its contents are left out, since a failed unpack may leave them.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (!lexically_inside(e.path(), out) && e.path() != out) beside.push_back(e.path().string());
    EXPECT_EQ(beside.size(), 4u) << c.what;  // home, .config, .local, lib
  }
  EXPECT_FALSE(fs::exists("/tmp/ESCAPED-BY-UPDATE.txt"));
}

// What a release may hold beside files: folders, and links that stay inside by their text.
TEST(ReleaseArchive, LinksThatStayInsideUnpack) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out";
  // The K entry's content replaces the target of the next entry, so long must point to
  // lib/libx.so.1.2; its own header says /etc, which would be refused. No entry creates lib/sub,
  // so unpacking must make it. The name lib/./again counts as lib/again.
  auto r = unpack_release(test::tar_gz({{'5', "lib/", "", "", 0755},
                                        {'0', "lib/libx.so.1.2", "", "so", 0755},
                                        {'2', "lib/libx.so.1", "libx.so.1.2"},
                                        // A long target comes in an entry of its own before.
                                        {'K', "././@LongLink", "", "lib/libx.so.1.2"},
                                        {'2', "long", "/etc"},
                                        {'2', "lib/sub/up", "../libx.so.1"},
                                        {'2', "here", "./lib/."},
                                        {'0', "lib/./again", "", "a"}}),
                          out);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Reading passes two links, up to libx.so.1 and on to libx.so.1.2.
  EXPECT_EQ(*util::read_file(out / "lib" / "sub" / "up"), "so");
  // Link targets are stored as written, relative, and not resolved to a full path.
  EXPECT_EQ(fs::read_symlink(out / "lib" / "libx.so.1"), "libx.so.1.2");
  EXPECT_EQ(fs::read_symlink(out / "long"), "lib/libx.so.1.2");
  EXPECT_EQ(*util::read_file(out / "here" / "again"), "a");
}

// A failed install leaves the install folder as it was and no staging folder beside it.
TEST(ReleaseArchive, AFailedInstallLeavesNothingBehind) {
  test::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path folder = home / ".local" / "lib" / "quill";
  fs::create_directories(home / ".config");
  fs::create_directories(folder);
  test::write_text(folder / "quill", "old");
  Updater updater(folder / "quill");
  // A valid new quill comes before the bad link t, so the archive fails only after good entries.
  // If these were unpacked straight into the install folder, the old file would already be
  // overwritten.
  auto r = updater.install(test::tar_gz({{'5', "q/"},
                                         {'0', "quill", "", "new", 0755},
                                         {'2', "a/b/c/s", "../../../q"},
                                         {'2', "t", "a/b/c/s/../../../../.config"},
                                         {'0', "t/ESCAPED-BY-UPDATE.txt", "", "x"}}),
                           "quill");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*util::read_file(folder / "quill"), "old");
  EXPECT_TRUE(fs::is_empty(home / ".config"));
  std::vector<std::string> in_lib;
  for (const auto& e : fs::directory_iterator(home / ".local" / "lib"))
    in_lib.push_back(e.path().filename().string());
  // Comparing the whole listing catches any leftover beside the install folder, whatever its name.
  EXPECT_EQ(in_lib, std::vector<std::string>{"quill"});
}

}  // namespace
}  // namespace quill::shell
