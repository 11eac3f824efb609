/*
 * Exercises the verified-files cache on real files in temporary folders. The first tests follow a
 * file's stamp through recording, saving and loading to the question whether the file is still
 * vouched for, then feed the JSON reader odd and damaged texts. The later ones put a signed
 * manifest beside such a cache and ask for the offline decision at a fixed time. The last checks
 * that a failed load deletes the cache and leaves one wake-up and one pending failure behind.
 */
#include "engine/voice_model/verified.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/voice_model/record_json.h"
#include "engine/voice_model/test_world.h"
#include "support/minisign_test_keys.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/json.h"

namespace quill::engine::voice_model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::manifest_json;
using testing::sha_hex;

// Sets access and modification time alike, to the nanosecond, so that a stamp can be compared
// exactly. A failed ASSERT here leaves only this helper, not the test that called it.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The entry describes the file that SetUp writes: `file` is `dir`, the model id and the entry's
// path joined, and 7 is the length of "weights". `dir` and `file` are built from members declared
// above them, so the order of declaration matters.
class VerifiedCache : public ::testing::Test {
 protected:
  test::TempDir temp;
  fs::path dir = temp.path();
  FileEntry entry{"sub/model.onnx", sha_hex("weights"), 7};
  fs::path file = dir / "parakeet" / "sub" / "model.onnx";
  void SetUp() override {
    test::write_text(file, "weights");
    set_mtime(file, 1'700'000'000, 123);
  }
};

TEST_F(VerifiedCache, TrustsARecordedFileOnlyWhileSizeTimeAndDigestAgree) {
  Verified cache;
  EXPECT_FALSE(cache.trusts(dir, "parakeet", entry));
  cache.record(dir, "parakeet", entry);
  ASSERT_TRUE(cache.files.contains("parakeet/sub/model.onnx"));
  // Seconds and nanoseconds join into one count: 1,700,000,000 * 1,000,000,000 + 123.
  EXPECT_EQ(cache.files.at("parakeet/sub/model.onnx"),
            (Stamp{entry.sha256, 7, 1'700'000'000'000'000'123ull}));
  EXPECT_TRUE(cache.trusts(dir, "parakeet", entry));

  // Saved and loaded again, it still vouches.
  cache.checked_at = 42;
  cache.save(dir);
  Verified loaded = Verified::load(dir);
  EXPECT_EQ(loaded.checked_at, 42u);
  EXPECT_TRUE(loaded.trusts(dir, "parakeet", entry));

  // Same content, new modification time: hashed again.
  set_mtime(file, 1'700'000'001, 123);
  EXPECT_FALSE(cache.trusts(dir, "parakeet", entry));
  // The recorded time is put back, so that the checks below can fail only for the digest, the size
  // or the key.
  set_mtime(file, 1'700'000'000, 123);
  // A new manifest asks for another digest.
  FileEntry changed = entry;
  changed.sha256 = sha_hex("other");
  EXPECT_FALSE(cache.trusts(dir, "parakeet", changed));
  // The manifest's size differs from the file's.
  changed = entry;
  // The file still has 7 bytes and the digest still agrees with the record, so the size alone
  // decides.
  changed.size = 8;
  EXPECT_FALSE(cache.trusts(dir, "parakeet", changed));
  // Another model id is another key.
  EXPECT_FALSE(cache.trusts(dir, "whisper-small", entry));
}

// A time of -5 s has no place in the unsigned mtime_ns, so stamp gives nothing and record adds no
// entry. A missing file gives no stamp either.
TEST_F(VerifiedCache, AFileTimedBeforeTheEpochIsNeverStamped) {
  set_mtime(file, -5, 0);
  EXPECT_FALSE(Verified::stamp(file, entry));
  Verified cache;
  cache.record(dir, "parakeet", entry);
  EXPECT_TRUE(cache.files.empty());
  EXPECT_FALSE(Verified::stamp(dir / "missing", entry));
}

TEST(VerifiedFile, ReadsStrictlyAndCountsAnythingElseAsEmpty) {
  EXPECT_EQ(to_json(Verified{5, {{"p/a", Stamp{"ab", 1, 2}}}}),
            R"({"checked_at":5,"files":{"p/a":{"sha256":"ab","size":1,"mtime_ns":2}}})");
  struct Case {
    std::string text;
    bool usable;
  };
  // A struct may be written as an object or as an array of its fields in order. An unknown field
  // is skipped, even with repeated keys inside it, but a known field that is missing or repeated,
  // a negative time or text after the value makes the whole cache unusable.
  const Case cases[] = {
      {R"({"checked_at":5,"files":{}})", true},
      {R"({"checked_at":5,"files":{},"more":{"a":1,"a":2}})", true},
      {R"([5,{"p/a":["ab",1,2]}])", true},
      {R"({"files":{}})", false},
      {R"({"checked_at":5,"checked_at":6,"files":{}})", false},
      {R"({"checked_at":5,"files":{"p/a":{"sha256":"ab","size":1}}})", false},
      {R"({"checked_at":5,"files":{"p/a":{"sha256":"ab","size":1,"size":1,"mtime_ns":2}}})", false},
      {R"({"checked_at":-1,"files":{}})", false},
      {R"({"checked_at":5,"files":{}} {})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verified_from_json(c.text).has_value(), c.usable) << c.text;
  // The names under "files" are map keys, not struct fields: a repeated one is accepted, and the
  // later stamp wins.
  auto twice = verified_from_json(
      R"({"checked_at":1,"files":{"k":{"sha256":"a","size":1,"mtime_ns":1},"k":{"sha256":"b","size":2,"mtime_ns":2}}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->files.at("k").sha256, "b");

  test::TempDir temp;
  // Well-formed JSON, but without checked_at: load turns the refusal into an empty cache with a
  // check time of 0.
  test::write_text(temp / "models-verified.json", R"({"files":{}})");
  Verified v = Verified::load(temp.path());
  EXPECT_EQ(v.checked_at, 0u);
  EXPECT_TRUE(v.files.empty());
}

TEST(VerifiedFile, ADeeplyNestedCacheReadsAsEmpty) {
  // Two million levels: freeing such a tree recursively would end the process.
  const std::size_t depth = 2'000'000;
  test::TempDir temp;
  test::write_text(temp / "models-verified.json", R"({"checked_at":5,"files":{"p/a":)" +
                                                      std::string(depth, '[') +
                                                      std::string(depth, ']') + "}}");
  Verified v = Verified::load(temp.path());
  EXPECT_EQ(v.checked_at, 0u);
  EXPECT_TRUE(v.files.empty());
  // The reader's own words for it, and one level less than the limit is still read.
  const std::string past =
      std::string(util::MAX_JSON_DEPTH + 1, '[') + std::string(util::MAX_JSON_DEPTH + 1, ']');
  EXPECT_EQ(json::parse(past).error(), util::TOO_DEEP);
  // The limit itself is allowed: MAX_JSON_DEPTH nested arrays parse, and one more gives TOO_DEEP.
  const std::string at =
      std::string(util::MAX_JSON_DEPTH, '[') + std::string(util::MAX_JSON_DEPTH, ']');
  EXPECT_TRUE(json::parse(at).has_value());
  // The explicit length keeps the NUL and the x after it in the text; a reader that stopped at the
  // NUL would see a valid {}.
  EXPECT_FALSE(json::parse(std::string("{}\0x", 4)).has_value());
}

// The clock starts at 1,800,000,000 s, the same value as `now` in the test below, so the age of a
// check is exact to the second.
class OfflineTrustTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  test::MinisignTestKey key;
  fs::path dir = temp.path();
  util::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};

  // Keeps a signed manifest of `models`, writes their files, and records the ones listed in
  // `verified` in a cache checked at `checked_at`.
  void prepare(const testing::ModelFiles& models, const std::vector<std::string>& verified,
               std::uint64_t checked_at) {
    std::string m = manifest_json(models);
    test::write_text(dir / "models-manifest.json", m);
    // The signature is made over the same text that was written as the manifest, so both must come
    // from `m`.
    test::write_text(dir / "models-manifest.json.sig", key.signature_text(m, 1));
    Verified cache;
    cache.checked_at = checked_at;
    for (const auto& [id, files] : models) {
      for (const auto& [path, body] : files) {
        // Files of unverified models are written too, so that such a model lacks only its cache
        // entry. The write must come before record, which stamps the file on disk.
        test::write_text(dir / id / path, body);
        if (std::find(verified.begin(), verified.end(), id) != verified.end())
          cache.record(dir, id, FileEntry{path, sha_hex(body), body.size()});
      }
    }
    cache.save(dir);
  }
  OfflineTrust decide() { return trusted_offline(dir, key.public_key_text(), "parakeet", clock); }
};

TEST_F(OfflineTrustTest, DecidesByTheCacheAndTheAgeOfTheLastCheck) {
  const std::uint64_t now = 1'800'000'000;
  const std::vector<std::string> all = {"parakeet", "silero-vad-v4", "pyannote-segmentation-3",
                                        "wespeaker-resnet34", "embed-small"};
  struct Case {
    std::string name;
    testing::ModelFiles models;
    std::vector<std::string> verified;
    std::uint64_t checked_at;
    OfflineTrust expected;
  };
  auto without = [](std::string id) {
    auto m = testing::standard_models();
    m.erase(id);
    return m;
  };
  // Unlike `without`, this keeps the model in the manifest and empties only its list of files.
  auto empty_engine = [] {
    auto m = testing::standard_models();
    m["parakeet"].clear();
    return m;
  };
  // An age of 86,400 s is still fresh and 86,401 s is not. A check time 500 s ahead counts as
  // fresh too, so the unsigned difference must not wrap into a huge age. A gap in an optional
  // model only makes a refresh due, while one in a required model ends the trust; a required model
  // with an empty file list has nothing left to verify.
  const Case cases[] = {
      {"all trusted, checked a day ago exactly", testing::standard_models(), all, now - 86'400,
       OfflineTrust::Trusted},
      {"checked a day and a second ago", testing::standard_models(), all, now - 86'401,
       OfflineTrust::TrustedRefreshDue},
      {"checked in the future", testing::standard_models(), all, now + 500, OfflineTrust::Trusted},
      {"an optional model not verified",
       testing::standard_models(),
       {"parakeet", "silero-vad-v4", "pyannote-segmentation-3", "wespeaker-resnet34"},
       now,
       OfflineTrust::TrustedRefreshDue},
      {"an optional model missing from the manifest", without("embed-small"), all, now,
       OfflineTrust::TrustedRefreshDue},
      {"a required model not verified",
       testing::standard_models(),
       {"parakeet", "pyannote-segmentation-3", "wespeaker-resnet34", "embed-small"},
       now,
       OfflineTrust::Untrusted},
      {"a required model missing from the manifest", without("silero-vad-v4"), all, now,
       OfflineTrust::Untrusted},
      {"a required model with no files", empty_engine(), all, now, OfflineTrust::Trusted},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that no model file of the case before is left to be found.
    fs::remove_all(dir);
    fs::create_directories(dir);
    prepare(c.models, c.verified, c.checked_at);
    EXPECT_EQ(decide(), c.expected) << c.name;
  }
  // No usable kept manifest.
  fs::remove(dir / "models-manifest.json.sig");
  // The last case above ended as Trusted, so the missing signature alone brings the refusal.
  EXPECT_EQ(decide(), OfflineTrust::Untrusted);
}

TEST(ReverifyTest, DeletesTheCacheEveryTimeAndHandsTheSetupTheLatestFailure) {
  test::TempDir temp;
  Reverify reverify;
  EXPECT_FALSE(reverify.fired());
  test::write_text(temp / "models-verified.json", "{}");
  reverify.load_failed(temp.path(), {"parakeet", "first", true});
  EXPECT_FALSE(fs::exists(temp / "models-verified.json"));
  // Written anew to show that the second failure deletes the cache as well, not just the first of
  // a run.
  test::write_text(temp / "models-verified.json", "{}");
  reverify.load_failed(temp.path(), {"whisper-small", "second", false});
  EXPECT_FALSE(fs::exists(temp / "models-verified.json"));
  EXPECT_TRUE(reverify.fired());
  // One wake-up waits for the setup task, with the latest failure; taken, it is gone.
  util::FakeClock clock;
  clock.set_auto_advance(true);
  // Two failures leave a single wake-up: the first wait uses it up, and the second runs out.
  EXPECT_TRUE(reverify.notification().notified_for(1s, clock));
  EXPECT_FALSE(reverify.notification().notified_for(1s, clock));
  EXPECT_EQ(reverify.take(), (LoadProblem{"whisper-small", "second", false}));
  EXPECT_EQ(reverify.take(), std::nullopt);
}

}  // namespace
}  // namespace quill::engine::voice_model
