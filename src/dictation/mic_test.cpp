/*
 * Runs the opening of the microphone, its sample conversion and MicKeeper's press bookkeeping
 * against fake devices, a fake clock and a FakeOs that records calls. A test sets the inputs,
 * drives the keeper by hand as the worker would, then checks which streams the fake opened and
 * which calls were recorded. Buffers and stream failures injected through the fake come back as
 * events on the fixture's channel. The fake's state is global, so the fixture resets it around
 * each test. The last test puts a whole Worker in place of the bare keeper.
 */
#include "dictation/mic.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "dictation/fake/fake_os.h"
#include "dictation/worker.h"
#include "platform/native/devices.h"
#include "platform/native/fake/audio_fake.h"
#include "util/log.h"

namespace quill::dictation {
namespace {

using namespace std::chrono_literals;
namespace fake = native::fake;

// One input as both the device list (dc_) and the audio library see it.
struct Input {
  std::string name;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  bool is_default = false;
  std::uint32_t transport = 0;
};

// Replaces both lists at once so that they agree. An empty vector leaves no input and no default,
// which is how a test plays a sound server that went away.
void set_inputs(const std::vector<Input>& inputs) {
  auto dc = fake::dc_state();
  dc.inputs.clear();
  std::vector<fake::FakeDevice> devices;
  std::optional<std::string> default_id;
  for (const auto& in : inputs) {
    dc.inputs.push_back({in.name, in.transport, in.is_default,
                         in.transport == DC_TRANSPORT_BUILT_IN});
    fake::FakeDevice d;
    d.name = in.name;
    // The id follows from the name ("Desk" gives "id:Desk"), and opened_ids() is compared with it,
    // so names within one list must differ.
    d.id = "id:" + in.name;
    d.config = native::audio_input::Config{in.rate, in.channels};
    devices.push_back(d);
    if (in.is_default) default_id = d.id;
  }
  fake::set_dc_state(dc);
  fake::set_devices(devices, default_id);
}

// Matches the whole recorded call, while count() below matches only its beginning.
bool called(const std::vector<std::string>& calls, std::string_view call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

long count(const std::vector<std::string>& calls, std::string_view prefix) {
  return std::count_if(calls.begin(), calls.end(),
                       [&](const std::string& c) { return c.starts_with(prefix); });
}

class MicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_dc();
    fake::reset_audio_input();
    mic_choice::reset_for_tests();
    clock.set_auto_advance(true);
  }
  void TearDown() override {
    // Closed before the reset, so that the keeper's stream is gone before the fake it came from is
    // cleared.
    keeper.close();
    fake::reset_audio_input();
    mic_choice::reset_for_tests();
  }

  FakeOs os;
  util::FakeClock clock;
  std::pair<EventSender, EventReceiver> channel = make_channel();
  std::vector<std::uint32_t> aligned;
  // Declared last because it keeps references to os and clock and its callback writes to aligned:
  // members are destroyed in reverse order, so the keeper goes first.
  MicKeeper keeper{os, clock, channel.first, [this](std::uint32_t r) { aligned.push_back(r); }};

  // What the microphone sent to the worker so far.
  std::vector<std::vector<std::int16_t>> received() {
    // Empties the channel: each call returns only the buffers sent since the previous one, and
    // events of other kinds are dropped.
    std::vector<std::vector<std::int16_t>> out;
    while (auto e = channel.second.try_recv())
      if (auto* a = std::get_if<event::Audio>(&*e)) out.push_back(a->samples);
    return out;
  }
  // The step counts from the current time, not from the press: at(999ms) and then at(1ms) reach
  // 1000 ms.
  void at(std::chrono::milliseconds step) {
    clock.advance(step);
    keeper.checks();
  }
  // Hands 160 equal samples straight to the keeper, past the stream and the channel. Level 0 gives
  // audio that arrives but is exactly silent.
  void hear(std::int16_t level = 1000) {
    std::vector<std::int16_t> s(160, level);
    keeper.on_audio(s, true);
  }
};

TEST(MicConversion, BuffersBecomeMonoSixteenBit) {
  struct Case {
    std::vector<float> in;
    std::uint32_t channels;
    std::vector<std::int16_t> out;
  };
  // Truncation shows in 0.25 * 32767 = 8191.75, which becomes 8191. Clamping to -1 makes -32767
  // the lowest result, so -32768 does not occur.
  const Case cases[] = {
      {{0.5f, -0.5f, 0.5f, -0.5f}, 2, {0, 0}},
      {{1.5f}, 1, {32767}},
      {{-1.0f}, 1, {-32767}},
      {{-3.0f}, 1, {-32767}},
      {{0.25f}, 1, {8191}},
      // A trailing half frame is still divided by both channels.
      {{0.5f, 0.5f, 0.5f}, 2, {16383, 8191}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(mono_i16(c.in.data(), c.in.size(), c.channels), c.out);
  }
}

TEST(MicConversion, ResampleKeepsTheDurationAndInterpolates) {
  std::vector<std::int16_t> ramp(48000);
  // Wrapping at 3000 keeps the values within 16 bits, which a plain ramp up to 47999 would exceed.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i % 3000);
  auto down = resample_i16(ramp, 48000, 16000);
  EXPECT_EQ(down.size(), 16000u);
  // At 3:1, output sample 1 falls on input position 3, where the ramp holds 3.
  EXPECT_EQ(down[1], 3);
  auto up = resample_i16(std::vector<std::int16_t>{0, 100}, 16000, 32000);
  // The outputs read input positions 0, 0.5, 1 and 1.5. The last lies beyond the final sample,
  // which is repeated.
  EXPECT_EQ(up, (std::vector<std::int16_t>{0, 50, 100, 100}));
  EXPECT_TRUE(resample_i16({}, 16000, 48000).empty());
  // The absolute value of -32768 doesn't fit in 16 bits, and the level comes out slightly above 1.
  EXPECT_FLOAT_EQ(peak_level(std::vector<std::int16_t>{3, -32768, 7}), 32768.0f / 32767.0f);
  EXPECT_EQ(peak_level({}), 0.0f);
}

TEST_F(MicTest, OpensThePickAtItsOwnFormatPausedAndSendsMonoAudio) {
  set_inputs({{"Desk", 48000, 2, true}, {"Headset", 44100, 1, false, DC_TRANSPORT_USB}});
  // The pick wins over the default, which is Desk here.
  mic_choice::set_pick("Headset");
  auto mic = open_mic(channel.first, "");
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->name, "Headset");
  EXPECT_EQ(mic->rate, 44100u);
  EXPECT_EQ(mic->reason, "not a headset");
  EXPECT_EQ(fake::opened_ids(), std::vector<std::string>{"id:Headset"});
  // Opened paused: nothing is delivered until it plays.
  EXPECT_EQ(fake::feed({0.5f}), 0);
  ASSERT_TRUE(mic->stream->play());
  EXPECT_EQ(fake::feed({0.5f, 1.0f}), 1);
  // 0.5 * 32767 = 16383.5 is truncated to 16383.
  EXPECT_EQ(received(), (std::vector<std::vector<std::int16_t>>{{16383, 32767}}));
}

TEST_F(MicTest, WithNothingListedThePlatformDefaultIsUsed) {
  // Only the audio library gets a device here; the device list is left as the reset made it.
  fake::FakeDevice only;
  only.name = "Only";
  only.id = "only";
  only.config = native::audio_input::Config{16000, 0};
  fake::set_devices({only}, "only");
  auto mic = open_mic(channel.first, "");
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->name, "Only");
  EXPECT_EQ(mic->reason, "no input listed");
  // A channel count of 0 counts as one.
  ASSERT_TRUE(mic->stream->play());
  fake::feed({0.5f, 0.5f});
  EXPECT_EQ(received(), (std::vector<std::vector<std::int16_t>>{{16383, 16383}}));
}

TEST_F(MicTest, ExcludingAMicrophone) {
  set_inputs({{"USB", 48000, 1, true, DC_TRANSPORT_USB}, {"Built-in", 48000, 1, false,
                                                          DC_TRANSPORT_BUILT_IN}});
  // The excluded default hands the default to the built-in microphone.
  auto mic = open_mic(channel.first, "USB");
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->name, "Built-in");
  mic.value().stream.reset();
  // Excluding the only microphone leaves none.
  set_inputs({{"USB", 48000, 1, true, DC_TRANSPORT_USB}});
  auto none = open_mic(channel.first, "USB");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no input device");
}

TEST_F(MicTest, StalenessReasons) {
  set_inputs({{"Desk", 48000, 1, true}, {"Webcam", 48000, 1}});
  auto mic = open_mic(channel.first, "");
  ASSERT_TRUE(mic);
  EXPECT_FALSE(mic_staleness(*mic).reason);

  mic_choice::set_pick("Webcam");
  auto picked = mic_staleness(*mic).reason;
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked->starts_with("pick changed: ")) << *picked;
  // Takes the pick back, so that the next check meets only the changed list.
  mic_choice::set_pick("");

  set_inputs({{"Desk", 48000, 1, true}});
  auto changed = mic_staleness(*mic).reason;
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->starts_with("inputs changed: [{name: \"Desk\"")) << *changed;

  fake::fail_streams("unplugged");
  // The inputs still differ from those at opening, so this also shows that a stream error is
  // reported ahead of a changed list.
  EXPECT_EQ(mic_staleness(*mic).reason, "stream error");
}

TEST_F(MicTest, AKeptMicWhoseStreamFailsIsMadeReadyAgainOnceTheInputsAreBack) {
  util::LogCapture log;
  set_inputs({{"Desk", 48000, 1, true}});
  ASSERT_TRUE(keeper.open_ahead());
  ASSERT_EQ(fake::fail_streams("Connection terminated"), 1);
  // Drains the channel and tells whether a failure event was among what it held.
  auto told = [&] {
    bool failed = false;
    while (auto e = channel.second.try_recv())
      failed |= std::holds_alternative<event::MicFailed>(*e);
    return failed;
  };
  EXPECT_TRUE(told());
  keeper.stream_failed();
  ASSERT_TRUE(keeper.follow_due());
  // While the sound server is away nothing is listed, and the failed stream stays.
  set_inputs({});
  keeper.follow();
  ASSERT_TRUE(keeper.follow_due());
  // A try that finds no input opens nothing and sets the next one a second later.
  EXPECT_EQ(*keeper.follow_due(), clock.now() + 1s);
  EXPECT_EQ(fake::opened_ids().size(), 1u);
  set_inputs({{"Desk", 48000, 1, true}});
  clock.advance(1s);
  keeper.follow();
  EXPECT_FALSE(keeper.follow_due());
  EXPECT_EQ(fake::opened_ids().size(), 2u);
  EXPECT_FALSE(keeper.mic()->errored->load());
  EXPECT_EQ(fake::playing_streams(), 0);  // kept ready, paused
  EXPECT_TRUE(log.contains("dictation: mic Desk made ready again between presses (stream error)"));

  // A server that stays away is tried for a minute; then the next press opens the microphone.
  fake::fail_streams("Connection terminated");
  keeper.stream_failed();
  set_inputs({});
  int tries = 0;
  // The limit of 100 ends the loop even if the keeper never gives up. With one try a second, a
  // minute allows about 60, hence the bound of 61 below.
  while (keeper.follow_due() && tries < 100) {
    clock.advance(1s);
    keeper.follow();
    ++tries;
  }
  EXPECT_FALSE(keeper.follow_due());
  EXPECT_LE(tries, 61);
  EXPECT_TRUE(log.contains("dictation: the mic isn't back, it opens at the next press"));
}

TEST_F(MicTest, KeptPausedBetweenPressesAndReusedWarm) {
  set_inputs({{"Desk", 44100, 2, true}});
  keeper.press_start();
  EXPECT_EQ(fake::playing_streams(), 1);
  // The press audio is told the microphone's own rate as the press starts.
  EXPECT_EQ(aligned, std::vector<std::uint32_t>{44100});
  EXPECT_TRUE(called(os.calls(), "bar-event voice-mic \"Desk\""));
  hear();
  keeper.after_press(false);
  EXPECT_EQ(fake::open_streams(), 1);
  EXPECT_EQ(fake::playing_streams(), 0);

  // Cleared so that the check below sees only the second press's calls.
  os.clear_calls();
  keeper.press_start();
  EXPECT_EQ(fake::opened_ids().size(), 1u);  // no second open
  EXPECT_EQ(fake::playing_streams(), 1);
  EXPECT_FALSE(called(os.calls(), "bar-event voice-mic \"Desk\""));  // announced already
}

TEST_F(MicTest, APressWithoutSoundClosesTheMicrophone) {
  struct Case {
    std::uint32_t transport;
    std::string text;
  };
  for (const auto& c :
       {Case{DC_TRANSPORT_USB, "\"No sound from Desk. Try again.\""},
        Case{DC_TRANSPORT_BLUETOOTH,
             "\"No sound from Desk. Try again, or turn off Use headset mic.\""}}) {
    // The flag is global, so each round puts it back to false at its end. With it on, a Bluetooth
    // input can be the chosen one.
    mic_choice::headsetMic = true;
    set_inputs({{"Desk", 48000, 1, true, c.transport}});
    keeper.press_start();
    keeper.after_press(true);
    EXPECT_FALSE(keeper.open());
    EXPECT_EQ(fake::open_streams(), 0);
    // The recorded calls pile up over both rounds, but the texts differ and are matched whole, so
    // the first round can't satisfy the second.
    EXPECT_TRUE(called(os.calls(), "emit dictation-no-sound " + c.text));
    mic_choice::headsetMic = false;
  }
}

TEST_F(MicTest, ABluetoothMicrophoneIsClosedAfterThePressAndNeverOpenedAhead) {
  mic_choice::headsetMic = true;
  set_inputs({{"Buds", 16000, 1, true, DC_TRANSPORT_BLUETOOTH}});
  EXPECT_TRUE(MicKeeper::chosen_is_bluetooth());
  EXPECT_FALSE(keeper.open_ahead());
  keeper.press_start();
  hear();
  // Sound was heard, so it is the transport alone that closes the microphone here.
  keeper.after_press(false);
  EXPECT_FALSE(keeper.open());
  mic_choice::headsetMic = false;

  set_inputs({{"Desk", 48000, 1, true}});
  EXPECT_TRUE(keeper.open_ahead());
  EXPECT_EQ(fake::playing_streams(), 0);
}

TEST_F(MicTest, EarlyReopenWhenNothingArrives) {
  set_inputs({{"Desk", 48000, 1, true}});
  // Cold: the first press opened it, so it gets a full second.
  keeper.press_start();
  at(999ms);
  EXPECT_EQ(fake::opened_ids().size(), 1u);
  // 999 + 1 ms is exactly COLD_REOPEN: the limit itself already counts.
  at(1ms);
  EXPECT_EQ(fake::opened_ids().size(), 2u);
  at(2s);
  EXPECT_EQ(fake::opened_ids().size(), 2u);  // once per press
  keeper.after_press(false);

  // Warm: 0.3 s.
  keeper.press_start();
  at(300ms);
  EXPECT_EQ(fake::opened_ids().size(), 3u);
}

TEST_F(MicTest, OnlyExactZerosReopenUnlessColdOnBluetooth) {
  for (bool bluetooth : {false, true}) {
    SCOPED_TRACE(bluetooth);
    // Also clears the list of opened ids, so each round counts from zero.
    fake::reset_audio_input();
    mic_choice::headsetMic = bluetooth;
    set_inputs({{"Desk", 48000, 1, true, bluetooth ? DC_TRANSPORT_BLUETOOTH : 0u}});
    // Without this the second round could reuse the kept microphone and would not be a cold start.
    keeper.close();
    keeper.press_start();
    hear(0);
    at(2s);
    // Two seconds of exact zeros reopen an ordinary microphone, but a Bluetooth one just opened
    // may deliver zeros without being opened again.
    EXPECT_EQ(fake::opened_ids().size(), bluetooth ? 1u : 2u);
    keeper.after_press(false);
  }
  mic_choice::headsetMic = false;
}

TEST_F(MicTest, AMicrophoneGoneMidPressIsReplacedAtMostTwice) {
  // The built-in webcam microphone takes over the default when the default is left out.
  set_inputs({{"Desk", 48000, 1, true}, {"Webcam", 48000, 1, false, DC_TRANSPORT_BUILT_IN}});
  keeper.press_start();
  hear();
  // The stream fails: the next microphone, without the failed one.
  fake::fail_streams("device removed");
  // 50 ms is far below GONE_AFTER, so it is the stream's failure, not a gap in the audio, that
  // brings the replacement.
  at(50ms);
  EXPECT_EQ(fake::opened_ids(), (std::vector<std::string>{"id:Desk", "id:Webcam"}));
  // Silent for more than a second after sound: replaced again.
  hear();
  // One millisecond over GONE_AFTER, counted from the audio just heard.
  at(1001ms);
  EXPECT_EQ(fake::opened_ids().size(), 3u);
  // A third gap is only logged.
  hear();
  at(1001ms);
  at(1001ms);
  // Both replacements that MAX_TRIES allows were used above, so the count stays at the first
  // opening plus two.
  EXPECT_EQ(fake::opened_ids().size(), 3u);
}

TEST_F(MicTest, NoMicrophoneMeansAStartFailureAnnouncedWithAnEmptyName) {
  keeper.press_start();
  EXPECT_FALSE(keeper.open());
  EXPECT_TRUE(called(os.calls(), "bar-event voice-mic \"\""));
  EXPECT_EQ(count(os.calls(), "bar-event voice-mic"), 1);
  // A failed opening has no rate to align to.
  EXPECT_TRUE(aligned.empty());
}

// Finds no speech in any audio, so the worker can run a press without a real model.
class SilentEngine : public engine::SttEngine {
 public:
  engine::Engine id() const override { return engine::Engine::Parakeet; }
  std::vector<std::string_view> languages() const override { return {"en"}; }
  engine::TranscribeResult<std::vector<engine::Segment>> transcribe(
      std::span<const float>, const engine::TranscribeOptions&) override {
    return std::vector<engine::Segment>{};
  }
};

TEST_F(MicTest, TheWorkerOpensAheadAndFollowsARateChangeMidPress) {
  set_inputs({{"Desk", 48000, 1, true}, {"Webcam", 16000, 1, false, DC_TRANSPORT_BUILT_IN}});
  // The worker gets its own channel. The test keeps tx to send the press, and the worker's copy of
  // it lets microphone events reach the same receiver.
  auto [tx, rx] = make_channel();
  WorkerSetup setup;
  setup.os = &os;
  setup.clock = &clock;
  setup.receiver = std::move(rx);
  setup.sender = tx;
  setup.load_engine = [](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
    return engine::BoxedEngine(std::make_unique<SilentEngine>());
  };
  Worker worker(std::move(setup));
  // Differs from Desk's 48000, so the later rate check proves that the press aligned it.
  worker.set_rate(16000);
  worker.handle(Event::EngineChanged{engine::Engine::Parakeet});
  worker.handle(Event::SignInLoaded{});
  ASSERT_TRUE(worker.mic().open());  // opened ahead, paused
  EXPECT_EQ(fake::playing_streams(), 0);

  send(tx, Event::Press{});
  ASSERT_TRUE(worker.turn());
  EXPECT_EQ(fake::opened_ids().size(), 1u);  // the press reused it
  EXPECT_EQ(worker.rate(), 48000u);
  // 4800 samples at 48000 Hz are 100 ms of sound.
  ASSERT_EQ(fake::feed(std::vector<float>(4800, 0.25f)), 1);
  ASSERT_TRUE(worker.turn());
  EXPECT_EQ(worker.press_samples(), 4800u);

  // The microphone fails: the webcam at 16 kHz takes over and the press audio follows it,
  // keeping its 100 ms.
  fake::fail_streams("device removed");
  ASSERT_TRUE(worker.turn());
  EXPECT_EQ(fake::opened_ids().back(), "id:Webcam");
  EXPECT_EQ(worker.rate(), 16000u);
  // 4800 * 16000 / 48000 = 1600: the sound already recorded is resampled, so it still lasts 100 ms
  // at the new rate.
  EXPECT_EQ(worker.press_samples(), 1600u);
  EXPECT_EQ(worker.audio_left(), 1600u);
}

}  // namespace
}  // namespace quill::dictation
