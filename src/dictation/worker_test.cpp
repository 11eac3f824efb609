/*
 * Drives a dictation Worker with events and checks its phase, the log of calls it makes to a fake
 * OS, the rows it saves and what it logs. Each Rig wires one Worker to a fake clock, an engine
 * that reads its answers from a script, and a voice detector switched by a flag. Tests mostly pass
 * events straight to handle(), so the effects can be read as soon as it returns; send() queues
 * them instead, for cases where the worker must pick them up itself. Feeding sound and moving the
 * clock are separate steps, so a test chooses how long a press lasts and how much audio it holds
 * independently. The engine's counters are static and outlive a Rig, which is why several tests
 * zero last_samples before the finish they measure.
 */
#include "dictation/worker.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dictation/fake/fake_os.h"
#include "dictation/word_reporter.h"
#include "util/log.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
using engine::Engine;

// Samples per second, so a millisecond is 16 samples and 100 ms are 1600. It is also the rate at
// which the engine gets its audio: the 48 kHz test further down expects one second to arrive as
// 16000 samples.
constexpr std::uint32_t RATE = 16000;

// Answers each transcription with the next text of its script (the last one repeats); a text
// of "!fail" fails the call and "!throw" throws.
class ScriptedEngine : public engine::SttEngine {
 public:
  // The script is shared with the Rig rather than copied, so a test can replace the texts after
  // the worker has already loaded its engine, and a reloaded engine goes on where the last one
  // stopped.
  explicit ScriptedEngine(std::shared_ptr<std::deque<std::string>> script)
      : script_(std::move(script)) {}
  Engine id() const override { return Engine::WhisperTurbo; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  engine::TranscribeResult<std::vector<engine::Segment>> transcribe(
      std::span<const float> samples, const engine::TranscribeOptions&) override {
    ++calls;
    last_samples = samples.size();
    std::string text = script_->empty() ? std::string() : script_->front();
    // The entry is used up before the failure checks below, so a call that fails or throws still
    // moves the script on and a retry gets the next text. With {"!fail", "!fail", "rest"} the
    // first two calls fail and every later one hears "rest".
    if (script_->size() > 1) script_->pop_front();
    if (text == "!fail") return std::unexpected(engine::TranscribeError::inference("scripted"));
    if (text == "!throw") throw std::runtime_error("scripted");
    // The spaces around the text are there for the worker to strip: "hello world" is heard as "
    // hello world " and the tests expect it pasted as "Hello world".
    return std::vector<engine::Segment>{{" " + text + " ", std::nullopt, 0, 0}};
  }
  static inline int calls = 0;
  // Size of the latest call alone, not a sum over pieces. Static because the worker owns the
  // engine and may drop it, which leaves a test no object to ask.
  static inline std::size_t last_samples = 0;

 private:
  std::shared_ptr<std::deque<std::string>> script_;
};

// Hears speech only while `speech` is set.
class ScriptedVad : public engine::Vad {
 public:
  explicit ScriptedVad(std::shared_ptr<bool> speech) : speech_(std::move(speech)) {}
  std::size_t frame_size() const override { return 480; }
  // Reads the flag at the moment of the call, so a test can switch speech on and off between two
  // buffers of the same press.
  engine::TranscribeResult<bool> is_speech(std::span<const float>) override { return *speech_; }
  void reset() override {}

 private:
  std::shared_ptr<bool> speech_;
};

// Flips the sign on each sample so that the whole buffer has one loudness and isn't taken for
// silence. Multiplying before dividing keeps lengths under a second: 16000 * 100 / 1000 = 1600
// samples, where dividing first would give 0.
std::vector<std::int16_t> tone(std::chrono::milliseconds length, std::int16_t level = 3000) {
  std::vector<std::int16_t> samples(RATE * length.count() / 1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2) ? level : -level;
  return samples;
}

// Matches a whole log entry exactly, wherever it stands in the log. A text pasted with a leading
// space is therefore a different entry, with two spaces after "paste_text", and order has to be
// checked separately, for example with calls().back().
bool has(const std::vector<std::string>& calls, std::string_view call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The worker keeps raw pointers to os and clock and callbacks that capture this, so a Rig must
// stay where it was built. Members are destroyed in reverse order, so worker, declared last, goes
// before the things it points to.
struct Rig {
  FakeOs os;
  util::FakeClock clock;
  // The constructor moves the receiving half into the worker; afterwards only the sending half is
  // of use here, through send().
  std::pair<EventSender, EventReceiver> channel = make_channel();
  std::shared_ptr<std::deque<std::string>> texts =
      std::make_shared<std::deque<std::string>>(std::deque<std::string>{"hello world"});
  std::shared_ptr<bool> speech = std::make_shared<bool>(false);
  bool with_vad = false;
  bool signed_in = true;
  std::shared_ptr<std::atomic<bool>> cloud = std::make_shared<std::atomic<bool>>(true);
  // Times the worker asked for its engine to be released.
  int releases = 0;
  std::string voice_problem;  // the voice state's reason while failed or unavailable
  std::string voice_blocked;  // the same while voice can't come in this run
  // Counts only: nothing listens at its address and nothing is flushed.
  std::shared_ptr<WordReporter> words =
      WordReporter::create(*cloud::Api::with({"http://127.0.0.1:9", "", true}), {});
  std::unique_ptr<Worker> worker;

  explicit Rig(bool vad = false) : with_vad(vad) {
    // Lets the worker's own waits run on fake time: the idle test gets through the whole of
    // IDLE_TIMEOUT in one turn() without advancing the clock itself.
    clock.set_auto_advance(true);
    os.script.app_name = "Editor";
    os.script.app_id = "org.example.editor";
    WorkerSetup setup;
    setup.os = &os;
    setup.clock = &clock;
    setup.receiver = std::move(channel.second);
    // Each load builds a new engine over the same script, whichever engine is asked for.
    setup.load_engine = [this](Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
      return engine::BoxedEngine(std::make_unique<ScriptedEngine>(texts));
    };
    setup.load_vad = [this]() -> std::unique_ptr<engine::Vad> {
      // Null means there is no detector, and hands-free then has no silence limit, only the
      // overall maximum. The choice is fixed per Rig by the constructor's argument.
      if (!with_vad) return nullptr;
      return std::make_unique<ScriptedVad>(speech);
    };
    setup.release_engine = [this] { ++releases; };
    // This gate and the two callbacks after it read the Rig's fields when called, so a test can
    // change them after construction and the next press sees the new value.
    setup.sign_in_gate = [this] { return signed_in; };
    setup.voice_problem = [this] { return voice_problem; };
    setup.voice_blocked = [this] { return voice_blocked; };
    setup.cloud = cloud;
    setup.words = words;
    worker = std::make_unique<Worker>(std::move(setup));
    worker->set_rate(RATE);
    // Brings the worker to the state the tests start from: an engine is loaded before any press,
    // and the sign-in state is known. A test that needs a worker without an engine sends
    // EngineChanged with nullopt afterwards.
    worker->handle(Event::EngineChanged{Engine::WhisperTurbo});
    worker->handle(Event::SignInLoaded{});
    // Forgets what the setup itself logged. Checks such as calls().empty() would otherwise see
    // calls the test didn't cause.
    os.clear_calls();
  }

  // Only queues the event: it takes effect when the worker reads its channel, as it does while
  // release() drains the tail. The qualified name is needed because this member hides the free
  // function.
  void send(Event e) { dictation::send(channel.first, std::move(e)); }
  // Moves the clock and then runs the worker's timed checks. Advancing the clock alone runs none
  // of them, which some tests use to let a time limit pass unnoticed until the next event.
  void at(std::chrono::milliseconds step) {
    clock.advance(step);
    worker->checks();
  }
  void press() { worker->handle(Event::Press{}); }
  void release() { worker->handle(Event::Release{}); }
  // Delivers the samples at once and leaves the clock where it is. A test that wants a 300 ms hold
  // with 300 ms of sound must also advance the clock by 300 ms.
  void speak(std::chrono::milliseconds length) { worker->handle(Event::Audio{tone(length)}); }
  std::vector<std::string> calls() const { return os.calls(); }
};

// ---------------------------------------------------------------------------------------------
// Press state machine

TEST(Press, HoldAndTapBoundaries) {
  struct Case {
    std::chrono::milliseconds held;
    bool pasted;
    PhaseKind after_release;
    // The press's end as the program's log shows it (through the dictation logger).
    std::string_view ended;
  };
  // One millisecond decides: a key held 249 ms is a tap whose words wait, one held 250 ms is a
  // hold whose words are pasted at the release. Both runs carry the same 100 ms of audio, so the
  // clock makes the difference and not the amount of sound.
  const Case cases[] = {
      {249ms, false, PhaseKind::Tap, "larkwell_desktop::dictation dictation: press ended (tap, "},
      {250ms, true, PhaseKind::Idle, "larkwell_desktop::dictation dictation: press ended (hold, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held.count());
    util::LogCapture logs;
    Rig rig;
    rig.press();
    rig.speak(100ms);
    rig.clock.advance(c.held);
    rig.release();
    EXPECT_EQ(rig.worker->phase().kind, c.after_release);
    EXPECT_EQ(has(rig.calls(), "paste_text Hello world"), c.pasted);
    if (!c.pasted) {
      // The tap ends once more than 400 ms passed without a second press.
      rig.at(400ms);
      EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Tap);
      rig.at(1ms);
      EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
      EXPECT_EQ(rig.calls().back(), "claim_esc false");
      EXPECT_FALSE(has(rig.calls(), "paste_text Hello world"));
    }
    // Exactly one line per press, also for the tap, which ends when its window runs out and not at
    // the release.
    EXPECT_EQ(logs.count(c.ended), 1u) << ::testing::PrintToString(logs.lines());
  }
}

TEST(Press, DoubleTapGoesHandsFreeKeepingTheFirstAudio) {
  Rig rig;
  rig.press();
  rig.speak(100ms);
  rig.clock.advance(100ms);
  rig.release();
  // Inside the 400 ms window, so the next press joins the tap instead of starting a new hold.
  rig.clock.advance(300ms);
  rig.press();
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
  EXPECT_EQ(rig.calls().back(), "bar hands-free");
  rig.release();  // only clears key down
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
  rig.speak(200ms);
  // The tap's 100 ms and the 200 ms spoken hands-free are one recording: 1600 + 3200 = 4800
  // samples. Losing the tap's part would leave 3200.
  EXPECT_EQ(rig.worker->press_samples(), RATE * 300 / 1000);
  ScriptedEngine::last_samples = 0;
  rig.press();
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  EXPECT_EQ(ScriptedEngine::last_samples, RATE * 300 / 1000);
  EXPECT_TRUE(has(rig.calls(), "paste_text Hello world"));
}

// A shortcut the desktop reports only as pressed: the first press starts hands-free at once,
// however long the user waits, and the next one finishes, as a double tap and a press would.
TEST(Press, APressWithoutAReleaseStartsAndTheNextEnds) {
  Rig rig;
  rig.worker->handle(Event::Toggle{});
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
  EXPECT_TRUE(has(rig.calls(), "bar hands-free"));
  rig.speak(200ms);
  rig.at(5s);  // no tap window runs out: nothing was released
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
  rig.speak(100ms);
  ScriptedEngine::last_samples = 0;
  // The same event starts and finishes, so the worker must go by its phase. The engine then gets
  // both stretches of speech, 200 ms + 100 ms = 4800 samples.
  rig.worker->handle(Event::Toggle{});
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  EXPECT_EQ(ScriptedEngine::last_samples, RATE * 300 / 1000);
  EXPECT_TRUE(has(rig.calls(), "paste_text Hello world"));
  // And again: the key is never left down.
  rig.worker->handle(Event::Toggle{});
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
}

// A desktop that tells a hold by its key repeat alone tells a tap only once the repeat didn't
// come, long after the key went up: the worker takes it as the tap it was, so a second press
// makes it hands-free; a lone one may have been a hold shorter than the repeat delay, and what
// was said in it is pasted.
TEST(Press, ATapToldLateIsATap) {
  for (bool second : {true, false}) {
    SCOPED_TRACE(second ? "a double tap" : "a single tap");
    Rig rig;
    rig.press();
    rig.speak(100ms);
    rig.clock.advance(800ms);
    // By the clock, 800 ms is far over the 250 ms that make a hold; the How::tap in the event
    // outranks the measured time.
    rig.worker->handle(Event::Release{Event::Release::How::tap});
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Tap);
    EXPECT_FALSE(has(rig.calls(), "paste_text Hello world"));
    if (!second) {
      // One millisecond past the window. A tap reported in time loses its words here, as
      // HoldAndTapBoundaries shows, while one reported late has them pasted.
      rig.at(401ms);
      EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
      EXPECT_TRUE(has(rig.calls(), "paste_text Hello world"));
      continue;
    }
    rig.press();
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
    rig.worker->handle(Event::Release{Event::Release::How::tap});
    rig.speak(200ms);
    // Longer than the tap window, to show that the second late release neither ended hands-free
    // nor opened a new window.
    rig.at(5s);
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
    ScriptedEngine::last_samples = 0;
    rig.press();
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
    EXPECT_EQ(ScriptedEngine::last_samples, RATE * 300 / 1000);
    EXPECT_TRUE(has(rig.calls(), "paste_text Hello world"));
  }
}

// A hold whose key went where Quill can't hear it (its release won't come) keeps listening, and
// ends as the user ends it: the next press, or the voice bar. Its text goes where the user is
// then: the focus is not taken back to where the key went down (here it wouldn't go).
TEST(Press, AHoldOutOfHearingEndsAsTheUserEndsIt) {
  for (bool by_bar : {false, true}) {
    SCOPED_TRACE(by_bar ? "the voice bar" : "the next press");
    Rig rig;
    // With the usual release, a refused refocus leaves the text unpasted (see
    // FocusThatWouldNotReturnKeepsTheTextUnpasted). Here the paste must go through all the same,
    // which shows it doesn't depend on going back.
    rig.os.script.refocus = false;
    rig.press();
    rig.speak(300ms);
    rig.clock.advance(300ms);
    rig.worker->handle(Event::Release{Event::Release::How::unheard});
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Hold);
    rig.speak(300ms);
    rig.at(10s);
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Hold);
    ScriptedEngine::last_samples = 0;
    if (by_bar)
      rig.worker->handle(Event::BarClick{});
    else
      rig.press();
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
    // The 300 ms before the unheard release and the 300 ms after it both count: 4800 + 4800 = 9600
    // samples.
    EXPECT_EQ(ScriptedEngine::last_samples, RATE * 600 / 1000);
    EXPECT_TRUE(has(rig.calls(), "paste_text Hello world")) << ::testing::PrintToString(rig.calls());
    // The key's own release, if it comes after all, starts nothing.
    rig.release();
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  }
}

TEST(Press, ASecondPressAfterTheWindowStartsANewHold) {
  Rig rig;
  rig.press();
  rig.speak(100ms);
  rig.clock.advance(100ms);
  rig.release();
  // The window has run out, but no checks() ran, so the tap is still open when the key goes down
  // again. The press itself has to close it first, hence "bar hidden" as the first call.
  rig.clock.advance(401ms);
  rig.os.clear_calls();
  rig.press();
  auto calls = rig.calls();
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Hold);
  EXPECT_EQ(rig.worker->press_samples(), 0u);  // the tap's audio is gone
  // ASSERT and not EXPECT: it leaves the test on failure, before calls[0] reads from an empty
  // list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "bar hidden");
}

TEST(Press, KeyRepeatIsIgnored) {
  Rig rig;
  rig.press();
  rig.clock.advance(100ms);
  // Key repeat arrives as further presses with no release between them. Within 400 ms of the first
  // they could pass for a double tap, but the key is known to be down, so the hold simply goes on.
  rig.press();
  rig.press();
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Hold);
  rig.speak(100ms);
  rig.clock.advance(300ms);
  rig.release();
  EXPECT_TRUE(has(rig.calls(), "paste_text Hello world"));
}

TEST(Press, HandsFreeSilenceLimitWithADetector) {
  Rig rig(true);
  rig.worker->handle(Event::BarClick{});
  ASSERT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
  rig.speak(100ms);
  // The detector hears no speech in the buffer, so silence runs from the start: nothing at 44 s,
  // and the warning at exactly 45 s.
  rig.at(44s);
  EXPECT_FALSE(rig.worker->phase().ending);
  rig.at(1s);
  EXPECT_TRUE(rig.worker->phase().ending);
  EXPECT_EQ(rig.calls().back(), "bar ending");
  // Speech at 50 s returns the bar to hands-free and restarts the minute.
  rig.clock.advance(5s);
  *rig.speech = true;
  rig.speak(1000ms);
  *rig.speech = false;
  // Runs the checks without moving time, so the bar must recover at the very moment of the speech.
  rig.at(0ms);
  EXPECT_EQ(rig.calls().back(), "bar hands-free");
  // The limit has to be exceeded: exactly 60 s after the speech hands-free still runs, and one
  // millisecond more ends it.
  rig.at(60s);
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
  rig.at(1ms);
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
}

TEST(Press, HandsFreeWithoutADetectorRunsToTheMaximum) {
  Rig rig;
  rig.worker->handle(Event::BarClick{});
  rig.speak(100ms);
  // Far past the 60 s silence limit, which doesn't apply without a detector. The warning comes at
  // 1785 s, 15 s before the maximum, and the press ends on reaching 1800 s (1785 + 14 + 1), not
  // one step after it. It ends as a normal finish, so the text is pasted.
  rig.at(1784s);
  EXPECT_FALSE(rig.worker->phase().ending);
  rig.at(1s);
  EXPECT_TRUE(rig.worker->phase().ending);
  rig.at(14s);
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
  rig.at(1s);
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  EXPECT_TRUE(has(rig.calls(), "paste_text Hello world"));
}

TEST(Press, RefusalsDoNotStartAPress) {
  {
    Rig rig;
    rig.signed_in = false;
    rig.press();
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
    auto calls = rig.calls();
    EXPECT_TRUE(has(calls, "bar sign-in"));
    EXPECT_TRUE(has(calls, "show_main"));
    EXPECT_TRUE(has(calls, "emit dictation-needs-sign-in"));
    // The refusal must come before Esc is claimed and the dictation is announced; otherwise both
    // would have to be undone for a press that didn't start.
    EXPECT_FALSE(has(calls, "claim_esc true"));
    EXPECT_FALSE(has(calls, "emit dictation-state true"));
  }
  {
    Rig rig;
    rig.worker->handle(Event::EngineChanged{std::nullopt});
    rig.press();
    EXPECT_FALSE(rig.worker->has_engine());
    EXPECT_EQ(rig.calls().back(), "bar getting-ready");
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  }
  {
    // Voice that failed (or can't be set up) says why instead of "Getting ready".
    Rig rig;
    rig.voice_problem = "Can't reach the downloads host";
    rig.worker->handle(Event::EngineChanged{std::nullopt});
    rig.press();
    auto calls = rig.calls();
    EXPECT_EQ(calls.back(), "bar voice-unavailable: Can't reach the downloads host");
    EXPECT_FALSE(has(calls, "bar getting-ready"));
    EXPECT_FALSE(has(calls, "claim_esc true"));
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  }
  {
    // Signed out while voice can't come in this run: why, and no sign-in that couldn't help.
    Rig rig;
    // Sign-in would refuse this press as well, so the absence of its calls below shows that
    // blocked voice is answered first.
    rig.signed_in = false;
    rig.voice_problem = rig.voice_blocked = "This build has no signing key for voice models";
    rig.worker->handle(Event::EngineChanged{std::nullopt});
    rig.press();
    auto calls = rig.calls();
    EXPECT_EQ(calls.back(),
              "bar voice-unavailable: This build has no signing key for voice models");
    EXPECT_FALSE(has(calls, "bar sign-in"));
    EXPECT_FALSE(has(calls, "emit dictation-needs-sign-in"));
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  }
  {
    Rig rig;
    rig.os.script.accessibility = false;
    rig.press();
    auto calls = rig.calls();
    EXPECT_TRUE(has(calls, "emit dictation-needs-accessibility"));
    EXPECT_TRUE(has(calls, "show_main"));
    EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  }
  {
    Rig rig;
    // While this flag is set a press is dropped without a trace: no bar message, window or event,
    // unlike the other refusals. The Rig's worker doesn't have the flag, so a second one is built
    // on the same fakes; being declared after the Rig, it is destroyed before them.
    auto quick_note = std::make_shared<std::atomic<bool>>(true);
    WorkerSetup setup;
    setup.os = &rig.os;
    setup.clock = &rig.clock;
    setup.quick_note = quick_note;
    setup.load_engine = [&](Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
      return engine::BoxedEngine(std::make_unique<ScriptedEngine>(rig.texts));
    };
    Worker worker(std::move(setup));
    worker.handle(Event::SignInLoaded{});
    worker.handle(Event::EngineChanged{Engine::WhisperTurbo});
    rig.os.clear_calls();
    worker.handle(Event::Press{});
    EXPECT_EQ(worker.phase().kind, PhaseKind::Idle);
    EXPECT_TRUE(rig.os.calls().empty());
  }
}

TEST(Press, EscapeKeepsTheSpeechAsTheLastDictation) {
  Rig rig;
  rig.press();
  rig.speak(500ms);
  // Esc still has the audio transcribed, but the result only becomes the last dictation: no paste
  // and no history row. The user can bring it back with PasteLast.
  rig.worker->handle(Event::Esc{});
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  ASSERT_TRUE(rig.worker->last());
  EXPECT_EQ(rig.worker->last()->text, "Hello world");
  EXPECT_EQ(rig.worker->last()->audio_ms, 500u);
  EXPECT_FALSE(has(rig.calls(), "paste_text Hello world"));
  EXPECT_TRUE(rig.os.saved().empty());
  rig.worker->handle(Event::PasteLast{});
  EXPECT_EQ(rig.calls().back(), "paste_text Hello world");
}

TEST(Press, EscapeBeforeAnySoundKeepsTheEarlierDictation) {
  Rig rig;
  rig.press();
  // All-zero samples count as no sound, so this Esc has nothing to keep. The Rig is new and has no
  // earlier dictation, so last() must stay empty.
  rig.worker->handle(Event::Audio{std::vector<std::int16_t>(1600, 0)});
  rig.worker->handle(Event::Esc{});
  EXPECT_FALSE(rig.worker->last());
}

TEST(Press, APanicEndsThePressAndTheWorkerGoesOn) {
  Rig rig;
  *rig.texts = {"!throw", "again"};
  rig.press();
  rig.speak(300ms);
  rig.clock.advance(300ms);
  // The engine throws inside this call. The worker must catch it, or it would escape handle() and
  // fail the test, and must still take down the bar and announce the end, so that the next press
  // starts from a clean Idle.
  rig.release();
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  auto calls = rig.calls();
  EXPECT_TRUE(has(calls, "bar hidden"));
  EXPECT_TRUE(has(calls, "emit dictation-state false"));
  rig.press();
  rig.speak(300ms);
  rig.clock.advance(300ms);
  rig.release();
  EXPECT_TRUE(has(rig.calls(), "paste_text Again"));
}

TEST(Press, IdleReleaseDropsTheEngineAfterHalfAnHour) {
  Rig rig;
  ASSERT_TRUE(rig.worker->has_engine());
  // Nothing is queued, so this one turn waits out the idle time on the fake clock and then drops
  // the engine, calling release_engine once.
  EXPECT_TRUE(rig.worker->turn());
  EXPECT_FALSE(rig.worker->has_engine());
  EXPECT_EQ(rig.releases, 1);
  EXPECT_GE(rig.clock.elapsed(), std::chrono::nanoseconds(Worker::IDLE_TIMEOUT));
  // The next press loads it again.
  rig.press();
  EXPECT_TRUE(rig.worker->has_engine());
}

TEST(Press, EventsDuringTheTailDrainAreHandledAfterTheFinish) {
  Rig rig;
  rig.press();
  rig.speak(300ms);
  rig.clock.advance(300ms);
  // Queued before the release, so the worker finds all four events while it collects the last
  // audio. Sound is taken in at once (300 + 100 ms = 6400 samples); the other events must wait
  // until the text is pasted and are then handled in the order they came.
  rig.send(Event::Audio{tone(100ms)});
  rig.send(Event::Snippets{{{"hello world", "Greetings!"}}});
  rig.send(Event::Press{});
  rig.send(Event::Esc{});
  rig.release();
  // The tail's audio is in the dictation; the snippet list came too late for it.
  EXPECT_EQ(ScriptedEngine::last_samples, RATE * 400 / 1000);
  EXPECT_TRUE(has(rig.calls(), "paste_text Hello world"));
  // The press that came during the drain started a new hold; the Escape then cancelled it.
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::Idle);
  auto calls = rig.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "claim_esc true"), 2);
  // The queued press left the key down. Letting it up first keeps the next press from being taken
  // for key repeat.
  rig.release();
  rig.press();
  rig.speak(300ms);
  rig.clock.advance(300ms);
  rig.release();
  EXPECT_TRUE(has(rig.calls(), "paste_text Greetings!"));
}

TEST(Press, BarClickRefocusesAndStartsHandsFreeIntoTheHoveredApp) {
  Rig rig;
  rig.os.script.frontmost_pid = 777;
  // The hover comes while the user's application is still in front, so this is when its process,
  // 777, can be noted. By the time of the click this program is the one in front, and the noted
  // process is the one to refocus.
  rig.worker->handle(Event::BarHover{true});
  rig.os.script.app_id = "quill";  // the click brought this program forward
  rig.worker->handle(Event::BarClick{});
  auto calls = rig.calls();
  EXPECT_TRUE(has(calls, "refocus 777"));
  EXPECT_EQ(rig.worker->phase().kind, PhaseKind::HandsFree);
  EXPECT_EQ(calls.back(), "emit dictation-state true");
}

// ---------------------------------------------------------------------------------------------
// Intake

TEST(Intake, CutsAtTheQuietestWindowBeforeFifteenSeconds) {
  std::vector<std::int16_t> audio(15 * RATE, 1000);
  EXPECT_EQ(Worker::cut_point(audio, RATE), 15u * RATE);  // equal loudness: the latest window
  // Windows are RATE / 50 = 320 samples, or 20 ms. The silent one starts at 208000 + 6400 =
  // 214400, and the cut falls at its end, 214720, so the silence stays with the earlier piece.
  const std::size_t quiet = 13 * RATE + 20 * (RATE / 50);
  std::fill(audio.begin() + quiet, audio.begin() + quiet + RATE / 50, 0);
  EXPECT_EQ(Worker::cut_point(audio, RATE), quiet + RATE / 50);
  std::vector<std::int16_t> at48(15 * 48000, 5);
  EXPECT_EQ(Worker::cut_point(at48, 48000), 720000u);
}

TEST(Intake, APieceIsTranscribedWhileSpeakingAndTheRestAtTheFinish) {
  Rig rig;
  *rig.texts = {"first part", "second part"};
  rig.press();
  // Sixteen seconds of even loudness: the quietest-window rule picks the latest window, so the cut
  // falls at 15 s and that piece is transcribed during the hold. One second, 16000 samples, waits
  // for the release. The pieces are then joined with a space, and only the first word gets a
  // capital.
  for (int i = 0; i < 16; ++i) rig.speak(1000ms);
  EXPECT_EQ(rig.worker->heard(), std::vector<std::string>{"first part"});
  EXPECT_EQ(rig.worker->audio_left(), 1u * RATE);
  rig.clock.advance(16s);
  rig.release();
  EXPECT_TRUE(has(rig.calls(), "paste_text First part second part"));
}

TEST(Intake, LevelEventsAndIdleBuffers) {
  Rig rig;
  rig.worker->handle(Event::Audio{tone(100ms)});
  EXPECT_TRUE(rig.calls().empty());  // idle: dropped
  rig.press();
  rig.os.clear_calls();
  // One sample short of RATE / 20 = 800, or 50 ms, so no level is due yet. The single zero sample
  // that follows completes the stretch, and the level still reads 1.0 because it stands for all
  // 800 samples and not for the last buffer.
  rig.worker->handle(Event::Audio{std::vector<std::int16_t>(RATE / 20 - 1, -32768)});
  EXPECT_TRUE(rig.calls().empty() || rig.calls().back().rfind("bar-event", 0) != 0);
  rig.worker->handle(Event::Audio{std::vector<std::int16_t>(1, 0)});
  EXPECT_EQ(rig.calls().back(), "bar-event voice-level 1.0");
}

TEST(Intake, ARateChangeMidPressIsTranscribedAtTheNewRate) {
  Rig rig;
  rig.press();
  rig.worker->set_rate(48000);
  // One second at the new rate. It must be resampled to 16000 samples; still taken as 16 kHz
  // audio, it would reach the engine as three seconds.
  rig.worker->handle(Event::Audio{std::vector<std::int16_t>(48000, 100)});
  rig.clock.advance(1s);
  rig.release();
  EXPECT_EQ(ScriptedEngine::last_samples, 16000u);
}

// ---------------------------------------------------------------------------------------------
// Finish

TEST(Finish, LeadingSpace) {
  struct Case {
    std::string_view context, text;
    bool space;
  };
  // The space goes after a word or the end of a sentence, and is left out at the start, after
  // white space, an opening bracket or a hyphen, next to a Chinese character on either side, and
  // where the text brings its own. A quotation mark counts as opening at the start or after a
  // space and as closing after a letter, so `say "` gets none and `a"` does. Empty text is decided
  // by the context alone.
  for (auto c : {Case{"", "Hi", false}, Case{"Hello", "world", true}, Case{"Hello ", "x", false},
                 Case{"end.", "Next", true}, Case{"(", "x", false}, Case{"say \"", "x", false},
                 Case{"\"", "x", false}, Case{"a\"", "x", true}, Case{"-", "x", false},
                 Case{"\u4e2d", "x", false}, Case{"ok", "\u4e2d", false}, Case{"ok", " x", false},
                 Case{"ok", "", true}}) {
    SCOPED_TRACE(std::string(c.context) + "|" + std::string(c.text));
    EXPECT_EQ(leading_space(c.context, c.text), c.space);
  }
}

TEST(Finish, FirstLetterFollowsAnUnfinishedSentence) {
  EXPECT_EQ(continue_sentence("I went to", "The shop."), "the shop.");
  EXPECT_EQ(continue_sentence("Done.", "The shop."), "The shop.");
  // An unfinished sentence isn't enough to lower the capital: "The" and "It" become small, a name
  // such as "Paris" keeps its own. In the next case only the end of the context counts, and the
  // full stop on the line before doesn't.
  EXPECT_EQ(continue_sentence("I went to", "Paris today."), "Paris today.");
  EXPECT_EQ(continue_sentence("line one.\nand then", "It works."), "it works.");
}

TEST(Finish, PastesWithTheSpaceAndSavesTheHistory) {
  Rig rig;
  rig.os.script.before_caret = "Dear Anna,";
  rig.os.script.history_id = 9;
  rig.press();
  rig.speak(300ms);
  rig.clock.advance(300ms);
  rig.release();
  auto calls = rig.calls();
  // The first space belongs to the log entry, the second is the one put between the comma and the
  // new text. It is for the paste alone: the saved row and the text watched for corrections below
  // do without it.
  EXPECT_TRUE(has(calls, "paste_text  Hello world"));
  EXPECT_TRUE(has(calls, "bar pasted"));
  ASSERT_EQ(rig.os.saved().size(), 1u);
  auto saved = rig.os.saved()[0];
  EXPECT_EQ(saved.text, "Hello world");
  EXPECT_EQ(saved.words, 2u);
  EXPECT_EQ(saved.speaking_ms, 300u);
  EXPECT_EQ(saved.app_name, "Editor");
  ASSERT_TRUE(rig.worker->last());
  // The id the fake gave the saved row is kept with the last dictation, tying the two together.
  EXPECT_EQ(rig.worker->last()->history_id, 9);
  EXPECT_TRUE(has(calls, "watch_corrections Hello world"));
}

TEST(Finish, TheLogSaysHowManyOfTheWordsHeardTheTidyKept) {
  Rig rig;
  *rig.texts = {"hello hello hello um world"};
  util::LogCapture logs;
  rig.press();
  rig.speak(300ms);
  rig.clock.advance(300ms);
  rig.release();
  EXPECT_TRUE(has(rig.calls(), "paste_text Hello world"));
  // Five words are heard: three times "hello", an "um" and "world". The tidy drops the repeats and
  // the "um", which leaves two.
  EXPECT_TRUE(logs.contains("dictation: asr 5 words"));
  EXPECT_TRUE(logs.contains("dictation: tidy kept 2 of the 5 words"));
}

TEST(Finish, TheWordsHandedOverAreCountedForTheReport) {
  struct Case {
    const char* name;
    std::string heard;
    bool refocus;
    std::uint64_t counted;
  };
  // Words count once they are handed to the user, also when they are held for copying because the
  // focus wouldn't go back. Each Rig has its own reporter, so pending() starts from zero in every
  // run.
  for (const Case& c : {Case{"pasted", "hello world", true, 2},
                        Case{"held for copying", "hello there world", false, 3},
                        Case{"nothing heard", "", true, 0}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    *rig.texts = {c.heard};
    rig.os.script.refocus = c.refocus;
    rig.press();
    rig.speak(300ms);
    rig.clock.advance(300ms);
    rig.release();
    EXPECT_EQ(rig.words->pending(), c.counted);
  }
  // A snippet counts the words of the text it puts in, not of what was said.
  Rig rig;
  // The engine says "hello world", which matches the trigger although case and punctuation differ.
  // The five words are those of the replacement; counting the speech would give two.
  rig.worker->handle(Event::Snippets{{{"Hello, World!", "With kind regards from us"}}});
  rig.press();
  rig.speak(300ms);
  rig.clock.advance(300ms);
  rig.release();
  EXPECT_EQ(rig.words->pending(), 5u);
}

TEST(Finish, SnippetsStylesAndExclusions) {
  Rig rig;
  rig.worker->handle(Event::Snippets{{{"Hello, World!", "Kind regards"}}});
  rig.press();
  rig.speak(300ms);
  rig.clock.advance(300ms);
  rig.release();
  EXPECT_TRUE(has(rig.calls(), "paste_text Kind regards"));

  Rig styled;
  // Only the id is changed; the name is still the Rig's "Editor". The id selects the e-mail style,
  // which adds the full stop, and the exclusion of "editor" below matches by name.
  styled.os.script.app_id = "com.apple.mail";
  styled.worker->handle(Event::Style{{3, 3, 0, 3}});  // formal e-mail
  styled.worker->handle(Event::History{{"editor"}, true});
  styled.press();
  styled.speak(300ms);
  styled.clock.advance(300ms);
  styled.release();
  EXPECT_TRUE(has(styled.calls(), "paste_text Hello world."));
  EXPECT_TRUE(styled.os.saved().empty());  // "Editor" is excluded, whatever its case
}

TEST(Finish, NoSoundAndNothingHeard) {
  Rig rig;
  rig.press();
  rig.worker->handle(Event::Audio{std::vector<std::int16_t>(8000, 0)});
  rig.clock.advance(300ms);
  rig.release();
  EXPECT_TRUE(rig.worker->no_sound());
  EXPECT_EQ(rig.calls().back(), "bar no-sound");

  // The other empty ending: there was sound, but the engine made no words of it. The bar just
  // hides instead of blaming the microphone.
  Rig empty;
  *empty.texts = {""};
  empty.press();
  empty.speak(300ms);
  empty.clock.advance(300ms);
  empty.release();
  EXPECT_EQ(empty.calls().back(), "bar hidden");
  EXPECT_TRUE(empty.os.saved().empty());
}

TEST(Finish, APieceThatFailsTwiceIsReportedLost) {
  Rig rig;
  *rig.texts = {"!fail", "!fail", "rest"};
  rig.press();
  // Fifteen seconds make the first piece, which is tried twice and uses up both "!fail" entries.
  // The half second after it is transcribed as "rest", so one lost piece doesn't cost the user the
  // remainder.
  for (int i = 0; i < 15; ++i) rig.speak(1000ms);
  rig.speak(500ms);
  rig.clock.advance(16s);
  rig.release();
  auto calls = rig.calls();
  EXPECT_TRUE(has(calls, "part_lost"));
  EXPECT_TRUE(has(calls, "paste_text Rest"));
  EXPECT_EQ(calls.back(), "watch_corrections Rest");
  EXPECT_TRUE(has(calls, "bar part-lost"));
}

TEST(Finish, SlowSpeechStillPastes) {
  Rig rig;
  *rig.texts = {"one", "two"};
  rig.worker->handle(Event::BarClick{});
  // 25 s of sound give a 15 s piece, "one", and a 10 s rest, "two", which the second click
  // transcribes and joins.
  for (int i = 0; i < 25; ++i) rig.speak(1000ms);
  rig.worker->handle(Event::BarClick{});
  EXPECT_TRUE(has(rig.calls(), "paste_text One two"));
}

TEST(Finish, FocusThatWouldNotReturnKeepsTheTextUnpasted) {
  Rig rig;
  rig.os.script.refocus = false;
  rig.press();
  rig.speak(300ms);
  rig.clock.advance(300ms);
  rig.release();
  auto calls = rig.calls();
  EXPECT_TRUE(has(calls, "unpasted shown: Hello world"));
  EXPECT_FALSE(has(calls, "paste_text Hello world"));
  // Failing to paste doesn't keep the dictation out of the history; the row is saved once.
  EXPECT_EQ(rig.os.saved().size(), 1u);
}

TEST(Finish, UnpastedTextFromAnExcludedAppIsNotSavedWhateverIsInFrontNow) {
  Rig rig;
  rig.os.script.refocus = false;
  rig.os.script.app_id = "com.bitwarden.desktop";
  rig.press();
  rig.speak(300ms);
  rig.os.script.app_id = "org.example.editor";  // the focus went elsewhere meanwhile
  rig.clock.advance(300ms);
  rig.release();
  EXPECT_TRUE(has(rig.calls(), "unpasted shown: Hello world"));
  EXPECT_TRUE(rig.os.saved().empty());
}

TEST(Finish, ASpokenPasswordIsPastedButNeverKept) {
  Rig rig;
  rig.os.script.secure = true;
  rig.press();
  rig.speak(300ms);
  rig.os.script.secure = false;  // the check at the finish alone would miss it
  rig.clock.advance(300ms);
  rig.release();
  auto calls = rig.calls();
  EXPECT_TRUE(has(calls, "paste_text Hello world"));
  EXPECT_TRUE(rig.os.saved().empty());
  EXPECT_FALSE(rig.worker->last());
  EXPECT_FALSE(has(calls, "watch_corrections Hello world"));
}

// One rule decides what a finished dictation leaves behind, whichever way it ends (pasted, kept
// because the focus would not go back, kept because the paste failed), judged where the text
// goes and where the press began alike: a password field at either keeps no paste-last, no
// history row and no card text; an excluded application at either gets no history row.
TEST(Finish, OneRuleDecidesWhatIsKeptOnEveryRoad) {
  enum class Road { pasted, focus_lost, paste_failed };
  struct Situation {
    const char* what;
    bool secure_at_press, secure_at_end;
    const char* app_at_press;
    const char* app_at_end;
    // What should remain: a history row and the last dictation. Only a password field clears both;
    // an excluded application costs the row alone.
    bool history, last;
  };
  const char* EDITOR = "org.example.editor";
  const char* VAULT = "com.bitwarden.desktop";  // on the excluded list by default
  const Situation situations[] = {
      {"an ordinary field", false, false, EDITOR, EDITOR, true, true},
      {"a password field at the press", true, false, EDITOR, EDITOR, false, false},
      {"a password field at the end", false, true, EDITOR, EDITOR, false, false},
      {"an excluded app at the press", false, false, VAULT, EDITOR, false, true},
      {"an excluded app at the end", false, false, EDITOR, VAULT, false, true},
  };
  for (Road road : {Road::pasted, Road::focus_lost, Road::paste_failed}) {
    for (const auto& s : situations) {
      SCOPED_TRACE(fmt::format("road {}, {}", static_cast<int>(road), s.what));
      Rig rig;
      // Each road switches off one ability of the fake: without refocus the paste isn't reached,
      // and with refocus but no paste it is tried and fails.
      rig.os.script.refocus = road != Road::focus_lost;
      rig.os.script.paste = road != Road::paste_failed;
      rig.os.script.history_id = 7;
      rig.os.script.secure = s.secure_at_press;
      rig.os.script.app_id = s.app_at_press;
      rig.press();
      rig.speak(300ms);
      rig.os.script.secure = s.secure_at_end;
      rig.os.script.app_id = s.app_at_end;
      rig.clock.advance(300ms);
      rig.release();
      const auto calls = rig.calls();
      EXPECT_EQ(rig.os.saved().size(), s.history ? 1u : 0u);
      EXPECT_EQ(rig.worker->last().has_value(), s.last);
      if (s.history && s.last) {
        EXPECT_EQ(rig.worker->last()->history_id, 7);
      }
      if (road != Road::pasted) {
        // A password field at either end turns the card to "hidden". An excluded application
        // doesn't: it affects the history only, and the card still shows the text.
        const bool secret = s.secure_at_press || s.secure_at_end;
        EXPECT_TRUE(
            has(calls, fmt::format("unpasted {}: Hello world", secret ? "hidden" : "shown")));
      }
    }
  }
}

// The history's excluded applications match a program by its executable as well as by its
// window's class and name: st run under another name ("Myterm", as `st -c Myterm -n Myterm`
// names its window) is still st, whose dictations are pasted but neither kept nor read around,
// wherever it was in front; an entry added by a program's executable name works the same way.
TEST(Finish, TheExcludedListMatchesTheProgramsExecutable) {
  using Names = std::vector<std::string>;
  const Names ST = {"st", "stterm"}, EDITOR = {"myeditor"};
  const struct {
    const char* what;
    // Without a list no History event is sent, so the first three cases run on the worker's
    // default exclusions. The last one sends "MyEditor", which must match the executable
    // "myeditor" despite the capitals.
    std::optional<Names> list;  // none: the defaults
    Names at_press, at_end;
    bool kept;
  } cases[] = {
      {"st in front at the end", std::nullopt, EDITOR, ST, false},
      {"st in front at the press", std::nullopt, ST, EDITOR, false},
      {"another program", std::nullopt, EDITOR, EDITOR, true},
      {"a program the user added", Names{"MyEditor"}, EDITOR, EDITOR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.list) rig.worker->handle(Event::History{*c.list, true});
    rig.os.script.app_id = "Myterm";
    rig.os.script.app_name = "Myterm";
    rig.os.script.before_caret = "$ ";
    rig.os.script.executables = c.at_press;
    rig.press();
    rig.speak(300ms);
    rig.os.script.executables = c.at_end;
    rig.clock.advance(300ms);
    rig.release();
    const auto calls = rig.calls();
    // Compares only the start of the entry, because the text itself may differ: where the caret's
    // surroundings aren't read, the worker can't fit the spacing and the first letter to them.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
      return call.starts_with("paste_text");
    }));
    EXPECT_EQ(rig.os.saved().size(), c.kept ? 1u : 0u);
    // "before_caret" is logged when the worker reads the text around the caret. An excluded
    // program at either end must prevent that reading as well as the saving.
    EXPECT_EQ(has(calls, "before_caret"), c.kept);
  }
}

TEST(Finish, PolishRunsAtTheFinishButNeverForAPasswordField) {
  for (bool secure : {false, true}) {
    Rig rig;
    rig.worker->handle(Event::PolishSettings{true, true, true});
    rig.os.script.polish = std::string("Hello, world!");
    // Polishing passes the text on, so for a password field no "polish" call may appear at all; it
    // isn't enough that its result goes unused.
    rig.os.script.secure = secure;
    rig.press();
    rig.speak(300ms);
    rig.clock.advance(300ms);
    rig.release();
    auto calls = rig.calls();
    const bool polished = std::any_of(
        calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("polish "); });
    EXPECT_EQ(polished, !secure) << secure;
    EXPECT_EQ(has(calls, "paste_text Hello, world!"), !secure) << secure;
  }
}

TEST(Press, WarmUpAtMostOnceAMinute) {
  Rig rig;
  rig.worker->handle(Event::PolishSettings{true, false, true});
  auto warm_ups = [&] {
    auto calls = rig.calls();
    return std::count(calls.begin(), calls.end(), "warm_polish");
  };
  // The presses fall at 0, 30 and 61 s. The first warms up, the second comes within the minute and
  // doesn't, the third is 61 s after the first and does, which makes two.
  for (auto gap : {0s, 30s, 31s}) {
    rig.clock.advance(gap);
    rig.press();
    rig.speak(300ms);
    rig.release();
  }
  EXPECT_EQ(warm_ups(), 2);
}

// ---------------------------------------------------------------------------------------------
// Media muting and the microphone's rate

TEST(Media, MutedSoonAfterGoingLiveAndUnmutedAtThePressEnd) {
  Rig rig;
  rig.os.script.muted[1] = 0;
  rig.worker->handle(Event::Cues{true, true});
  rig.press();
  rig.speak(100ms);
  // Muting waits a little after the sound goes live: still off after 100 ms, on after 150 ms.
  rig.at(100ms);
  EXPECT_EQ(rig.os.script.muted[1], 0);
  rig.at(50ms);
  EXPECT_EQ(rig.os.script.muted[1], 1);
  // A cancelled press must undo the mute just as a finished one would, and it still plays the end
  // cue.
  rig.worker->handle(Event::Esc{});
  EXPECT_EQ(rig.os.script.muted[1], 0);
  auto calls = rig.calls();
  EXPECT_TRUE(has(calls, "cue start"));
  EXPECT_TRUE(has(calls, "cue end"));
}

}  // namespace
}  // namespace quill::dictation
