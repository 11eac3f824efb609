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

TEST(ReleaseVersions, TheSignatureNamesItsVersion) {
  EXPECT_EQ(signed_version("timestamp:1\tfile:q.tar.gz\tversion:1.6.0"), "1.6.0");
  EXPECT_EQ(signed_version("timestamp:1\tfile:q.tar.gz"), std::nullopt);
  EXPECT_EQ(signed_version("version:"), std::nullopt);
}

TEST(ReleaseManifest, ReadsThisPlatformOrTheTopLevelPair) {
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

  auto top = parse_update_manifest(
      R"({"version": "1.6.0", "url": "https://d/t", "signature": "st", "platforms": {}})",
      "linux-x86_64");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->url, "https://d/t");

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
  EXPECT_EQ(fs::status(dir.path() / "out" / "quill").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST(ReleaseArchive, RefusesWhatWouldLandOutsideOrIsDamaged) {
  test::TempDir dir;
  struct Case {
    std::string archive, error;
  };
  const std::string full = test::release_archive({{"quill", std::string(2000, 'q')}});
  const Case cases[] = {
      {test::release_archive({{"../evil", "x"}}), "lies outside the folder"},
      {test::release_archive({{"a/../../evil", "x"}}), "lies outside the folder"},
      {test::release_archive({{"/tmp/evil", "x"}}), "lies outside the folder"},
      {"not gzip at all", "it is not a gzip file"},
      {full.substr(0, full.size() / 2), "it ends early"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path out = dir.path() / ("out" + std::to_string(n++));
    auto r = unpack_release(c.archive, out);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_TRUE(r.error().starts_with("the update archive doesn't unpack: ")) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

}  // namespace
}  // namespace quill::shell
