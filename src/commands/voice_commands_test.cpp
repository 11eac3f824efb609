// The voice-model commands through the headless shell.
#include "commands/voice_commands.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/test_app.h"
#include "engine/engine.h"
#include "support/minisign_test_keys.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;
using engine::voice_model::VoiceState;
using engine::voice_model::VoiceStatus;
using testing::CommandApp;
using util::Json;

// GoogleTest builds a fresh fixture for each test, so a status sent, a language chosen or an event
// left unread in one test can't reach the next.
class VoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override { env.register_shared_objects(); }

  // The dictation events sent so far, as language codes (other events as "?").
  std::vector<std::string> languages_sent() {
    std::vector<std::string> out;
    // Reading takes the events out of the channel, so a second call in the same test would give
    // just those sent after the first.
    while (auto e = env.dictation_rx.try_recv()) {
      if (auto* l = std::get_if<dictation::Event::Language>(&*e))
        out.push_back(l->code);
      else
        out.push_back("?");
    }
    return out;
  }

  CommandApp env;
};

TEST_F(VoiceCommands, StatusIsTheLatestOfTheSetup) {
  EXPECT_EQ(env.call("get_voice_status").value(), "preparing");
  // With no state sent by the test, the receiver already holds preparing, and the absent reason
  // and time come out as null instead of being left out.
  EXPECT_EQ(
      env.call("get_voice_state").value(),
      (Json{{"status", "preparing"}, {"reason", nullptr}, {"retry", false}, {"triedAt", nullptr}}));
  env.voice_status->send(VoiceState{VoiceStatus::Ready, ""});
  EXPECT_EQ(env.call("get_voice_status").value(), "ready");
  env.voice_status->send(
      VoiceState{VoiceStatus::Failed, "Can't reach the downloads host", false, 1'700'000'000'123});
  EXPECT_EQ(env.call("get_voice_status").value(), "failed");
  EXPECT_EQ(env.call("get_voice_state").value(), (Json{{"status", "failed"},
                                                       {"reason", "Can't reach the downloads host"},
                                                       {"retry", true},
                                                       {"triedAt", 1'700'000'000'123}}));
  // A setup that ended: failed, and nothing left that a retry could wake.
  env.voice_status->send(engine::voice_model::stopped_failure("Something went wrong"));
  EXPECT_EQ(env.call("get_voice_state").value(), (Json{{"status", "failed"},
                                                       {"reason", "Something went wrong"},
                                                       {"retry", false},
                                                       {"triedAt", nullptr}}));
  env.voice_status->send(VoiceState{VoiceStatus::Unavailable, "No key"});
  EXPECT_EQ(env.call("get_voice_status").value(), "unavailable");
  EXPECT_EQ(env.call("get_voice_state").value()["retry"], false);
}

TEST_F(VoiceCommands, RetrySignalsTheNotifierTheSetupWaitsOn) {
  auto auth = env.app().state<cloud::AuthState>();
  auto& retry = *auth->voice_setup_retry();
  // A deadline of now turns the wait into a poll. It finds no signal yet, so the true below can
  // only come from the command.
  EXPECT_FALSE(retry.notified_until(util::system_clock().now()));
  EXPECT_TRUE(env.call("retry_voice_setup").value().is_null());
  // Kept for the next wait, which then ends at once.
  EXPECT_TRUE(retry.notified_until(util::system_clock().now()));
  // The wait before took the signal with it: one retry ends one wait, not the later ones too.
  EXPECT_FALSE(retry.notified_until(util::system_clock().now()));
}

TEST_F(VoiceCommands, ARetryWithNothingLeftToRunSaysWhy) {
  // No signing key in this build, and a setup that failed and ended.
  const std::pair<VoiceState, std::string> cases[] = {
      {VoiceState{VoiceStatus::Unavailable, std::string(engine::voice_model::NO_SIGNING_KEY)},
       "Voice isn't set up. This build has no signing key for voice models."},
      {engine::voice_model::stopped_failure("The setup started without an engine"),
       "Voice couldn't finish setting up. The setup started without an engine."},
  };
  // The opening words follow the status, and the state's reason comes after them with a full stop
  // added: "The setup started without an engine" is answered as "Voice couldn't finish setting up.
  // The setup started without an engine."
  for (const auto& [state, said] : cases) {
    util::LogCapture logs;
    env.voice_status->send(state);
    auto r = env.call("retry_voice_setup");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), said);
    // A refused retry must leave no signal behind, or a later wait on the notifier would end at
    // once for nothing.
    EXPECT_FALSE(env.app().state<cloud::AuthState>()->voice_setup_retry()->notified_until(
        util::system_clock().now()));
    EXPECT_TRUE(logs.contains("voice: a retry was asked for, but voice can't be set up"));
  }
}

// Adds a models folder and the config that holds the public key. The app gets the same shared
// config the test holds, so a test can change pubkey after SetUp and the next command sees it.
class VoiceProgress : public VoiceCommands {
 protected:
  void SetUp() override {
    VoiceCommands::SetUp();
    engine_id = std::string(engine::engine_name(env.selection->current_engine()));
    config->pubkey = key.public_key_text();
    env.app().manage(config);
  }
  fs::path models() const { return env.local_data() / "models"; }

  // A signed manifest listing `models` as (id, [(path, size)]).
  void keep_manifest(
      const std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>>& list) {
    Json m = Json::object();
    for (const auto& [id, files] : list) {
      Json entries = Json::array();
      for (const auto& [path, size] : files)
        entries.push_back({{"path", path}, {"sha256", std::string(64, '0')}, {"size", size}});
      m[id] = {{"files", entries}};
    }
    // Dumped once and used for both the file and its signature, since a signature holds for exact
    // bytes.
    const std::string text = Json{{"models", m}}.dump();
    test::write_text(models() / "models-manifest.json", text);
    test::write_text(models() / "models-manifest.json.sig",
                     key.signature_text(text, 1'700'000'000));
  }
  void file(const fs::path& rel, int size) {
    test::write_text(models() / rel, std::string(static_cast<std::size_t>(size), 'x'));
  }

  std::string engine_id;
  test::MinisignTestKey key;
  std::shared_ptr<engine::voice_model::VoiceSetupConfig> config =
      std::make_shared<engine::voice_model::VoiceSetupConfig>();
};

TEST_F(VoiceProgress, NullWithoutAManifestOrWithoutTheEnginesModel) {
  EXPECT_TRUE(env.call("get_voice_progress").value().is_null());
  keep_manifest({{"silero-vad-v4", {{"vad.onnx", 64}}}});
  EXPECT_TRUE(env.call("get_voice_progress").value().is_null());
  // Signed by another key: not acted on.
  test::MinisignTestKey other;
  // The manifest below lists both models but is still signed with `key`, so the null can come only
  // from the signature.
  config->pubkey = other.public_key_text();
  keep_manifest({{engine_id, {{"a.bin", 10}}}, {"silero-vad-v4", {{"vad.onnx", 10}}}});
  EXPECT_TRUE(env.call("get_voice_progress").value().is_null());
}

TEST_F(VoiceProgress, CountsFinishedAndPartialBytesUpToTheirSizes) {
  // The total is 1000 + 100 + 64 = 1164 bytes; counting embed-small too would make it 6164 and
  // fail the figures below.
  keep_manifest({{engine_id, {{"encoder.bin", 1000}, {"sub/vocab.txt", 100}}},
                 {"silero-vad-v4", {{"vad.onnx", 64}}},
                 {"embed-small", {{"model.onnx", 5000}}}});  // not counted
  EXPECT_EQ(env.call("get_voice_progress").value(), 0);
  // Half of the large file as its partial download, nothing else.
  file(fs::path(engine_id) / "encoder.bin.part", 500);
  // 500 * 100 / 1164 is 42.9, and the integer division drops the fraction to give 42.
  EXPECT_EQ(env.call("get_voice_progress").value(), 500 * 100 / 1164);
  // A finished file larger than listed counts its listed size; the finished file wins over a
  // partial one.
  file(fs::path(engine_id) / "encoder.bin", 4000);
  file(fs::path(engine_id) / "sub" / "vocab.txt", 100);
  // encoder.bin counts 1000 of its 4000 bytes, and its 500-byte partial, still on disk, adds
  // nothing. With vocab.txt's 100 that is 1100, so 94.
  EXPECT_EQ(env.call("get_voice_progress").value(), 1100 * 100 / 1164);
  file(fs::path("silero-vad-v4") / "vad.onnx", 64);
  EXPECT_EQ(env.call("get_voice_progress").value(), 100);
}

TEST_F(VoiceCommands, LanguageIsCheckedByteForByteAndNothingChangesOnARefusal) {
  const fs::path file = env.local_data() / "voice-language";
  for (const char* bad : {"EN", "english", "", "en ", "xx"}) {
    auto r = env.call("set_voice_language", {{"lang", bad}});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("unsupported language ") + bad);
  }
  // The check comes before any effect: no file, no new selection, no event to the worker.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(env.selection->snapshot(), "en");
  EXPECT_TRUE(languages_sent().empty());
  EXPECT_EQ(env.call("set_voice_language", Json::object()).error(),
            "command set_voice_language missing required key lang");
}

TEST_F(VoiceCommands, AutoIsStoredAsAutoAndMeansTheSystemLanguage) {
  ASSERT_TRUE(env.call("set_voice_language", {{"lang", "auto"}}).value().is_null());
  EXPECT_EQ(test::read_text(env.local_data() / "voice-language"), "auto");
  // The file keeps the choice, while the selection and the worker get the language it stands for,
  // de in this test app.
  EXPECT_EQ(env.selection->snapshot(), "de");
  EXPECT_EQ(languages_sent(), std::vector<std::string>{"de"});
  EXPECT_EQ(env.selection->current_engine(),
            engine::stt::choose_engine(std::nullopt, "de", engine::select::HardwareClass::CpuOnly));
}

TEST_F(VoiceCommands, EngineFollowersWokenOnlyWhenTheEngineChanges) {
  auto follower = env.selection->follow_engine();
  // Marks the current engine as seen; has_changed below then reports just what comes after.
  follower.borrow_and_update();
  // The test needs to start on an engine other than the one ja leads to, or there would be no
  // change to see.
  ASSERT_EQ(env.selection->current_engine(), engine::Engine::Parakeet);

  ASSERT_TRUE(env.call("set_voice_language", {{"lang", "ja"}}).has_value());
  EXPECT_TRUE(follower.has_changed());
  // Reading also marks the value as seen, so the next has_changed speaks of the second call alone.
  EXPECT_EQ(follower.borrow_and_update(), engine::Engine::WhisperSmall);

  // The same language again: the worker is told again, the followers are not woken.
  ASSERT_TRUE(env.call("set_voice_language", {{"lang", "ja"}}).has_value());
  EXPECT_FALSE(follower.has_changed());
  EXPECT_EQ(languages_sent(), (std::vector<std::string>{"ja", "ja"}));
  EXPECT_EQ(test::read_text(env.local_data() / "voice-language"), "ja");
}

TEST_F(VoiceCommands, ALanguageThatCantBeSavedStillHoldsForTheRun) {
  fs::remove_all(env.local_data());
  // With a plain file where the folder should be, voice-language can't be created beneath it, yet
  // the command still succeeds.
  test::write_text(env.local_data(), "a file where the folder was");
  ASSERT_TRUE(env.call("set_voice_language", {{"lang", "ja"}}).value().is_null());
  EXPECT_EQ(env.selection->snapshot(), "ja");
  EXPECT_EQ(languages_sent(), std::vector<std::string>{"ja"});
}

}  // namespace
}  // namespace quill::commands
