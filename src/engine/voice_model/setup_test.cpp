#include "engine/voice_model/setup.h"

#include <thread>

#include <gtest/gtest.h>

#include "engine/voice_model/download.h"
#include "engine/voice_model/test_world.h"
#include "util/log.h"

namespace quill::engine::voice_model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::standard_models;

// Real-time polling for another thread's progress; the behaviour's own time is the fake clock's.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class SetupTask : public ::testing::Test {
 protected:
  testing::World world;
  util::FakeClock clock;
  std::pair<util::WatchSender<std::string>, util::WatchReceiver<std::string>> engine =
      util::make_watch<std::string>("parakeet");
  std::pair<util::WatchSender<VoiceState>, util::WatchReceiver<VoiceState>> status =
      util::make_watch(VoiceState{});
  std::shared_ptr<util::Notify> wake = std::make_shared<util::Notify>();
  Reverify reverify;
  util::LogCapture logs;
  std::string base = world.base();

  std::mutex mutex;
  std::vector<std::optional<std::string>> ready;
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, std::vector<PerfField>>> perf;
  // The load check the setup runs after a failed load (none: not checked).
  std::function<std::optional<LoadProblem>(const std::string&)> check;
  std::thread task;

  void start(bool stt_flag = true) {
    RunInputs in;
    in.config = {base, world.dir().string(), world.pubkey(), ""};
    in.wake = wake;
    in.engine = follow_engine(engine.second, [](const std::string& s) { return s; });
    in.status = std::move(status.first);
    in.stt_flag_present = stt_flag;
    in.clock = &clock;
    in.reverify = &reverify;
    in.hooks.ready_engine = [this](const std::optional<std::string>& m) {
      std::lock_guard lock(mutex);
      ready.push_back(m);
    };
    in.hooks.app_error = [this](std::string_view kind, std::uint32_t attempt) {
      std::lock_guard lock(mutex);
      errors.push_back(fmt::format("{} {}", kind, attempt));
    };
    in.hooks.perf = [this](std::string_view name, const std::vector<PerfField>& fields) {
      std::lock_guard lock(mutex);
      perf.emplace_back(std::string(name), fields);
    };
    in.hooks.since_launch = [] { return std::chrono::nanoseconds(0); };
    in.hooks.check_load = check;
    task = std::thread([in = std::move(in)]() mutable { run(std::move(in)); });
  }

  void TearDown() override {
    engine.first = util::WatchSender<std::string>();
    if (task.joinable()) task.join();
  }

  bool status_is(VoiceStatus s) {
    return eventually([&] { return status.second.borrow().status == s; });
  }
  std::vector<std::optional<std::string>> ready_list() {
    std::lock_guard lock(mutex);
    return ready;
  }
  std::size_t ready_count() { return ready_list().size(); }
  std::optional<std::uint64_t> voice_ready_trusted(std::size_t nth = 0) {
    std::lock_guard lock(mutex);
    for (const auto& [name, fields] : perf)
      if (name == "voice_ready" && nth-- == 0) return std::get<std::uint64_t>(fields[0].second);
    return std::nullopt;
  }
  std::size_t attempts() { return logs.count("voice setup attempt"); }
  // Lets the first three attempts fail, passing their pauses (5 s, then 10 s) on the clock; the
  // status says Failed after the third.
  void fail_three_attempts() {
    for (std::size_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(eventually([&] { return attempts() == i; })) << i;
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      if (i < 3) clock.advance(std::chrono::seconds(5 << (i - 1)));
    }
    ASSERT_TRUE(status_is(VoiceStatus::Failed));
  }

  // Kept manifest, files and a cache that vouches for all of them, checked `age` ago.
  void all_verified(std::chrono::seconds age) {
    auto models = standard_models();
    world.keep(models, true);
    Verified cache;
    cache.checked_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      (clock.wall_now() - age).time_since_epoch())
                                                      .count());
    for (const auto& [id, files] : models)
      for (const auto& [path, body] : files)
        cache.record(world.dir(), id, FileEntry{path, testing::sha_hex(body), body.size()});
    cache.save(world.dir());
  }
};

TEST_F(SetupTask, AFullyVerifiedStartIsReadyAtOnceWithoutTheNetwork) {
  all_verified(1h);
  start();
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
  ASSERT_TRUE(eventually([&] { return ready_count() == 1; }));
  EXPECT_EQ(ready_list()[0], "parakeet");
  EXPECT_EQ(voice_ready_trusted(), 1u);
  clock.advance(120s);
  EXPECT_TRUE(world.cloud.requests().empty());
}

TEST_F(SetupTask, AnOldCheckIsReadyAtOnceAndRechecksAMinuteLater) {
  all_verified(25h);
  world.publish(standard_models());
  start();
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
  EXPECT_EQ(voice_ready_trusted(), 1u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59s);
  EXPECT_EQ(world.requests_to("models-manifest.json"), 0u);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return world.requests_to("models-manifest.json") == 1; }));
  ASSERT_TRUE(eventually([&] { return Verified::load(world.dir()).checked_at > 0; }));
  EXPECT_EQ(status.second.borrow().status, VoiceStatus::Ready);
}

TEST_F(SetupTask, WithoutTheCacheTheKeptFilesAreHashedAndAMissingOneDownloaded) {
  auto models = standard_models();
  world.keep(models, true);
  world.publish(models);
  fs::remove(world.dir() / "parakeet" / "encoder.onnx");
  start();
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
  EXPECT_EQ(voice_ready_trusted(), 0u);
  EXPECT_EQ(world.requests_to("parakeet/encoder.onnx"), 1u);
  EXPECT_EQ(world.requests_to("models-manifest.json"), 0u);
  EXPECT_TRUE(Verified::load(world.dir()).files.contains("parakeet/encoder.onnx"));
  // The recheck follows a minute later.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(60s);
  ASSERT_TRUE(eventually([&] { return world.requests_to("models-manifest.json") == 1; }));
}

TEST_F(SetupTask, AFreshInstallIsSetUpByTheSyncPass) {
  world.publish(standard_models());
  start();
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
  EXPECT_EQ(voice_ready_trusted(), 0u);
  EXPECT_EQ(test::read_text(world.dir() / "silero-vad-v4" / "silero_vad.onnx"),
            std::string(64, 's'));
  EXPECT_EQ(test::read_text(world.dir() / "embed-small" / "tokenizer" / "vocab.txt"), "x y z");
}

TEST_F(SetupTask, FailuresAreRetriedWithGrowingPausesAndFailAfterTheThird) {
  base = "http://127.0.0.1:9";  // nothing listens
  start();
  const std::chrono::seconds pauses[] = {5s, 10s, 20s, 40s, 80s, 160s, 160s};
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    ASSERT_TRUE(eventually([&] { return attempts() == i + 1; })) << i;
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(logs.contains(fmt::format("voice setup attempt {} failed: ", i + 1)));
    EXPECT_EQ(status.second.borrow().status,
              i + 1 >= 3 ? VoiceStatus::Failed : VoiceStatus::Preparing)
        << i;
    // Each failure that is shown says when it was tried, the later ones too.
    EXPECT_EQ(status.second.borrow().tried_at_ms, i + 1 >= 3 ? util::now_ms_since_epoch(clock) : 0)
        << i;
    clock.advance(pauses[i] - 1ms);
    EXPECT_EQ(attempts(), i + 1);
    clock.advance(1ms);
  }
  // The state says why in the user's words; the log keeps the details.
  EXPECT_EQ(status.second.borrow().reason, "Can't reach the downloads host");
  EXPECT_TRUE(logs.contains("can't reach the downloads host: "));
  EXPECT_TRUE(logs.contains("127.0.0.1:9"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(errors, std::vector<std::string>{"voice_setup 3"});
  EXPECT_TRUE(ready.empty());
}

TEST_F(SetupTask, ARetryCutsThePauseShortAndAfterThreeFailuresStartsTheCountAgain) {
  base = "http://127.0.0.1:9";
  start();
  ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  wake->notify_one();
  // The next attempt comes at once, still counted as the second.
  ASSERT_TRUE(eventually([&] { return logs.contains("voice setup attempt 2 failed"); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return attempts() == 3; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(20s);
  ASSERT_TRUE(eventually([&] { return attempts() == 4; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(status.second.borrow().status, VoiceStatus::Failed);
  // Asking again after the fourth failure: the count restarts and the setup says at once why it
  // failed again, rather than after three more attempts; the pauses start again from the
  // shortest.
  logs.clear();
  wake->notify_one();
  ASSERT_TRUE(eventually([&] { return logs.contains("voice setup attempt 1 failed"); }));
  EXPECT_TRUE(logs.contains("voice: setup retried after 4 failed attempts"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The same reason again says so, and when: a press that changed nothing is seen to have run.
  const auto retried_at = util::now_ms_since_epoch(clock);
  EXPECT_EQ(
      status.second.borrow(),
      (VoiceState{VoiceStatus::Failed, "Still can't reach the downloads host", false, retried_at}));
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return logs.contains("voice setup attempt 2 failed"); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(status.second.borrow(),
            (VoiceState{VoiceStatus::Failed, "Still can't reach the downloads host", false,
                        retried_at + 5000}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(SetupTask, ARetryWhileAFailureIsShownStartsOverWhereThePageCanSeeIt) {
  world.publish(standard_models());
  for (int i = 0; i < 4; ++i) world.host.fail_next("models-manifest.json", 503);
  start();
  ASSERT_NO_FATAL_FAILURE(fail_three_attempts());
  logs.clear();
  wake->notify_one();
  // The first failure after a retry is shown at once: one attempt has run since.
  ASSERT_TRUE(eventually([&] { return logs.contains("voice setup attempt 1 failed"); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_EQ(status.second.borrow().status, VoiceStatus::Failed);
  EXPECT_TRUE(status.second.borrow().retryable());

  // Pressed again now: the state says "preparing" while the attempt runs, as the page does.
  world.host.hold("models-manifest.json", 1);
  logs.clear();
  wake->notify_one();
  ASSERT_TRUE(world.host.wait_held("models-manifest.json"));
  EXPECT_EQ(status.second.borrow(), (VoiceState{VoiceStatus::Preparing, "", false, 0, true}));
  EXPECT_TRUE(logs.contains("voice: setup retried after 1 failed attempt"));
  // That attempt's failure is shown at once too, and the next press sets voice up.
  world.host.release("models-manifest.json");
  ASSERT_TRUE(status_is(VoiceStatus::Failed));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  wake->notify_one();
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
}

TEST_F(SetupTask, ARetryAfterTheHostCameBackSetsVoiceUp) {
  // The host refuses every answer at first (as a host that is down would), then serves again.
  world.publish(standard_models());
  for (int i = 0; i < 3; ++i) world.host.fail_next("models-manifest.json", 503);
  start();
  ASSERT_NO_FATAL_FAILURE(fail_three_attempts());
  EXPECT_NE(status.second.borrow().reason.find("503"), std::string::npos)
      << status.second.borrow().reason;
  EXPECT_EQ(status.second.borrow().reason.find("http"), std::string::npos);
  wake->notify_one();
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
  EXPECT_EQ(status.second.borrow().reason, "");
  ASSERT_TRUE(eventually([&] { return ready_count() == 1; }));
  EXPECT_TRUE(logs.contains("voice: setup retried after 3 failed attempts"));
}

TEST_F(SetupTask, ANewReasonWhileFailedIsShown) {
  world.publish(standard_models());
  for (int i = 0; i < 3; ++i) world.host.fail_next("models-manifest.json", 503);
  // Once the manifest comes, a file on the host doesn't match it.
  world.host.put("parakeet/encoder.onnx", "not the encoder");
  start();
  ASSERT_NO_FATAL_FAILURE(fail_three_attempts());
  clock.advance(20s);
  ASSERT_TRUE(eventually([&] {
    return status.second.borrow().reason == "encoder.onnx failed its SHA-256 check";
  })) << status.second.borrow().reason;
  EXPECT_EQ(status.second.borrow().status, VoiceStatus::Failed);
  std::lock_guard lock(mutex);
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(SetupTask, ChangingTheEngineDropsARunningDownloadAndSetsUpTheNewOne) {
  auto models = standard_models();
  models["whisper-small"] = {{"ggml-small.bin", "whisper weights"}};
  world.publish(models);
  world.host.hold("parakeet/encoder.onnx", 10);
  start();
  ASSERT_TRUE(world.host.wait_held("parakeet/encoder.onnx"));
  const fs::path partial = part_path(world.dir() / "parakeet" / "encoder.onnx");
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(partial, ec) == 10 && !ec;
  }));
  engine.first.send("whisper-small");
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
  world.host.release("parakeet/encoder.onnx");
  ASSERT_TRUE(eventually([&] { return ready_count() == 1; }));
  EXPECT_EQ(ready_list()[0], "whisper-small");
  EXPECT_EQ(test::read_text(world.dir() / "whisper-small" / "ggml-small.bin"), "whisper weights");
  EXPECT_EQ(fs::file_size(partial), 10u);
  EXPECT_FALSE(fs::exists(world.dir() / "parakeet" / "encoder.onnx"));
}

TEST_F(SetupTask, ChangingTheEngineAfterReadyAnnouncesNoneThenTheNewEngine) {
  auto models = standard_models();
  models["whisper-small"] = {{"ggml-small.bin", "whisper weights"}};
  world.publish(models);
  start();
  ASSERT_TRUE(eventually([&] { return ready_count() == 1; }));
  engine.first.send("whisper-small");
  ASSERT_TRUE(eventually([&] { return ready_count() == 3; }));
  auto list = ready_list();
  EXPECT_EQ(list[0], "parakeet");
  EXPECT_EQ(list[1], std::nullopt);
  EXPECT_EQ(list[2], "whisper-small");
  EXPECT_EQ(status.second.borrow().status, VoiceStatus::Ready);
}

// A loaded model failed to load though its files match the manifest.
LoadProblem parakeet_fails(bool model_at_fault = true) {
  return {"parakeet", "inference error: the model is broken", model_at_fault};
}

TEST_F(SetupTask, AModelThatFailedToLoadIsFetchedAnewAndReadyOnceItLoads) {
  all_verified(1h);
  world.publish(standard_models());
  std::atomic<int> checks{0};
  check = [&](const std::string& id) -> std::optional<LoadProblem> {
    EXPECT_EQ(id, "parakeet");
    ++checks;
    return std::nullopt;
  };
  start();
  ASSERT_TRUE(eventually([&] { return ready_count() == 1; }));
  EXPECT_EQ(checks, 0);  // a normal start loads nothing
  reverify.load_failed(world.dir(), parakeet_fails());
  ASSERT_TRUE(eventually([&] { return ready_count() == 3; }));
  auto list = ready_list();
  EXPECT_EQ(list[1], std::nullopt);
  EXPECT_EQ(list[2], "parakeet");
  EXPECT_EQ(status.second.borrow().status, VoiceStatus::Ready);
  // Every file of the engine's model came again, the voice-activity model did not; then it was
  // loaded once before voice was said to be ready.
  EXPECT_EQ(world.requests_to("parakeet/encoder.onnx"), 1u);
  EXPECT_EQ(world.requests_to("parakeet/vocab.txt"), 1u);
  EXPECT_EQ(world.requests_under("silero-vad-v4/"), 0u);
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(
      logs.contains("voice: the parakeet model did not load; checking it again: "
                    "inference error: the model is broken"));
  EXPECT_TRUE(Verified::load(world.dir()).files.contains("parakeet/encoder.onnx"));
}

TEST_F(SetupTask, AModelThatStillDoesNotLoadStaysFailedUntilARetry) {
  all_verified(1h);
  auto models = standard_models();
  world.publish(models);
  std::atomic<int> checks{0};
  std::string loadable = "fixed encoder";
  check = [&](const std::string&) -> std::optional<LoadProblem> {
    ++checks;
    // The check's own failure reaches the reverification, as the engine cache's does.
    if (test::read_text(world.dir() / "parakeet" / "encoder.onnx") == loadable) return std::nullopt;
    reverify.load_failed(world.dir(), parakeet_fails());
    return parakeet_fails();
  };
  start();
  ASSERT_TRUE(eventually([&] { return ready_count() == 1; }));
  reverify.load_failed(world.dir(), parakeet_fails());
  ASSERT_TRUE(status_is(VoiceStatus::Failed));
  const auto failed_at = util::now_ms_since_epoch(clock);
  EXPECT_EQ(status.second.borrow(),
            (VoiceState{VoiceStatus::Failed, std::string(MODEL_DOES_NOT_LOAD), false, failed_at}));
  EXPECT_TRUE(status.second.borrow().retryable());
  EXPECT_TRUE(
      logs.contains("voice: the parakeet model does not load after it was fetched anew: "
                    "inference error: the model is broken"));
  EXPECT_EQ(world.requests_to("parakeet/encoder.onnx"), 1u);
  EXPECT_EQ(checks, 1);

  // Nothing is fetched or loaded by itself any more, and voice is never said to be ready.
  clock.advance(1h);
  // Nothing must happen, and nothing marks that nothing happened: the task gets real time in
  // which a fetch or a load would show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(world.requests_under("parakeet/"), 2u);
  EXPECT_EQ(world.requests_to("models-manifest.json"), 0u);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(ready_list(), (std::vector<std::optional<std::string>>{"parakeet", std::nullopt}));

  // A retry asks the host for a newer manifest (there is none), fetches nothing again, loads once
  // more and says the same reason again, tried now.
  wake->notify_one();
  ASSERT_TRUE(eventually([&] { return checks == 2; }));
  ASSERT_TRUE(eventually([&] { return status.second.borrow().tried_at_ms > failed_at; }));
  EXPECT_EQ(status.second.borrow(),
            (VoiceState{VoiceStatus::Failed, "The voice model still couldn't be loaded", false,
                        util::now_ms_since_epoch(clock)}));
  EXPECT_EQ(world.requests_to("models-manifest.json"), 1u);
  EXPECT_EQ(world.requests_under("parakeet/"), 2u);

  // The host's newer manifest brings a model that loads: the next retry sets voice up.
  models["parakeet"]["encoder.onnx"] = loadable;
  world.publish(models, 1'700'000'100);
  wake->notify_one();
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(test::read_text(world.dir() / "parakeet" / "encoder.onnx"), loadable);
  ASSERT_TRUE(eventually([&] { return ready_count() == 3; }));
  EXPECT_EQ(ready_list().back(), "parakeet");
}

TEST_F(SetupTask, AnEngineThatCannotRunIsNotFetchedAgainAndOffersNoRetry) {
  all_verified(1h);
  world.publish(standard_models());
  std::atomic<int> checks{0};
  check = [&](const std::string&) -> std::optional<LoadProblem> {
    ++checks;
    return parakeet_fails(false);
  };
  start();
  ASSERT_TRUE(eventually([&] { return ready_count() == 1; }));
  reverify.load_failed(world.dir(), parakeet_fails(false));
  ASSERT_TRUE(status_is(VoiceStatus::Failed));
  EXPECT_EQ(status.second.borrow().reason, ENGINE_CANNOT_RUN);
  EXPECT_FALSE(status.second.borrow().retryable());
  EXPECT_TRUE(status.second.borrow().blocked());
  EXPECT_EQ(world.requests_under("parakeet/"), 0u);
  EXPECT_EQ(checks, 1);
}

// A start refused while the setup waits for the engine choice is told the wait is seconds, as
// the files are on disk.
TEST_F(SetupTask, WithoutTheEngineFlagTheSetupWaitsForAChoiceOrFifteenSeconds) {
  all_verified(1h);
  start(false);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(14s);
  EXPECT_EQ(ready_count(), 0u);
  EXPECT_EQ(status.second.borrow().status, VoiceStatus::Preparing);
  EXPECT_EQ(not_ready_text(status.second.borrow()),
            "Voice is still being set up. Try again in a few seconds.");
  clock.advance(1s);
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
}

// Without the files the same wait ends in a download. A start refused while it stands still is
// promised no time; once the download comes at a pace, the refusal says what the bytes left take
// at that pace: here, for a few bytes, seconds (a first start's voice that is ready in seconds was
// once told minutes).
TEST_F(SetupTask, AStartRefusedWhileTheFilesAreFetchedIsToldWhatTheDownloadTakes) {
  world.publish(standard_models());
  world.host.hold("parakeet/encoder.onnx", 10);
  start(false);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(status.second.borrow().fetching);
  clock.advance(15s);
  ASSERT_TRUE(world.host.wait_held("parakeet/encoder.onnx"));
  EXPECT_EQ(status.second.borrow().status, VoiceStatus::Preparing);
  DownloadMeter meter(clock);
  const auto refusal = [&] {
    return not_ready_text(status.second.borrow(),
                          fetch_progress(world.dir(), world.pubkey(), "parakeet", meter));
  };
  EXPECT_EQ(refusal(),
            "Voice is still being set up: its files are downloading. Try again once they're in.");
  // What is left: the held file's other 90 bytes and the files after it, by the kept manifest.
  const auto left = bytes_to_fetch(world.dir(), world.pubkey(), "parakeet");
  ASSERT_TRUE(left.has_value());
  EXPECT_GE(*left, 90u);
  EXPECT_LT(*left, 300u);
  meter.received(1000);
  clock.advance(2s);
  meter.received(1000);
  EXPECT_EQ(refusal(), "Voice is still being set up. Try again in a few seconds.");
  // The same bytes at a pace of a byte a second: a minute and more.
  DownloadMeter slow(clock);
  slow.received(1);
  clock.advance(2s);
  slow.received(1);
  EXPECT_NE(not_ready_text(status.second.borrow(),
                           fetch_progress(world.dir(), world.pubkey(), "parakeet", slow)),
            refusal());
  world.host.release("parakeet/encoder.onnx");
}

// Files that are all on disk at their sizes, which the verified cache doesn't vouch for (a copy
// installed again over a kept data folder), are only checked: seconds.
TEST_F(SetupTask, FilesOnDiskThatOnlyNeedCheckingAreSeconds) {
  world.publish(standard_models());
  world.keep(standard_models(), true);
  start(false);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(status.second.borrow().fetching);
  EXPECT_EQ(not_ready_text(status.second.borrow()),
            "Voice is still being set up. Try again in a few seconds.");
  EXPECT_EQ(bytes_to_fetch(world.dir(), world.pubkey(), "parakeet"), 0u);
  clock.advance(15s);
  ASSERT_TRUE(status_is(VoiceStatus::Ready));
}

TEST(DownloadPace, CountsTheLastSecondsAndNothingOnceItStalls) {
  util::FakeClock clock;
  DownloadMeter meter(clock);
  EXPECT_EQ(meter.rate(), std::nullopt);
  meter.received(1000);
  EXPECT_EQ(meter.rate(), std::nullopt);  // less than a second known
  for (int i = 0; i < 4; ++i) {
    clock.advance(500ms);
    meter.received(1000);
  }
  ASSERT_TRUE(meter.rate().has_value());
  EXPECT_NEAR(*meter.rate(), 5000.0 / 2.0, 1.0);
  // A slower pace for longer than the window: only the window counts.
  for (int i = 0; i < 30; ++i) {
    clock.advance(500ms);
    meter.received(100);
  }
  ASSERT_TRUE(meter.rate().has_value());
  EXPECT_NEAR(*meter.rate(), 200.0, 25.0);
  clock.advance(DownloadMeter::STALL);
  EXPECT_EQ(meter.rate(), std::nullopt);
}

TEST(SetupTaskInputs, AMissingEngineSelectionEndsWithAStatusTheInterfaceCanShow) {
  auto [tx, rx] = util::make_watch(VoiceState{});
  RunInputs in;
  in.config.pubkey = "a key";
  in.status = std::move(tx);
  run(std::move(in));
  EXPECT_EQ(rx.borrow().status, VoiceStatus::Failed);
  EXPECT_FALSE(rx.borrow().reason.empty());
  EXPECT_EQ(status_name(rx.borrow().status), "failed");
  // The task has ended: nothing is left that a retry could start.
  EXPECT_FALSE(rx.borrow().retryable());
  EXPECT_TRUE(rx.borrow().blocked());
}

TEST_F(SetupTask, WithoutASigningKeyVoiceIsUnavailableAndNothingIsFetched) {
  world.publish(standard_models());
  RunInputs in;
  in.config = {base, world.dir().string(), "", ""};
  in.wake = wake;
  in.engine = follow_engine(engine.second, [](const std::string& s) { return s; });
  in.status = std::move(status.first);
  in.clock = &clock;
  run(std::move(in));  // returns at once: there is nothing it could set up
  EXPECT_EQ(status.second.borrow(),
            (VoiceState{VoiceStatus::Unavailable, std::string(NO_SIGNING_KEY)}));
  EXPECT_EQ(status_name(status.second.borrow().status), "unavailable");
  EXPECT_FALSE(status.second.borrow().retryable());
  EXPECT_TRUE(status.second.borrow().blocked());
  EXPECT_TRUE(logs.contains("no signing key for voice models"));
  EXPECT_TRUE(world.cloud.requests().empty());
}

TEST_F(SetupTask, ProgressReadsOnlyASignedManifest) {
  auto models = standard_models();
  world.keep(models, false);
  // parakeet: 100 + 6 bytes, silero: 64 bytes.
  test::write_text(world.dir() / "parakeet" / "encoder.onnx", std::string(100, 'e'));
  test::write_text(part_path(world.dir() / "silero-vad-v4" / "silero_vad.onnx"),
                   std::string(32, 's'));
  EXPECT_EQ(voice_progress(world.dir(), world.pubkey(), "parakeet"), (100 + 32) * 100 / 170);
  EXPECT_EQ(voice_progress(world.dir(), world.pubkey(), "whisper-small"), std::nullopt);
  test::MinisignTestKey other;
  EXPECT_EQ(voice_progress(world.dir(), other.public_key_text(), "parakeet"), std::nullopt);
  test::write_text(world.dir() / "models-manifest.json", testing::manifest_json(models) + " ");
  EXPECT_EQ(voice_progress(world.dir(), world.pubkey(), "parakeet"), std::nullopt);
}

}  // namespace
}  // namespace quill::engine::voice_model
