// Dictation on a private desktop and sound server: the microphone on the fake microphone of the
// private PulseAudio daemon, media muting on its default null sink, the one-time accessibility
// request on the private session bus, and the whole road from a press to the text in the GTK
// test window's entry with the real clipboard, XTest, AT-SPI and history file. The speech is
// made with espeak-ng and played into the fake microphone with paplay; the engine is scripted
// (it answers only when it is given speech), since real models can't be had here.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/bar_events.h"
#include "dictation/corrections_watch.h"
#include "dictation/fake/fake_os.h"
#include "dictation/fake/polish_cloud.h"
#include "dictation/media.h"
#include "dictation/mic.h"
#include "dictation/system_os.h"
#include "dictation/worker.h"
#include "engine/loader.h"
#include "engine/testing/generated_models.h"
#include "engine/testing/sound_engine.h"
#include "platform/linux/desktop.h"
#include "platform/native/devices.h"
#include "platform/native/linux/atspi_client.h"
#include "platform/native/linux/pulse_backend.h"
#include "platform/overlay.h"
#include "shell/headless.h"
#include "support/audio_fixtures.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/test_window.h"
#include "support/xvfb.h"
#include "util/log.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using test::eventually;
namespace pulse = native::pulse;

// A WAV file of the clip (16-bit mono), for paplay.
std::filesystem::path write_wav(const std::filesystem::path& path, const test::SpeechClip& clip) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(clip.samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<std::uint32_t>(clip.rate));
  u32(static_cast<std::uint32_t>(clip.rate) * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(clip.samples.data()), bytes);
  return path;
}

const std::filesystem::path& speech_file() {
  static const std::filesystem::path path = [] {
    auto clip = test::make_speech("hello world", {.rate = 48000, .tail_silence_s = 0.2});
    return write_wav(test::shared_pulse().folder() / "hello.wav", clip);
  }();
  return path;
}

std::optional<bool> sink_muted(const std::string& sink) {
  auto info = pulse::sink(sink, pulse::deadline_in(5s));
  if (!info) return std::nullopt;
  return info->mute;
}

// Whether any recording stream of this process is running (not corked).
bool recording_uncorked() {
  auto outs = pulse::source_outputs(pulse::deadline_in(5s));
  if (!outs) return false;
  for (const auto& o : *outs)
    if (o.pid == getpid() && !o.corked) return true;
  return false;
}

class DictationE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::shared_pulse();
    test::shared_desktop({.accessibility = true, .window_manager = true});
  }
  void SetUp() override {
    mic_choice::reset_for_tests();
    MEDIA_CHANGES().changes.clear();
  }
};

TEST_F(DictationE2E, TheMicHearsSpeechInTheFakeMicrophoneAndIsCorkedBetweenPresses) {
  auto& server = test::shared_pulse();
  FakeOs os;
  auto [tx, rx] = make_channel();
  std::vector<std::uint32_t> rates;
  MicKeeper keeper(os, util::system_clock(), tx, [&](std::uint32_t r) { rates.push_back(r); });
  keeper.press_start();
  ASSERT_TRUE(keeper.open());
  EXPECT_EQ(keeper.mic()->name, "fake_mic");
  EXPECT_EQ(rates, std::vector<std::uint32_t>{48000});
  ASSERT_TRUE(eventually([] { return recording_uncorked(); }));

  auto player = server.play(speech_file(), "micfeed");
  bool heard = false;
  auto until = std::chrono::steady_clock::now() + 15s;
  while (!heard && std::chrono::steady_clock::now() < until) {
    auto e = rx.recv_for(200ms);
    if (!e) continue;
    if (auto* a = std::get_if<event::Audio>(&*e)) {
      keeper.on_audio(a->samples, true);
      heard = peak_level(a->samples) > 0.05f;
    }
  }
  EXPECT_TRUE(heard);
  EXPECT_TRUE(server.wait_player(player));
  keeper.after_press(false);
  EXPECT_TRUE(keeper.open());
  EXPECT_TRUE(eventually([] { return !recording_uncorked(); }));
}

// Whether the server holds a recording stream of this process, paused.
bool recording_corked() {
  auto outs = pulse::source_outputs(pulse::deadline_in(5s));
  if (!outs) return false;
  for (const auto& o : *outs)
    if (o.pid == getpid() && o.corked) return true;
  return false;
}

TEST_F(DictationE2E, TheKeptMicIsMadeReadyAgainOnceTheSoundServerIsBack) {
  auto& server = test::shared_pulse();
  util::FakeClock clock;
  auto [tx, rx] = make_channel();
  FakeOs os;
  WorkerSetup setup;
  setup.os = &os;
  setup.clock = &clock;
  setup.receiver = std::move(rx);
  setup.sender = tx;
  setup.load_engine = [](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
    return engine::BoxedEngine(std::make_unique<engine::testing::SoundEngine>());
  };
  Worker worker(std::move(setup));
  worker.handle(Event::EngineChanged{engine::Engine::Parakeet});
  worker.handle(Event::SignInLoaded{});
  ASSERT_TRUE(worker.mic().open());
  const auto* before = worker.mic().mic()->stream.get();
  util::LogCapture log;
  // The worker sleeps between presses on the test's clock; a wake-up every 100 ms keeps this
  // thread's turns going should nothing else come.
  std::jthread ticker([tx = tx](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(100ms);
      send(tx, Event::Woke{});
    }
  });
  auto turn_until = [&](auto done) {
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      worker.turn();
      clock.advance(100ms);
    }
    return done();
  };

  server.crash();
  ASSERT_TRUE(turn_until([&] { return worker.mic().follow_due().has_value(); }));
  // Tries while the server is away change nothing.
  ASSERT_TRUE(turn_until([&] { return log.contains("dictation: mic error"); }));
  EXPECT_EQ(worker.mic().mic()->stream.get(), before);
  ASSERT_TRUE(server.start_again());
  ASSERT_TRUE(turn_until([&] { return worker.mic().mic()->stream.get() != before; }));
  EXPECT_TRUE(
      log.contains("dictation: mic fake_mic made ready again between presses (stream error)"));
  EXPECT_FALSE(worker.mic().mic()->errored->load());
  EXPECT_FALSE(worker.mic().follow_due().has_value());
  EXPECT_TRUE(eventually([] { return recording_corked(); }));

  // The next press starts on it.
  worker.handle(Event::Press{});
  EXPECT_TRUE(log.contains("dictation: reusing mic fake_mic"));
  EXPECT_FALSE(log.contains("is stale"));
  EXPECT_TRUE(eventually([] { return recording_uncorked(); }));
  worker.handle(Event::Esc{});
}

TEST_F(DictationE2E, TheMicIsReplacedWhenItsSourceGoes) {
  auto& server = test::shared_pulse();
  auto module =
      server.pactl({"load-module", "module-remap-source", "source_name=desk_mic",
                    "master=micfeed.monitor", "source_properties=device.description=desk_mic"});
  ASSERT_TRUE(module) << module.error();
  mic_choice::set_pick("desk_mic");
  FakeOs os;
  auto [tx, rx] = make_channel();
  MicKeeper keeper(os, util::system_clock(), tx, {});
  keeper.press_start();
  ASSERT_TRUE(keeper.open());
  ASSERT_EQ(keeper.mic()->name, "desk_mic");

  std::string id = *module;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  ASSERT_TRUE(server.pactl({"unload-module", id}));
  ASSERT_TRUE(eventually([&] { return keeper.mic()->errored->load(); }));
  keeper.checks();
  ASSERT_TRUE(keeper.open());
  EXPECT_EQ(keeper.mic()->name, "fake_mic");
  EXPECT_TRUE(eventually([] { return recording_uncorked(); }));
}

// Hears speech in any audio, slowly: each transcription takes two seconds of the test's clock,
// as a long piece does on a busy machine, in steps that each leave the sound thread the real
// time of a buffer or two.
class SlowEngine : public engine::SttEngine {
 public:
  explicit SlowEngine(util::FakeClock& clock) : clock_(clock) {}
  engine::Engine id() const override { return engine::Engine::Parakeet; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  engine::TranscribeResult<std::vector<engine::Segment>> transcribe(
      std::span<const float>, const engine::TranscribeOptions&) override {
    for (int step = 0; step < 20; ++step) {
      clock_.advance(100ms);
      std::this_thread::sleep_for(40ms);
    }
    ++calls;
    return std::vector<engine::Segment>{{"hello world", std::nullopt, 0, 0}};
  }
  std::atomic<int> calls{0};

 private:
  util::FakeClock& clock_;
};

TEST_F(DictationE2E, AMicKeepsDeliveringWhileTheWorkerTranscribesALongPiece) {
  auto& server = test::shared_pulse();
  util::FakeClock clock;
  auto [tx, rx] = make_channel();
  FakeOs os;
  SlowEngine* engine = nullptr;
  WorkerSetup setup;
  setup.os = &os;
  setup.clock = &clock;
  setup.receiver = std::move(rx);
  setup.sender = tx;
  setup.load_engine = [&](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
    auto e = std::make_unique<SlowEngine>(clock);
    engine = e.get();
    return engine::BoxedEngine(std::move(e));
  };
  Worker worker(std::move(setup));
  worker.handle(Event::EngineChanged{engine::Engine::Parakeet});
  worker.handle(Event::SignInLoaded{});
  util::LogCapture log;
  worker.handle(Event::Press{});
  ASSERT_TRUE(worker.mic().open());
  // The worker turns on this thread; the microphone's buffers come in real time, and a wake-up
  // every 100 ms stands for them should they stop (the test's clock would wait for ever).
  std::jthread ticker([tx = tx](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(100ms);
      send(tx, Event::Woke{});
    }
  });
  auto turn_until = [&](auto done) {
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < until) worker.turn();
    return done();
  };
  auto player = server.play(speech_file(), "micfeed");
  ASSERT_TRUE(turn_until([&] { return worker.mic().first_sound().has_value(); }));
  // A long press fills its first piece, and the worker is away transcribing it.
  send(tx, Event::Audio{std::vector<std::int16_t>(std::size_t{Worker::PIECE_SECONDS} * 48000, 0)});
  ASSERT_TRUE(turn_until([&] { return engine->calls > 0; }));
  // It comes back to the buffers that arrived meanwhile.
  const auto back = std::chrono::steady_clock::now();
  turn_until([&] { return std::chrono::steady_clock::now() - back > 300ms; });
  EXPECT_TRUE(server.wait_player(player));
  EXPECT_FALSE(log.contains("gone mid-press"));
  EXPECT_FALSE(log.contains("could not open mic"));
  ASSERT_TRUE(worker.mic().open());
  EXPECT_EQ(worker.mic().mic()->name, "fake_mic");
  EXPECT_FALSE(worker.mic().mic()->errored->load());
  worker.handle(Event::Esc{});
}

TEST_F(DictationE2E, TheDefaultSinkIsMutedKeptMutedAndRestored) {
  auto& server = test::shared_pulse();
  ASSERT_TRUE(server.pactl({"set-sink-mute", "speakers", "0"}));
  DcOutputOs os;
  util::FakeClock clock;
  auto live = clock.now();
  auto turn = [&](std::chrono::milliseconds step, MediaKeeper& media) {
    clock.advance(step);
    media.upkeep(os, true, live, clock.now(), [] { return false; });
  };
  MediaKeeper media;
  media.go_live();
  turn(150ms, media);
  EXPECT_EQ(sink_muted("speakers"), true);
  // The user unmutes it during the press.
  ASSERT_TRUE(server.pactl({"set-sink-mute", "speakers", "0"}));
  turn(50ms, media);
  EXPECT_EQ(sink_muted("speakers"), true);
  media.undo(os);
  EXPECT_EQ(sink_muted("speakers"), false);

  // A press the program quits in: the exit handler unmutes it.
  MediaKeeper quit;
  quit.go_live();
  live = clock.now();
  turn(150ms, quit);
  EXPECT_EQ(sink_muted("speakers"), true);
  undo_all_media();
  EXPECT_EQ(sink_muted("speakers"), false);
}

TEST_F(DictationE2E, AccessibilityIsAskedForOnceOnTheSessionBus) {
  test::TempDir dir;
  ASSERT_TRUE(native::atspi::set_accessibility_enabled(false));
  auto desktop = std::make_shared<Desktop>(nullptr, [] { return nullptr; });
  auto [tx, rx] = make_channel();
  SystemOs os(nullptr, desktop, tx, dir.path(), nullptr, 1000ms);
  EXPECT_FALSE(os.accessibility_granted());
  EXPECT_EQ(native::atspi::accessibility_enabled(), true);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "accessibility-prompted"));
  // Not asked again.
  ASSERT_TRUE(native::atspi::set_accessibility_enabled(false));
  EXPECT_FALSE(os.accessibility_granted());
  EXPECT_EQ(native::atspi::accessibility_enabled(), false);
  native::atspi::set_accessibility_enabled(true);
}

using EngineLoader = std::function<engine::TranscribeResult<engine::BoxedEngine>(engine::Engine)>;

// The whole road: the worker on its thread with the real desktop, microphone and history.
class Road {
 public:
  struct Options {
    // With an app (signed in on the fake cloud) the Cloud switch is on and polish goes there.
    shell::App* app = nullptr;
    // The scripted engine when none is given.
    EngineLoader engine;
    // Without the microphone the test hands the worker its audio itself.
    bool mic = true;
  };
  explicit Road(shell::App* app = nullptr) : Road(Options{app, {}, true}) {}
  explicit Road(Options options) {
    shell::App* app = options.app;
    auto opened = history::History::open(dir.path() / "history.db");
    EXPECT_TRUE(opened);
    store = store::make_shared_store(std::move(*opened));
    auto writer = std::make_shared<HistoryWriter>(store, dir.path() / "noticed", [] {});
    auto [tx, rx] = make_channel();
    sender = tx;
    // The product's restore delay: a shorter one can put the old clipboard back before a busy
    // test window has read the paste.
    os = std::make_unique<SystemOs>(app, desktop(), tx, dir.path(), writer, 1000ms);
    WorkerSetup setup;
    setup.os = os.get();
    setup.receiver = std::move(rx);
    if (options.mic) setup.sender = tx;
    setup.cloud = std::make_shared<std::atomic<bool>>(app != nullptr);
    setup.load_engine = options.engine
                            ? std::move(options.engine)
                            : [](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
      return engine::BoxedEngine(std::make_unique<engine::testing::SoundEngine>());
    };
    worker = std::make_unique<Worker>(std::move(setup));
    send(sender, Event::EngineChanged{engine::Engine::Parakeet});
    send(sender, Event::SignInLoaded{});
    // The worker keeps a sender for its microphone, so the channel never closes: the test
    // turns the loop itself until it is told to stop.
    thread = std::thread([this] {
      while (!stopping.load()) worker->turn();
    });
  }
  ~Road() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    stopping.store(true);
    send(sender, Event::Woke{});
    thread.join();
  }
  static std::shared_ptr<Desktop> desktop() {
    static auto d = Desktop::linux_desktop();
    return d;
  }
  std::int64_t rows() {
    return *store->with([](history::History& h) {
      return h.connection().query_value<std::int64_t>("SELECT COUNT(*) FROM dictations");
    });
  }
  // Hold the key while the speech plays into the microphone, then let go.
  void dictate() {
    send(sender, Event::Press{});
    EXPECT_TRUE(eventually([] { return recording_uncorked(); }));
    auto player = test::shared_pulse().play(speech_file(), "micfeed");
    EXPECT_TRUE(test::shared_pulse().wait_player(player));
    send(sender, Event::Release{});
  }

  test::TempDir dir;
  history::HistoryHandle store;
  EventSender sender;
  std::unique_ptr<SystemOs> os;
  std::unique_ptr<Worker> worker;
  std::thread thread;
  std::atomic<bool> stopping{false};
};

std::unique_ptr<test::TestWindow> open_window() {
  auto w = test::TestWindow::start();
  EXPECT_TRUE(w.has_value()) << w.error();
  if (!w) return nullptr;
  auto desktop = Road::desktop();
  EXPECT_TRUE(eventually([&] {
    if (desktop->frontmost_pid() != (*w)->pid()) (*w)->present();
    return desktop->frontmost_pid() == (*w)->pid();
  }));
  return std::move(*w);
}

std::string clipboard_text(test::TestWindow& w) {
  auto c = w.clipboard();
  if (!c) return "(" + c.error() + ")";
  return c->value("kind", "") == "text" ? c->value("text", "") : "(" + c->dump() + ")";
}

TEST_F(DictationE2E, FromAPressToTheTextInTheFocusedEntry) {
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "Note:"));
  ASSERT_TRUE(w->copy_text("the user's own text"));
  util::LogCapture log;
  Road road;
  road.dictate();
  EXPECT_TRUE(eventually([&] { return w->get("entry")->text == "Note: Hello world"; }, 20s))
      << w->get("entry")->text;
  EXPECT_TRUE(eventually([&] { return road.rows() == 1; }));
  // The old clipboard comes back, unless reading it took longer than the paste waits (a busy
  // machine): then the text is pasted without a restore, as the log says, and the clipboard
  // keeps the dictation.
  if (log.contains("pasted without restoring the old clipboard"))
    EXPECT_TRUE(eventually([&] { return clipboard_text(*w) == " Hello world"; }))
        << clipboard_text(*w);
  else
    EXPECT_TRUE(eventually([&] { return clipboard_text(*w) == "the user's own text"; }))
        << clipboard_text(*w);
}

// Frame codes the generated Parakeet model reads as words (gen_parakeet_models.py), as a press
// hears them: at 24 kHz, the rate a press starts at when the test hands it its audio.
std::vector<std::int16_t> coded_speech(const std::vector<int>& codes) {
  const auto clip = engine::testing::coded_clip(codes);
  std::vector<std::int16_t> at24(clip.size() * 3 / 2);
  for (std::size_t i = 0; i < at24.size(); ++i)
    at24[i] = static_cast<std::int16_t>(std::lround(clip[2 * i / 3] * 32768.0f));
  return at24;
}

// The real engine on the generated model, from its own models folder.
EngineLoader generated_parakeet(const test::TempDir& models) {
  const auto folder = models.path() / "parakeet";
  std::filesystem::create_directories(folder / "parakeet-tdt-0.6b-v3-int8");
  for (const auto& e :
       std::filesystem::directory_iterator(engine::testing::parakeet_models() / "parakeet"))
    std::filesystem::copy(e.path(), folder / "parakeet-tdt-0.6b-v3-int8" / e.path().filename());
  return [folder](engine::Engine e) { return engine::load_engine(e, folder); };
}

TEST_F(DictationE2E, EveryWordTheRealEngineHearsInTwoPiecesReachesTheEntry) {
  test::TempDir models;
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "Note:"));
  Road road(Road::Options{nullptr, generated_parakeet(models), false});
  send(road.sender, Event::Language{"en"});
  send(road.sender, Event::Press{});
  ASSERT_TRUE(eventually([] { return DICTATING.load(); }));
  // 15 s make the first piece, cut where it is silent, and the second piece starts on the
  // frames of its own words.
  auto audio = coded_speech({1, 2, 3, 4});
  audio.resize(std::size_t{Worker::PIECE_SECONDS} * 24000, 0);
  auto rest = coded_speech({5, 6, 7, 0, 8, 9});
  audio.insert(audio.end(), rest.begin(), rest.end());
  send(road.sender, Event::Audio{std::move(audio)});
  // A hold, not a tap: the key comes up after the hold threshold. This worker times the press on
  // the system clock, as the product's does, so the hold itself is what this sleep is.
  std::this_thread::sleep_for(Worker::HOLD_THRESHOLD + 50ms);
  send(road.sender, Event::Release{});
  EXPECT_TRUE(
      eventually([&] { return w->get("entry")->text == "Note: Hello, world. Yes 3.5 a b"; }, 20s))
      << w->get("entry")->text;
}

TEST_F(DictationE2E, ASpokenPasswordIsPastedButNotKept) {
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("password"));
  Road road;
  road.dictate();
  EXPECT_TRUE(eventually([&] { return w->get("password")->text == "Hello world"; }, 20s))
      << w->get("password")->text;
  // The paste and the history's save are one turn of the worker: stopping joins its thread
  // after that turn, so a row it had wanted to keep would be there now.
  road.stop();
  EXPECT_EQ(road.rows(), 0);
  EXPECT_FALSE(road.worker->last().has_value());
}

TEST_F(DictationE2E, TheNamesReaderFindsTheNamesOfTheFocusedWindow) {
  auto previous = platform::call_window::set_desktop(platform::desktop_linux::make_desktop());
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->set("text", "Hi Anna, meet Tom Baker and Tom."));
  ASSERT_TRUE(w->focus("entry"));
  auto [tx, rx] = make_channel();
  test::TempDir dir;
  SystemOs os(nullptr, Road::desktop(), tx, dir.path(), nullptr, 300ms);
  // The window's title and its button "Press" are not names.
  const std::vector<std::string> names{"Tom", "Anna", "Tom Baker", "Baker"};
  EXPECT_TRUE(eventually([&] { return os.focused_names() == names; }));
  platform::call_window::set_desktop(previous);
}

// A headless shell standing in for the voice bar's window: what the core sends it, and its page
// answering.
std::unique_ptr<shell::HeadlessApp> bar_host() {
  shell::HeadlessBuilder builder;
  shell::Context ctx;
  shell::WindowConfig bar;
  bar.label = "voicebar";
  ctx.windows.push_back(bar);
  ctx.access = [](std::string_view, std::string_view, std::string_view, bool) { return true; };
  auto app = std::move(*builder.build_headless(std::move(ctx)));
  EXPECT_TRUE(app->start(nullptr).has_value());
  EXPECT_TRUE(app->listen_as("voicebar", "voice-bar-remember").has_value());
  return app;
}

TEST_F(DictationE2E, AnEditedWordIsOfferedOnTheBarAndTheAnswerKeepsIt) {
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "Note:"));
  Road road;
  auto host = bar_host();
  auto dictionary = std::make_shared<store::Dictionary>(road.dir.path() / "dictionary",
                                                        std::vector<std::string>{});
  // The watcher sleeps on a clock of the test's, which moves only once it has read the field.
  util::FakeClock clock;
  std::atomic<int> reads{0};
  auto setup = corrections::system_setup(*host, dictionary, road.sender, Road::desktop());
  auto read_text = setup.field.focused_text;
  setup.field.focused_text = [&, read_text] {
    auto t = read_text();
    ++reads;
    return t;
  };
  setup.clock = &clock;
  setup.learn_setting = [] { return std::optional<util::Json>(); };
  setup.emit_offer = [&host](const util::Json& payload) {
    host->emit_to("voicebar", "voice-bar-remember", payload);
  };
  auto corrections = corrections::Corrections::create(std::move(setup));
  road.os->use_corrections(corrections);
  listen_bar_events(*host, voice_bar(), road.sender, {corrections::remember_listener(corrections)});

  road.dictate();
  ASSERT_TRUE(eventually([&] { return w->get("entry")->text == "Note: Hello world"; }, 20s))
      << w->get("entry")->text;
  auto offers = [&] {
    std::vector<util::Json> out;
    host->pump();
    for (const auto& e : host->received("voicebar"))
      if (e.event == "voice-bar-remember") out.push_back(e.payload);
    return out;
  };
  // The first read finds the paste before the caret; then the user corrects one word.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(corrections::FIRST_WAIT);
  ASSERT_TRUE(eventually([&] { return reads == 1; }));
  ASSERT_TRUE(w->set("entry", "Note: Hello Wurlitzer"));
  for (int read = 2; read <= 4; ++read) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(corrections::READ_EVERY);
    ASSERT_TRUE(eventually([&] { return reads == read; }));
  }
  ASSERT_TRUE(eventually([&] { return !offers().empty(); }));
  EXPECT_EQ(offers(), std::vector<util::Json>{util::Json::array({"world", "Wurlitzer"})});

  ASSERT_TRUE(host->emit_as("voicebar", "voice-bar-remember-answer", true).has_value());
  host->pump();
  EXPECT_EQ(store::Dictionary::read(road.dir.path() / "dictionary"),
            std::vector<std::string>{"world -> Wurlitzer"});
  EXPECT_FALSE(corrections->pending());
}

// The panel's window exists and its page is ready, so cards arrive without a main loop.
void panel_ready(shell::HeadlessApp& app) {
  shell::WindowConfig panel;
  panel.label = "polishchanges";
  panel.visible = false;
  ASSERT_TRUE(app.create_window(panel).has_value());
  platform::overlay::on_ready(app, util::Json("polishchanges"));
  ASSERT_TRUE(app.listen_as("polishchanges", "polish-changes").has_value());
}

std::optional<util::Json> last_card(shell::HeadlessApp& app) {
  app.pump();
  std::optional<util::Json> card;
  for (const auto& e : app.received("polishchanges"))
    if (e.event == "polish-changes") card = e.payload;
  return card;
}

TEST_F(DictationE2E, ADictationPolishedOnTheCloudIsPastedAndItsCardSent) {
  PolishCloud cloud([](std::string_view text) {
    return text == "Hello world" ? std::string("Hello, world!") : std::string(text);
  });
  panel_ready(*cloud.app);
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "Note:"));
  Road road(cloud.app.get());
  send(road.sender, Event::PolishSettings{true, true, true});
  road.dictate();
  EXPECT_TRUE(eventually([&] { return w->get("entry")->text == "Note: Hello, world!"; }, 20s))
      << w->get("entry")->text;
  EXPECT_TRUE(eventually([&] { return last_card(*cloud.app).has_value(); }));
  EXPECT_EQ(last_card(*cloud.app)->dump(),
            R"({"heard":"Hello world","polished":"Hello, world!","id":1})");
  // The warm-up at the press, then the dictation's one request.
  auto sent = cloud.fake.requests_to("/v1/notes/polish");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"warm":true})");
  EXPECT_EQ(util::Json::parse(sent[1].body)["text"], "Hello world");
}

TEST_F(DictationE2E, ASelectionIsPolishedInPlaceAndASecondPressPutsItBack) {
  PolishCloud cloud([](std::string_view text) {
    return text == "teh quick fox" ? std::string("The quick fox.") : std::string(text);
  });
  panel_ready(*cloud.app);
  auto w = open_window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->focus("entry"));
  ASSERT_TRUE(w->set("entry", "teh quick fox"));
  ASSERT_TRUE(w->select("entry", 0, 13));
  Road road(cloud.app.get());
  send(road.sender, Event::PolishSelection{});
  EXPECT_TRUE(eventually([&] { return w->get("entry")->text == "The quick fox."; }, 20s))
      << w->get("entry")->text;
  auto body = util::Json::parse(cloud.fake.requests_to("/v1/notes/polish").at(0).body);
  EXPECT_EQ(body["mode"], "selection");
  EXPECT_EQ(body["audio_ms"], 1200);
  EXPECT_TRUE(eventually([&] { return last_card(*cloud.app).has_value(); }));
  EXPECT_EQ(last_card(*cloud.app)->dump(),
            R"({"heard":"teh quick fox","polished":"The quick fox.","id":null})");
  send(road.sender, Event::PolishSelection{});
  EXPECT_TRUE(eventually([&] { return w->get("entry")->text == "teh quick fox"; }, 20s))
      << w->get("entry")->text;
  EXPECT_EQ(cloud.fake.requests_to("/v1/notes/polish").size(), 1u);
}

}  // namespace
}  // namespace quill::dictation
