/*
 * Runs whole passes of ensure_model_counting() through a real HttpClient against a local downloads
 * host. The fixture supplies the host, the models folder, a clock that moves only when told to and
 * a sink that collects performance lines. A test publishes an offer, keeps a pair on disk, or
 * both, runs pass(), and then looks at the result, the files, the saved cache and the requests the
 * host received.
 */
#include "engine/voice_model/sync.h"

#include <gtest/gtest.h>

#include "engine/voice_model/download.h"
#include "engine/voice_model/test_world.h"
#include "engine/voice_model/verified.h"
#include "util/log.h"

namespace quill::engine::voice_model {
namespace {

namespace fs = std::filesystem;
using testing::manifest_json;
using testing::standard_models;

struct PerfLine {
  std::string name;
  std::vector<PerfField> fields;
  // A missing key gives the largest value, so it can't pass for a count of 0. Asking for a
  // duration field throws, as std::get finds the other type.
  std::uint64_t count(const std::string& key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return std::get<std::uint64_t>(v);
    return ~0ull;
  }
};

class SyncPass : public ::testing::Test {
 protected:
  testing::World world;
  HttpClient client = *HttpClient::make();
  util::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  std::vector<PerfLine> perf;
  // The sink captures this and env points at clock, so both refer to members of this one fixture
  // object. The name is copied because the view need not outlive the call.
  PassEnv env{&clock, [this](std::string_view name, const std::vector<PerfField>& fields) {
                perf.push_back({std::string(name), fields});
              }};

  // An empty base stands for the fixture's own host.
  std::expected<void, std::string> pass(std::string base = "") {
    return ensure_model_counting(client, base.empty() ? world.base() : base, world.dir(),
                                 world.pubkey(), "parakeet", env);
  }
  // An address where nothing listens.
  static std::string offline() { return "http://127.0.0.1:9"; }
  std::size_t file_count(const testing::ModelFiles& models) {
    std::size_t n = 0;
    for (const auto& [id, files] : models) n += files.size();
    return n;
  }
};

TEST_F(SyncPass, BringsRequiredAndOptionalModelsUpToDate) {
  auto models = standard_models();
  world.publish(models);
  ASSERT_TRUE(pass());
  for (const auto& [id, files] : models)
    for (const auto& [path, body] : files)
      EXPECT_EQ(test::read_text(world.dir() / id / path), body) << id << "/" << path;
  EXPECT_EQ(test::read_text(world.dir() / "models-manifest.json"), manifest_json(models));
  EXPECT_EQ(test::read_text(world.dir() / "models-manifest.json.sig"),
            *world.host.get("models-manifest.json.sig"));
  // The standard models hold 7 files (2 + 1 + 1 + 1 + 2), so the cache has 7 entries and the first
  // pass counts 14 hashes.
  Verified cache = Verified::load(world.dir());
  EXPECT_EQ(cache.checked_at, 1'800'000'000u);
  EXPECT_EQ(cache.files.size(), file_count(models));
  // An assertion that stops the test, since perf[0] is read next.
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(perf[0].name, "voice_ensure");
  // Every file was looked at (missing) and then downloaded.
  EXPECT_EQ(perf[0].count("hashed"), 2 * file_count(models));

  // A second pass finds everything vouched for and reads nothing.
  world.cloud.clear_requests();
  ASSERT_TRUE(pass());
  EXPECT_EQ(perf.back().count("hashed"), 0u);
  EXPECT_EQ(world.cloud.requests().size(), 2u);  // the manifest and its signature
}

TEST_F(SyncPass, OfflineItGoesOnWithTheKeptManifest) {
  auto models = standard_models();
  world.publish(models);
  ASSERT_TRUE(pass());
  // 30 hours are 108,000 s, so the offline pass must move checked_at to 1,800,108,000: a pass on
  // the kept manifest counts as a check.
  clock.advance(std::chrono::hours(30));
  ASSERT_TRUE(pass(offline()));
  EXPECT_EQ(perf.back().count("hashed"), 0u);
  EXPECT_EQ(Verified::load(world.dir()).checked_at, 1'800'000'000u + 30 * 3600);

  // The host answers 404 for the manifest: the same.
  world.host.remove("models-manifest.json");
  ASSERT_TRUE(pass());
}

TEST_F(SyncPass, OfflineWithNoKeptManifestFailsWithTheFetchError) {
  auto r = pass(offline());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("127.0.0.1:9"), std::string::npos) << r.error();
  // The pass ends in fetch_manifest(), ahead of both the performance line and the cache's save.
  EXPECT_TRUE(perf.empty());
  EXPECT_FALSE(fs::exists(world.dir() / "models-verified.json"));
}

TEST_F(SyncPass, AnOfferThatFailsVerificationIsNeverActedOn) {
  auto models = standard_models();
  // The kept pair and its files are complete, so falling back to them would succeed; the failure
  // expected below shows that a bad signature doesn't lead there.
  world.keep(models, true);
  const std::string kept_sig = test::read_text(world.dir() / "models-manifest.json.sig");
  auto other = models;
  other["parakeet"]["extra.bin"] = "planted";
  // Signed later than the kept pair, so age can't be what refuses it.
  world.publish(other, 1'900'000'000);
  // The signature on offer belongs to other bytes.
  world.host.put("models-manifest.json", manifest_json(other) + " ");
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "manifest signature: The signature verification failed");
  EXPECT_EQ(test::read_text(world.dir() / "models-manifest.json"), manifest_json(models));
  EXPECT_EQ(test::read_text(world.dir() / "models-manifest.json.sig"), kept_sig);
  EXPECT_EQ(world.requests_to("parakeet/extra.bin"), 0u);
}

TEST_F(SyncPass, AnOlderOfferIsRefusedAndTheKeptOneStaysInUse) {
  auto models = standard_models();
  // Kept at 200 and offered at 99: the signature is good and only the signing time speaks against
  // the offer.
  world.keep(models, true, 200);
  auto other = models;
  other["parakeet"]["extra.bin"] = "newer file";
  world.publish(other, 99);
  util::LogCapture logs;
  ASSERT_TRUE(pass());
  EXPECT_TRUE(logs.contains("voice: the manifest on offer is older than the one in use, ignored"));
  EXPECT_EQ(test::read_text(world.dir() / "models-manifest.json"), manifest_json(models));
  EXPECT_EQ(world.requests_to("parakeet/extra.bin"), 0u);

  // Kept files unreadable: the refusal is the error.
  fs::remove(world.dir() / "models-manifest.json");
  // The kept signature is still there, so the offer is again found older. With the kept manifest
  // gone there is nothing to fall back to.
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the manifest on offer is older than the one in use");
}

// The limit of the age rule: 200 against 200 is not older, so the offer replaces the kept manifest
// and its extra file is fetched.
TEST_F(SyncPass, AnOfferWithTheSameSigningTimeIsAccepted) {
  auto models = standard_models();
  world.keep(models, true, 200);
  auto other = models;
  other["parakeet"]["extra.bin"] = "newer file";
  world.publish(other, 200);
  ASSERT_TRUE(pass());
  EXPECT_EQ(test::read_text(world.dir() / "models-manifest.json"), manifest_json(other));
  EXPECT_EQ(test::read_text(world.dir() / "parakeet" / "extra.bin"), "newer file");
}

TEST_F(SyncPass, AMissingOptionalModelIsOnlyAWarning) {
  auto models = standard_models();
  // Missing from the manifest rather than from the host, so the warning comes without a download
  // being tried.
  models.erase("embed-small");
  world.publish(models);
  util::LogCapture logs;
  ASSERT_TRUE(pass());
  EXPECT_TRUE(logs.contains(
      "voice: optional model embed-small not downloaded: embed-small is not in the manifest"));
}

TEST_F(SyncPass, AMissingEngineModelFailsThePassButTheCacheIsStillStamped) {
  auto models = standard_models();
  models.erase("parakeet");
  world.publish(models);
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "parakeet is not in the manifest");
  // The engine's model is the first one handled; its failure ends the loop before the
  // voice-activity model and skips the optional ones.
  EXPECT_EQ(world.requests_to("silero-vad-v4/silero_vad.onnx"), 0u);
  EXPECT_EQ(world.requests_to("embed-small/model.onnx"), 0u);
  EXPECT_EQ(Verified::load(world.dir()).checked_at, 1'800'000'000u);
  // A pass that fails on a model still reports its performance line, unlike one that finds no
  // manifest.
  ASSERT_EQ(perf.size(), 1u);
}

TEST_F(SyncPass, ASignedManifestNamingAPathOutsideTheFolderWritesNothing) {
  auto models = standard_models();
  // From the parakeet folder two steps up lead out of models into the temp folder, where
  // escape.bin would land. The manifest is signed with the right key, so only the path check can
  // refuse it.
  models["parakeet"]["../../escape.bin"] = "payload";
  world.publish(models);
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "manifest: parakeet names a path outside the models folder");
  EXPECT_FALSE(fs::exists(world.dir() / "models-manifest.json"));
  EXPECT_FALSE(fs::exists(world.temp / "escape.bin"));
  EXPECT_FALSE(fs::exists(world.temp.path().parent_path() / "escape.bin"));
  // The model's harmless files aren't written either: the manifest is refused as a whole.
  EXPECT_FALSE(fs::exists(world.dir() / "parakeet"));
}

}  // namespace
}  // namespace quill::engine::voice_model
