// A language only Whisper speaks ("ja") on this machine, through the real whisper.cpp: the engine
// choice, the voice-model setup from a local downloads host under a manifest signed for this
// run, and a dictation and a meeting transcribed with the generated tiny Whisper model (served
// as the "whisper-small" model), kept in the dictation history and the meeting store.
//
// A process that loaded a Whisper model ends as the program does (with _Exit, see main below),
// so this is a test program of its own.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/commands.h"
#include "capture/test_world.h"
#include "dictation/fake/fake_os.h"
#include "dictation/history_writer.h"
#include "dictation/worker.h"
#include "engine/loader.h"
#include "engine/stt.h"
#include "engine/voice_model/test_world.h"
#include "engine/voice_model/wiring.h"
#include "engine/whisper_runner.h"
#include "store/history.h"
#include "support/audio_fixtures.h"
#include "support/eventually.h"
#include "support/model_cache.h"
#include "support/private_home.h"
#include "support/test_paths.h"
#include "util/log.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::Engine;
using test::eventually;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A local data folder whose "voice-language" says `language`, with the engine flag written (as
// after the first start), and the selection the program builds from it at start.
struct Choice {
  test::TempDir data;
  std::shared_ptr<engine::stt::Selection> selection;
  explicit Choice(const std::string& language) {
    test::write_text(data / "voice-language", language);
    test::write_text(data / "stt-flag", "");
    selection = engine::stt::Selection::at_start_up(data.path());
  }
  fs::path models() const { return data / "models"; }
};

// What the downloads host offers: the generated Whisper model as the "whisper-small" model, the
// Silero detector, and a Parakeet model that a "ja" setup must leave alone.
engine::voice_model::testing::ModelFiles offered_models() {
  return {
      {"whisper-small", {{"ggml-small-q5_1.bin", read_file(test::generated_whisper_model())}}},
      {"silero-vad-v4", {{"silero_vad_v4.onnx", read_file(test::silero_vad_model())}}},
      {"parakeet", {{"parakeet-tdt-0.6b-v3-int8/vocab.txt", "a\nb\n"}}},
  };
}

// The voice-model setup task as the program runs it, following `choice`'s selection, into its
// models folder; until the status is "ready" (or it gave up waiting).
struct VoiceSetup {
  engine::voice_model::testing::World host;
  util::FakeClock clock;
  engine::voice_model::Reverify reverify;
  std::pair<util::WatchSender<engine::voice_model::VoiceState>,
            util::WatchReceiver<engine::voice_model::VoiceState>>
      status = util::make_watch(engine::voice_model::VoiceState{});
  std::mutex mutex;
  std::vector<std::optional<std::string>> ready;
  std::shared_ptr<util::Notify> wake = std::make_shared<util::Notify>();
  std::thread task;
  Choice* followed = nullptr;
  bool routed = false;

  ~VoiceSetup() {
    if (followed) end(*followed);
    if (routed) engine::stt::set_load_failed_hook(nullptr);
  }

  // `check_loads`: as the program does, a failed engine load reaches this setup, which checks
  // the model's load through the shared engine cache.
  void start(Choice& choice, const engine::voice_model::testing::ModelFiles& offered,
             bool check_loads = false) {
    followed = &choice;
    host.publish(offered);
    engine::voice_model::RunInputs in;
    in.config = {host.base(), choice.models().string(), host.pubkey(), ""};
    in.wake = wake;
    if (check_loads) {
      engine::voice_model::route_load_failures(reverify);
      routed = true;
      in.hooks.check_load = engine::voice_model::check_through_cache(choice.models());
    }
    in.engine = engine::voice_model::follow_selection(*choice.selection);
    in.status = std::move(status.first);
    in.stt_flag_present = true;
    in.clock = &clock;
    in.reverify = &reverify;
    in.hooks.ready_engine = [this](const std::optional<std::string>& id) {
      std::lock_guard lock(mutex);
      ready.push_back(id);
    };
    task = std::thread([in = std::move(in)]() mutable { engine::voice_model::run(std::move(in)); });
  }
  void start(Choice& choice) { start(choice, offered_models()); }
  bool is_ready() {
    return eventually(
        [&] { return status.second.borrow().status == engine::voice_model::VoiceStatus::Ready; });
  }
  std::vector<std::optional<std::string>> ready_list() {
    std::lock_guard lock(mutex);
    return ready;
  }
  // The task ends once the selection it follows is gone.
  void end(Choice& choice) {
    choice.selection.reset();
    if (task.joinable()) task.join();
    followed = nullptr;
  }
};

// The "engine_get" lines that loaded an engine.
std::size_t engine_loads(const util::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& l : logs.lines())
    n += l.find("engine_get") != std::string::npos && l.find("loaded=true") != std::string::npos;
  return n;
}

// Japanese speech from espeak-ng.
test::SpeechClip japanese(int rate, double lead_silence_s = 0.3) {
  return test::make_speech(
      "こんにちは。今日の会議を始めましょう。",
      {.rate = rate, .lead_silence_s = lead_silence_s, .tail_silence_s = 0.3, .voice = "ja"});
}

TEST(WhisperPath, JapaneseOnThisMachineChoosesWhisperSmall) {
  // The real whisper.cpp is there, and it finds no GPU here.
  ASSERT_TRUE(engine::whisper_cpp::library()) << engine::whisper_cpp::library().error();
  Choice choice("ja");
  EXPECT_EQ(engine::select::hardware_class_name(choice.selection->hardware_class()), "cpu_only");
  EXPECT_EQ(choice.selection->snapshot(), "ja");
  EXPECT_EQ(choice.selection->current_engine(), Engine::WhisperSmall);
  // The flag asks for Whisper in vain on a machine without a GPU; "de" stays with Parakeet.
  EXPECT_EQ(choice.selection->set_flag("whisper"), Engine::WhisperSmall);
  EXPECT_EQ(choice.selection->set_language("de"), Engine::Parakeet);
  EXPECT_EQ(choice.selection->set_language("ja"), Engine::WhisperSmall);
}

TEST(WhisperPath, TheVoiceSetupFetchesAndVerifiesTheWhisperSmallModel) {
  Choice choice("ja");
  VoiceSetup setup;
  setup.start(choice);
  ASSERT_TRUE(setup.is_ready());
  ASSERT_TRUE(eventually([&] { return !setup.ready_list().empty(); }));
  EXPECT_EQ(setup.ready_list().back(), "whisper-small");
  setup.end(choice);

  // Both files came from the host once, under the manifest's digests, and sit where the engine
  // loader looks; the Parakeet model was never asked for.
  const auto offered = offered_models();
  EXPECT_EQ(read_file(choice.models() / "whisper-small" / "ggml-small-q5_1.bin"),
            offered.at("whisper-small").at("ggml-small-q5_1.bin"));
  EXPECT_EQ(read_file(choice.models() / "silero-vad-v4" / "silero_vad_v4.onnx"),
            offered.at("silero-vad-v4").at("silero_vad_v4.onnx"));
  EXPECT_EQ(setup.host.requests_to("whisper-small/ggml-small-q5_1.bin"), 1u);
  EXPECT_EQ(setup.host.requests_to("silero-vad-v4/silero_vad_v4.onnx"), 1u);
  EXPECT_EQ(setup.host.requests_under("parakeet/"), 0u);
  EXPECT_TRUE(fs::exists(choice.models() / "models-manifest.json"));
  // The verified-files cache vouches for both, so the next start needs no network.
  EXPECT_NE(engine::voice_model::trusted_offline(choice.models(), setup.host.pubkey(),
                                                 "whisper-small", setup.clock),
            engine::voice_model::OfflineTrust::Untrusted);
}

// The dictation history on a real "history.db"; the rest of the desktop is the recording fake.
class HistoryOs : public dictation::FakeOs {
 public:
  explicit HistoryOs(dictation::HistoryWriter& writer) : writer_(writer) {}
  std::optional<std::int64_t> save_history(const dictation::NewDictation& d) override {
    return writer_.save(d);
  }

 private:
  dictation::HistoryWriter& writer_;
};

TEST(WhisperPath, ADictationInJapaneseIsTranscribedByWhisperAndKept) {
  Choice choice("ja");
  VoiceSetup setup;
  setup.start(choice);
  ASSERT_TRUE(setup.is_ready());
  const Engine chosen = choice.selection->current_engine();
  const std::string language = choice.selection->snapshot();
  const fs::path models = choice.models();
  setup.end(choice);

  auto opened = history::History::open(choice.data / "history.db");
  ASSERT_TRUE(opened) << opened.error().text();
  auto history = store::make_shared_store(std::move(*opened));
  dictation::HistoryWriter writer(history, choice.data / "dictation-history-noticed", [] {});
  HistoryOs os(writer);
  os.script.app_name = "Editor";
  util::FakeClock clock;
  clock.set_auto_advance(true);
  util::LogCapture logs;
  auto [tx, rx] = dictation::make_channel();
  dictation::WorkerSetup ws;
  ws.os = &os;
  ws.clock = &clock;
  ws.receiver = std::move(rx);
  // As the program's setup step gives them.
  ws.load_engine = [models](Engine e) {
    return engine::stt::engine(e, models, "engine_wait_dictation");
  };
  ws.release_engine = [] { (void)engine::stt::shared_cache().release_if_unused(); };
  ws.language = language;
  dictation::Worker worker(std::move(ws));
  worker.set_rate(16000);
  worker.handle(dictation::Event::EngineChanged{chosen});
  worker.handle(dictation::Event::SignInLoaded{});

  const auto speech = japanese(16000);
  worker.handle(dictation::Event::Press{});
  constexpr std::size_t STEP = 1600;  // 100 ms
  for (std::size_t at = 0; at < speech.samples.size(); at += STEP) {
    const auto end = std::min(speech.samples.size(), at + STEP);
    worker.handle(
        dictation::Event::Audio{{speech.samples.begin() + at, speech.samples.begin() + end}});
    clock.advance(100ms);
  }
  worker.handle(dictation::Event::Release{});

  // Whisper heard it in Japanese (the generated model says "こんにちは world" to anything once
  // "ja" reached it), the text was pasted and kept in the history.
  ASSERT_TRUE(worker.last()) << ::testing::PrintToString(os.calls());
  EXPECT_EQ(worker.last()->engine, Engine::WhisperSmall);
  const std::string text = worker.last()->text;
  EXPECT_NE(text.find("こんにちは world"), std::string::npos) << text;
  bool pasted = false;
  for (const auto& c : os.calls())
    pasted |= c.rfind("paste_text", 0) == 0 && c.find(text) != std::string::npos;
  EXPECT_TRUE(pasted) << ::testing::PrintToString(os.calls());
  auto kept = history->with([](history::History& h) { return h.list("", 0, 10); });
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().text, text);
  EXPECT_EQ(kept->front().app_name, "Editor");
  EXPECT_EQ(worker.last()->history_id, kept->front().id);
  // One engine was loaded, the Whisper one, and nothing fell back to Parakeet.
  EXPECT_EQ(engine_loads(logs), 1u);
  EXPECT_EQ(engine::stt::shared_cache().loaded(), Engine::WhisperSmall);
  EXPECT_TRUE(engine::whisper_loaded());
  EXPECT_FALSE(logs.contains("failed")) << ::testing::PrintToString(logs.lines());
}

TEST(WhisperPath, AMeetingInJapaneseIsTranscribedByWhisperWithTimesInTheRecording) {
  notes::testing::World world;
  Choice choice("ja");
  VoiceSetup setup;
  setup.start(choice);
  ASSERT_TRUE(setup.is_ready());
  const Engine chosen = choice.selection->current_engine();
  setup.end(choice);
  util::LogCapture logs;

  auto deps = world.deps();
  // The program's own engine and voice-activity detector from the downloaded models.
  deps.models_dir = choice.models();
  deps.get_engine = {};
  deps.load_vad = {};
  world.ready = chosen;
  deps.language = [] { return std::optional<std::string>("ja"); };
  auto [tx, rx] = util::make_channel<notes::Msg>();
  auto controller =
      util::spawn_thread("notes", 0, [rx = std::move(rx), deps = std::move(deps)]() mutable {
        notes::run_controller(std::move(rx), notes::NotesTx{}, std::move(deps));
      });
  ASSERT_TRUE(controller);
  // However the test ends, the controller sees its channel close and is joined.
  struct EndController {
    util::Sender<notes::Msg>& tx;
    std::expected<util::Thread, std::string>& thread;
    ~EndController() {
      tx = {};
      if (thread) (void)thread->join();
    }
  } end_controller{tx, controller};

  // My side speaks at the start, the other side a second after I end, then a second of quiet.
  const auto mine = japanese(24000, 1.0);
  const auto theirs = japanese(24000, 0.5);
  constexpr std::size_t RATE = 24000, CHUNK = 1200;
  const std::size_t THEIRS_AT = (mine.samples.size() + RATE) / CHUNK * CHUNK;
  const std::size_t TOTAL = (THEIRS_AT + theirs.samples.size() + RATE) / CHUNK * CHUNK;
  notes::Samples mic(TOTAL, 0), sys(TOTAL, 0);
  std::copy(mine.samples.begin(), mine.samples.end(), mic.begin());
  std::copy(theirs.samples.begin(), theirs.samples.end(), sys.begin() + THEIRS_AT);

  auto id = notes::start_notes_recording(tx, false, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(eventually([&] { return world.has_sink(); }));
  for (std::size_t at = 0; at < TOTAL; at += CHUNK) {
    tx.send(notes::MicAudio(notes::Samples(mic.begin() + at, mic.begin() + at + CHUNK)));
    ASSERT_TRUE(world.play_system(notes::Samples(sys.begin() + at, sys.begin() + at + CHUNK)));
  }
  ASSERT_TRUE(eventually([&] { return world.app->events("transcript_segment").size() >= 2; }));
  world.clock.advance(30s);
  EXPECT_EQ(notes::stop_notes_recording(tx), *id);
  ASSERT_TRUE(world.app->wait_for("note-finished"));
  EXPECT_TRUE(eventually([&] { return notes::BUSY.ids().empty(); }));

  auto note = world.note(id->get<std::int64_t>());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->summary.status, "ready");
  std::optional<store::Line> me, them;
  for (const auto& l : note->segments) {
    (l.stream == "mic" ? me : them) = l;
    // Each line lies within the recording and within its speaker's speech.
    EXPECT_FALSE(l.text.empty());
    EXPECT_LE(0, l.start_ms) << l.text;
    EXPECT_LE(l.start_ms, l.end_ms) << l.text;
    EXPECT_LE(l.end_ms, std::int64_t(TOTAL / 24)) << l.text;
    if (l.stream == "mic")
      EXPECT_LE(l.end_ms, std::int64_t(THEIRS_AT / 24)) << l.text;
    else
      EXPECT_GE(l.start_ms, std::int64_t(THEIRS_AT / 24) - 500) << l.text;
  }
  ASSERT_TRUE(me);
  ASSERT_TRUE(them);
  EXPECT_NEAR(double(me->start_ms), double(mine.speech_begin / 24), 700.0);
  EXPECT_NEAR(double(them->start_ms), double(THEIRS_AT / 24 + theirs.speech_begin / 24), 700.0);
  EXPECT_NE(me->text.find("こんにちは world"), std::string::npos) << me->text;
  // Both streams were transcribed by the Whisper engine, loaded once.
  std::size_t whisper_streams = 0;
  for (const auto& [e, json] : world.metrics)
    whisper_streams +=
        e == Engine::WhisperSmall && json.find("\"notes_stream\"") != std::string::npos;
  EXPECT_EQ(whisper_streams, 2u);
  EXPECT_EQ(engine_loads(logs), 1u);
  EXPECT_EQ(engine::stt::shared_cache().loaded(), Engine::WhisperSmall);
  EXPECT_FALSE(logs.contains("failed")) << ::testing::PrintToString(logs.lines());
}

// A "whisper-small" model that matches its signed manifest but that whisper.cpp can't load, as
// the program meets it: the setup verifies it and says ready, the first load (dictation's, when
// the engine is announced) fails, the setup fetches it anew and loads it once more, and then
// voice says why it failed, with a Retry, until the user presses it. Nothing loads it by itself
// meanwhile.
TEST(WhisperPath, AModelThatMatchesItsManifestButDoesNotLoadFailsWithAShortReason) {
  const std::string good = read_file(test::generated_whisper_model());
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) % 251);
  const std::pair<std::string, std::string> cases[] = {
      {"random bytes", noise},
      {"half the file", good.substr(0, good.size() / 2)},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    // Nothing may serve the engine from an earlier test's folder.
    (void)engine::stt::shared_cache().release_if_unused();
    ASSERT_EQ(engine::stt::shared_cache().loaded(), std::nullopt);
    Choice choice("ja");
    auto offered = offered_models();
    offered["whisper-small"]["ggml-small-q5_1.bin"] = body;
    VoiceSetup setup;
    setup.start(choice, offered, true);
    ASSERT_TRUE(setup.is_ready());
    const auto model = choice.models() / "whisper-small" / "ggml-small-q5_1.bin";
    const auto& status = setup.status.second;

    util::LogCapture logs;
    dictation::FakeOs os;
    util::FakeClock clock;
    clock.set_auto_advance(true);
    auto [tx, rx] = dictation::make_channel();
    dictation::WorkerSetup ws;
    ws.os = &os;
    ws.clock = &clock;
    ws.receiver = std::move(rx);
    const auto models = choice.models();
    ws.load_engine = [models](Engine e) {
      return engine::stt::engine(e, models, "engine_wait_dictation");
    };
    ws.voice_problem = [&status] { return engine::voice_model::bar_reason(status.borrow()); };
    ws.language = "ja";
    dictation::Worker worker(std::move(ws));
    worker.handle(dictation::Event::SignInLoaded{});
    // The setup's announcements reach the worker, as the program sends them.
    ASSERT_TRUE(eventually([&] { return setup.ready_list().size() == 1; }));
    std::size_t announced = 0;
    auto forward = [&] {
      const auto list = setup.ready_list();
      for (; announced < list.size(); ++announced) {
        std::optional<Engine> e;
        if (list[announced]) e = engine::engine_from_str(*list[announced]).value();
        worker.handle(dictation::Event::EngineChanged{e});
      }
    };
    forward();

    ASSERT_TRUE(eventually(
        [&] { return status.borrow().status == engine::voice_model::VoiceStatus::Failed; }));
    EXPECT_EQ(status.borrow().reason, "The voice model couldn't be loaded");
    EXPECT_TRUE(status.borrow().retryable());
    EXPECT_GT(status.borrow().tried_at_ms, 0);
    // Fetched anew once; the log names the engine and its file, and never an engine loaded.
    EXPECT_EQ(setup.host.requests_to("whisper-small/ggml-small-q5_1.bin"), 2u);
    EXPECT_EQ(logs.count("stt: the whisper-small engine did not load from " + model.string()), 2u);
    EXPECT_TRUE(
        logs.contains("voice: the whisper-small model does not load after it was "
                      "fetched anew: inference error: failed to create the whisper.cpp "
                      "context from " +
                      model.string()));
    EXPECT_FALSE(logs.contains("loaded the"));
    EXPECT_FALSE(logs.contains("engine ready"));

    // A press says why, in the state's words; no press loads the model again.
    ASSERT_TRUE(eventually([&] { return setup.ready_list().size() == 2; }));
    forward();
    for (int i = 0; i < 3; ++i) {
      worker.handle(dictation::Event::Press{});
      worker.handle(dictation::Event::Release{});
    }
    EXPECT_EQ(os.calls().back(), "bar voice-unavailable: The voice model couldn't be loaded")
        << ::testing::PrintToString(os.calls());
    EXPECT_EQ(logs.count("did not load from"), 2u);

    // Retry: the model is loaded once more, fails the same way, and says so.
    setup.wake->notify_one();
    ASSERT_TRUE(eventually([&] { return logs.count("did not load from") == 3; }));
    ASSERT_TRUE(eventually(
        [&] { return status.borrow().reason == "The voice model still couldn't be loaded"; }));
    EXPECT_EQ(setup.host.requests_to("whisper-small/ggml-small-q5_1.bin"), 2u);
    EXPECT_EQ(setup.ready_list().size(), 2u);
    EXPECT_FALSE(engine::stt::shared_cache().loaded());
    setup.end(choice);
  }
}

}  // namespace
}  // namespace quill

// Ends as the program does: once a Whisper model was loaded the process ends with _Exit (the
// normal teardown of a loaded whisper.cpp is not safe), with the tests' result as its status;
// _Exit skips the removal of the private home, so it goes first.
int main(int argc, char** argv) {
  quill::test::use_private_home();
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  quill::test::remove_private_home();
  quill::engine::exit_if_whisper_loaded(code);
  return code;
}
