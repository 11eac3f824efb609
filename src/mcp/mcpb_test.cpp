// The extension bundle, the install link and the status report.
#include "mcp/mcpb.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <zip.h>

#include "mcp/mcp_config.h"
#include "mcp/tools.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/shared_library.h"

namespace quill::mcpb {
namespace {
namespace fs = std::filesystem;

std::string link_config(const std::string& link) {
  const std::string prefix = "cursor://anysphere.cursor-deeplink/mcp/install?name=quill&config=";
  EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
  return link.substr(prefix.size());
}

TEST(CursorLink, CarriesTheEntryAsEscapedBase64) {
  // The entry is 31 bytes plus the path, so these give 49, 53 and 35 bytes. Divided by three they
  // leave 1, 2 and 2, and so the base64 ends in two, one and one pads.
  for (std::string path : {"/opt/My Apps/quill", "/home/zoë/ünï/quill", "/a/q"}) {
    std::string config = link_config(cursor_link(path));
    std::string b64;
    for (std::size_t i = 0; i < config.size(); ++i) {
      // Undoes the escaping by hand; a raw +, / or = fails in the other branch. An escape is three
      // characters: the loop's own step takes one and i += 2 the rest.
      if (config[i] == '%') {
        const std::string code = config.substr(i, 3);
        ASSERT_TRUE(code == "%3D" || code == "%2B" || code == "%2F") << config;
        b64 += code == "%3D" ? '=' : code == "%2B" ? '+' : '/';
        i += 2;
      } else {
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(config[i]))) << config;
        b64 += config[i];
      }
    }
    auto bytes = util::base64_decode(b64);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
              R"({"command":")" + path + R"(","args":["--mcp"]})");
  }
  // A compact entry one byte past a multiple of three ends in two escaped pads.
  std::string path = "/q";
  while (util::to_compact(mcp_config::server_entry(path)).size() % 3 != 1) path += "q";
  // With /q the entry has 33 bytes, a multiple of three; the loop adds one q, and 34 bytes leave
  // one over, whose base64 ends in ==.
  EXPECT_TRUE(cursor_link(path).ends_with("%3D%3D"));
}

TEST(ExtensionInstalled, LooksForAnEntryEndingInQuill) {
  test::TempDir dir;
  EXPECT_FALSE(extension_installed(dir.path()));
  const fs::path ext = dir.path() / "Claude Extensions";
  fs::create_directories(ext / "local.dxt.larkwell.Quill");
  EXPECT_FALSE(extension_installed(dir.path()));
  fs::create_directories(ext / "quil");
  EXPECT_FALSE(extension_installed(dir.path()));
  // The two names that don't match stay in the folder: one has a capital Q, the other lacks an l.
  // Neither may end the search, whatever order the entries come in.
  fs::create_directories(ext / "local.mcpb.larkwell.quill");
  EXPECT_TRUE(extension_installed(dir.path()));
}

struct Entry {
  std::string name;
  std::string data;
  zip_uint16_t method;
  zip_uint32_t attributes;
  zip_uint8_t opsys;
  std::time_t mtime;
};

std::vector<Entry> unpack(const fs::path& bundle, std::string* comment) {
  int err = 0;
  zip_t* za = zip_open(bundle.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr);
  if (!za) return {};
  int len = 0;
  const char* c = zip_get_archive_comment(za, &len, 0);
  *comment = c ? std::string(c, static_cast<std::size_t>(len)) : "";
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // st.name points into the archive and is copied here, because the discard below frees it.
    // st.size is the uncompressed size, so the buffer fits the whole entry.
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method, 0, 0, st.mtime};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, e.data.data(), st.size);
    zip_fclose(f);
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &e.opsys, &e.attributes);
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

TEST(Bundle, HoldsManifestLauncherAndIconTheSameWayEveryTime) {
  test::TempDir dir;
  const fs::path a = dir / "a.mcpb", b = dir / "b.mcpb";
  ASSERT_TRUE(build(a, "1.5.5", "/opt/quill/quill"));
  test::write_text(b, std::string(100000, 'x'));  // an existing file is emptied first
  ASSERT_TRUE(build(b, "1.5.5", "/opt/quill/quill"));
  // The same bytes from two calls and two targets: neither the bundle's name nor what the file
  // held before gets into it.
  EXPECT_EQ(test::read_text(a), test::read_text(b));

  std::string comment;
  const auto entries = unpack(a, &comment);
  EXPECT_EQ(comment, "");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[1].name, "server/index.js");
  EXPECT_EQ(entries[2].name, "icon.png");
  // The same local-time calculation as in build(), so the comparison holds in whatever zone the
  // test runs.
  std::tm epoch{};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
    EXPECT_EQ(e.attributes >> 16, 0100644u) << e.name;
    EXPECT_EQ(e.mtime, std::mktime(&epoch)) << e.name;
  }
  EXPECT_EQ(entries[1].data, launcher_script());
  EXPECT_EQ(entries[2].data, icon_png());

  const std::string& manifest_text = entries[0].data;
  EXPECT_FALSE(manifest_text.ends_with("\n"));
  const Json m = Json::parse(manifest_text);
  EXPECT_EQ(manifest_text, util::to_pretty(manifest("1.5.5", "/opt/quill/quill")));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest_version", "name", "display_name", "version",
                                            "description", "author", "icon", "server", "tools",
                                            "compatibility"}));
  EXPECT_EQ(m["version"], "1.5.5");
  EXPECT_EQ(util::to_compact(m["server"]),
            R"({"type":"node","entry_point":"server/index.js","mcp_config":{"command":"node",)"
            R"("args":["${__dirname}/server/index.js","/opt/quill/quill"]}})");
  const Json catalogue = mcp::tools();
  ASSERT_EQ(m["tools"].size(), catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(m["tools"][i].size(), 2u);
    EXPECT_EQ(m["tools"][i]["name"], catalogue[i]["name"]);
    EXPECT_EQ(m["tools"][i]["description"], catalogue[i]["description"]);
  }
}

TEST(Bundle, IconIsA512SquareRgbaPng) {
  const std::string& png = icon_png();
  // A signature of 8 bytes and an IHDR chunk of 25 (length 4, type 4, data 13, checksum 4) make
  // 33; the fixed offsets below lie within them.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width and height, four bytes each with the highest first: 00 00 02 00 is 2 * 256 = 512. The
  // length is given because the literal holds zero bytes, at which it would otherwise end.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x02\0\0\0\x02\0", 8));
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // RGBA
  EXPECT_TRUE(png.ends_with(std::string("IEND\xAE\x42\x60\x82", 8)));
}

TEST(Bundle, RefusesWithTheSystemsReason) {
  test::TempDir dir;
  // The folder `missing` is never created, so opening the bundle fails with ENOENT, whose text
  // ends the refusal.
  auto built = build(dir / "missing" / "Quill.mcpb", "1.5.5", "/x");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Couldn't prepare the Claude extension: No such file or directory");
}

// libzip is opened when the first bundle is written; without it there is no bundle, and the
// refusal says why.
TEST(Bundle, WithoutLibzipTheRefusalSaysWhy) {
  test::TempDir dir;
  // zip() keeps its first result for the whole process, so once another test has built a bundle,
  // hiding the library would change nothing; a new process starts without that result.
  test::in_fresh_process([&] {
    util::hide_shared_library_for_tests(ZIP_LIBRARY);
    auto built = build(dir / "Quill.mcpb", "1.5.5", "/x");
    if (built) return std::string("a bundle was written");
    // The library is checked before the target is opened, so not even an empty file may appear.
    if (fs::exists(dir / "Quill.mcpb")) return std::string("a file was left");
    return test::expect_text("refusal", built.error(),
                             std::string("Couldn't prepare the Claude extension: libzip isn't "
                                         "available: ") +
                                 ZIP_LIBRARY +
                                 ": cannot open shared object file: hidden by the test");
  });
}

// Only HOME is replaced. PATH and the XDG folders stay those of the computer, so a test here can
// rely on a program being found in its home, but not on one being absent.
class StatusHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  test::TempDir home;
  std::optional<std::string> saved_;
};

TEST_F(StatusHome, ReportsBothApplicationsWithoutEverFailingOnTheirFiles) {
  test::write_text(home / ".config/Claude/claude_desktop_config.json", "{not json");
  fs::create_directories(home / ".config/Claude/Claude Extensions/ant.dir.quill");
  // The key alone decides, so an entry of null still counts as added.
  test::write_text(home / ".cursor/mcp.json", R"({"mcpServers": {"quill": null}})");
  // Both programs are there, as AppImages.
  for (const auto& program :
       {home / "Applications/Claude-0.9.AppImage", home / "Applications/Cursor-1.2.AppImage"}) {
    test::write_text(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms(0755));
  }
  auto report = status();
  ASSERT_TRUE(report) << report.error();
  const std::string h = home.path().string();
  EXPECT_EQ(
      util::to_compact(*report),
      R"([{"app":"claude","name":"Claude Desktop","installed":true,"added":false,)"
      R"("extension":true,"path":")" +
          h +
          R"(/.config/Claude/claude_desktop_config.json"},)"
          R"({"app":"cursor","name":"Cursor","installed":true,"added":true,"extension":false,)"
          R"("path":")" +
          h + R"(/.cursor/mcp.json"}])");
  ::unsetenv("HOME");
  // Without a home there is no list at all; TearDown puts HOME back.
  EXPECT_EQ(status().error(), "Couldn't find your home folder.");
}

}  // namespace
}  // namespace quill::mcpb
