/*
 * Checks how dictionary entries are cleaned, what bytes reach the file, and that the list and the
 * file agree after failures and concurrent changes. Tests that write use a temporary folder, and
 * the file is read back raw, so a stray line feed or carriage return would show.
 */
#include "store/dictionary.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quill::store {
namespace {

using Words = std::vector<std::string>;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Dictionary, CleaningTable) {
  struct Case {
    const char* name;
    Words given;
    Words kept;
  };
  const Case cases[] = {
      {"trimmed, case-sensitive, first wins",
       {"  Kubernetes ", "kubernetes", "Kubernetes"},
       {"Kubernetes", "kubernetes"}},
      {"two lines of one entry",
       {"kay eight s -> K8s\r\nacme->ACME"},
       {"kay eight s -> K8s", "acme->ACME"}},
      {"arrow only", {"->"}, {}},
      {"spoken side without letters or digits", {"?! -> Quill"}, {}},
      {"empty written side", {"quill ->   "}, {}},
      {"blank and empty", {"", " \t ", "\u00a0"}, {}},
      {"spaces around the arrow kept", {"  my sequel  ->MySQL "}, {"my sequel  ->MySQL"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Dictionary::clean(c.given), c.kept) << c.name;
}

// "Quill" and "quill" both stay because repeats are compared with case, while the second "Quill"
// goes. An empty list truncates the file to nothing but doesn't remove it.
TEST(Dictionary, SetWritesExactBytesAndReplacesTheList) {
  test::TempDir dir;
  Dictionary d(dir.path() / "dictionary", {"old"});
  auto kept = d.set({"  Quill ", "quill", "Quill"});
  EXPECT_EQ(kept, (Words{"Quill", "quill"}));
  EXPECT_EQ(d.words(), kept);
  EXPECT_EQ(file_bytes(d.path()), "Quill\nquill");

  EXPECT_EQ(d.set({}), Words{});
  EXPECT_TRUE(std::filesystem::exists(d.path()));
  EXPECT_EQ(file_bytes(d.path()), "");
  EXPECT_EQ(d.words(), Words{});
}

// An output stream doesn't create folders, so opening the file fails here; the new list must be in
// use all the same.
TEST(Dictionary, UnwritableFileStillReplacesTheList) {
  test::TempDir dir;
  Dictionary d(dir.path() / "missing-folder" / "dictionary", {});
  EXPECT_EQ(d.set({"Quill"}), Words{"Quill"});
  EXPECT_EQ(d.words(), Words{"Quill"});
}

TEST(Dictionary, ConcurrentAddsLoseNothing) {
  test::TempDir dir;
  Dictionary d(dir.path() / "dictionary", {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        d.update([&](Words w) {
          // The names differ by thread and round ("w0x0" to "w3x24"), so cleaning drops none as a
          // repeat and 4 × 25 additions must give 100 entries.
          w.push_back("w" + std::to_string(t) + "x" + std::to_string(i));
          return w;
        });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.words().size(), 100u);
  EXPECT_EQ(Dictionary::split(file_bytes(d.path())), d.words());
}

}  // namespace
}  // namespace quill::store
