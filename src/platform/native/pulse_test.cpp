// The audio families on a private sound server with null outputs.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/native/audio_input.h"
#include "platform/native/devices.h"
#include "platform/native/devices_input_list.h"
#include "platform/native/linux/lid.h"
#include "platform/native/linux/pulse_backend.h"
#include "platform/native/system_audio_capture.h"
#include "platform/native/system_audio_tap.h"
#include "support/audio_fixtures.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using quill::test::shared_pulse;

using quill::test::tone_frequency;

// Whether `samples` hold a whole tone: more than `min_loud` samples from its first loud one to
// its last, and after them `quiet` quiet ones (the sound server's silence once the tone ended),
// so its last buffers are in too.
bool tone_done(const std::vector<float>& samples, std::size_t min_loud, std::size_t quiet) {
  auto first =
      std::find_if(samples.begin(), samples.end(), [](float v) { return std::fabs(v) > 0.05f; });
  auto last =
      std::find_if(samples.rbegin(), samples.rend(), [](float v) { return std::fabs(v) > 0.05f; });
  if (first == samples.end()) return false;
  const auto tail = static_cast<std::size_t>(last - samples.rbegin());
  const auto span = samples.size() - tail - static_cast<std::size_t>(first - samples.begin());
  return span > min_loud && tail >= quiet;
}

// Everything the sat_ callback hands over, mixed to mono, with the last rate and channels.
struct TapSink {
  std::mutex mutex;
  std::vector<float> mono;
  double rate = 0;
  std::uint32_t channels = 0;
  std::atomic<int> calls{0};

  static void on_audio(const float* s, std::uint32_t frames, std::uint32_t ch, void* ctx,
                       double rate) {
    auto* self = static_cast<TapSink*>(ctx);
    std::lock_guard lock(self->mutex);
    for (std::uint32_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (std::uint32_t c = 0; c < ch; ++c) sum += s[i * ch + c];
      self->mono.push_back(sum / static_cast<float>(ch));
    }
    self->rate = rate;
    self->channels = ch;
    ++self->calls;
  }
  // The loud part of what arrived (the tone), leaving out silence before and after.
  std::vector<float> loud() {
    std::lock_guard lock(mutex);
    std::vector<float> out;
    for (float v : mono)
      if (!out.empty() || std::fabs(v) > 0.05f) out.push_back(v);
    while (!out.empty() && std::fabs(out.back()) < 0.05f) out.pop_back();
    return out;
  }
  bool tone_done(std::size_t min_loud, std::size_t quiet) {
    std::lock_guard lock(mutex);
    return ::tone_done(mono, min_loud, quiet);
  }
};

using quill::test::eventually;

// Skips the time of every sleep, so a probe's pauses cost nothing; bounded waits stay real.
class SkippingClock : public quill::util::Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now() + skipped_.load(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    skipped_ = skipped_.load() + d;
    ++sleeps;
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  TimePoint deadline, const std::function<bool()>& pred) override {
    return cv.wait_until(lock, deadline - skipped_.load(), pred);
  }
  std::atomic<int> sleeps{0};

 private:
  std::atomic<std::chrono::nanoseconds> skipped_{std::chrono::nanoseconds(0)};
};

// Recording streams of clients (the remapped microphone's own stream belongs to a module).
std::vector<std::string> client_recordings() {
  auto out = shared_pulse().pactl({"list", "short", "source-outputs"});
  if (!out) throw std::runtime_error(out.error());
  std::vector<std::string> lines;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string index, source, client;
    fields >> index >> source >> client;
    if (client != "-") lines.push_back(line);
  }
  return lines;
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override { shared_pulse(); }
  void TearDown() override {
    sat_stop();
    sac_stop();
    quill::native::pulse::set_clock(nullptr);
  }
  // A capture a test leaves running delivers here until TearDown stops it, so the sink must
  // outlive the test body.
  TapSink sink;
};

using quill::test::Input;
using quill::test::inputs;

TEST_F(PulseTest, InputsAreTheMicrophonesNeverMonitors) {
  auto list = inputs();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "fake_mic");
  EXPECT_TRUE(list[0].is_default);
  EXPECT_EQ(list[0].transport, 0u);
  EXPECT_FALSE(list[0].builtin);
  EXPECT_EQ(dc_mic_permission(), 3);
  EXPECT_TRUE(dc_ask_mic());
}

TEST_F(PulseTest, TapDeliversWhatSpeakersPlayAndNothingAfterStop) {
  ASSERT_EQ(sat_start(TapSink::on_audio, &sink), SAT_OK);
  auto& pa = shared_pulse();
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(440, 0.6, 48000, 2), "speakers")));
  ASSERT_TRUE(eventually([&] { return sink.tone_done(20000, 4800); }));
  auto tone = sink.loud();
  EXPECT_NEAR(tone_frequency(tone, 48000), 440, 5);
  {
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.rate, 48000);
    EXPECT_EQ(sink.channels, 2u);
  }
  sat_stop();
  ASSERT_TRUE(eventually([] { return client_recordings().empty(); }));
  int calls = sink.calls;
  // With no stream recording on the server, a tone played to its end can reach the sink only
  // through what the tap still held: nothing may.
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(440, 0.2, 48000, 2), "speakers")));
  EXPECT_EQ(sink.calls, calls);
}

TEST_F(PulseTest, TapFollowsTheDefaultOutput) {
  auto& pa = shared_pulse();
  ASSERT_EQ(sat_start(TapSink::on_audio, &sink), SAT_OK);
  ASSERT_TRUE(pa.pactl(
      {"load-module", "module-null-sink", "sink_name=headphones", "rate=44100", "channels=1"}));
  ASSERT_TRUE(pa.pactl({"set-default-sink", "headphones"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink.mutex);
    return sink.rate == 44100;
  }));
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(660, 0.6, 44100, 1), "headphones")));
  ASSERT_TRUE(eventually([&] { return sink.tone_done(15000, 4410); }));
  EXPECT_NEAR(tone_frequency(sink.loud(), 44100), 660, 8);
  EXPECT_TRUE(pa.pactl({"set-default-sink", "speakers"}));
}

TEST_F(PulseTest, OthersPlayingWhilePaplayPlays) {
  auto& pa = shared_pulse();
  EXPECT_EQ(sat_others_playing(), 0);
  pid_t player = pa.play(pa.tone(300, 1.5), "speakers");
  EXPECT_TRUE(eventually([] { return sat_others_playing() == 1; }));
  ASSERT_TRUE(pa.wait_player(player));
  EXPECT_TRUE(eventually([] { return sat_others_playing() == 0; }));
}

// A playing stream gives its player's process id; one whose id is no process id gives none, and
// the log says what it gave.
TEST_F(PulseTest, StreamsGiveTheirPlayersProcessIdOrNone) {
  namespace pulse = quill::native::pulse;
  auto& pa = shared_pulse();
  quill::util::LogCapture log;
  const std::optional<std::string> given[] = {std::nullopt, "not-a-pid", "12abc", "-1"};
  for (const auto& id : given) {
    SCOPED_TRACE(id.value_or("its own"));
    std::vector<std::string> properties;
    if (id) properties.push_back("application.process.id=" + *id);
    const pid_t player = pa.play(pa.tone(300, 5.0), "speakers", properties);
    std::vector<pulse::SinkInput> playing;
    EXPECT_TRUE(eventually([&] {
      auto list = pulse::sink_inputs(pulse::deadline_in(2s));
      if (list) playing = *list;
      return playing.size() == 1;
    }));
    ::kill(player, SIGTERM);
    pa.wait_player(player);
    ASSERT_EQ(playing.size(), 1u);
    if (!id) {
      EXPECT_EQ(playing[0].pid, player);
    } else {
      EXPECT_EQ(playing[0].pid, std::nullopt);
      EXPECT_EQ(log.count("is not a process id: \"" + *id + "\""), 1u);
    }
    ASSERT_TRUE(eventually([] { return pulse::sink_inputs(pulse::deadline_in(2s))->empty(); }));
  }
}

TEST_F(PulseTest, ProbeHearsSignalOnlyWhileSomethingPlays) {
  SkippingClock clock;
  quill::native::pulse::set_clock(&clock);
  std::int32_t signal = -1, others = -1;
  ASSERT_EQ(sat_probe(&signal, &others), 0);
  EXPECT_EQ(signal, 0);
  EXPECT_EQ(others, 0);
  EXPECT_EQ(clock.sleeps, 20);  // the whole second of pauses, skipped

  // With something playing the probe returns as soon as it hears it, well within its second.
  quill::native::pulse::set_clock(nullptr);
  auto& pa = shared_pulse();
  pid_t player = pa.play(pa.tone(440, 4.0), "speakers");
  {
    // An idle null output renders in long blocks until the player's low latency takes hold;
    // wait until a capture hears the tone, so the probe below sees the output as it plays.
    TapSink warm;
    ASSERT_EQ(sat_start(TapSink::on_audio, &warm), SAT_OK);
    ASSERT_TRUE(eventually([&] { return !warm.loud().empty(); }));
    sat_stop();
  }
  ASSERT_EQ(sat_others_playing(), 1);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(sat_probe(&signal, &others), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(signal, 1);
  EXPECT_EQ(others, 1);
  pa.wait_player(player);
  // The probe left nothing recording (the server drops the stream a moment after the stop).
  EXPECT_TRUE(eventually([] { return client_recordings().empty(); }));
}

TEST_F(PulseTest, ProbeDuringCaptureAnswersAtOnceAndLeavesItRunning) {
  ASSERT_EQ(sat_start(TapSink::on_audio, &sink), SAT_OK);
  SkippingClock clock;
  quill::native::pulse::set_clock(&clock);
  std::int32_t signal = -1, others = -1;
  ASSERT_EQ(sat_probe(&signal, &others), 0);
  EXPECT_EQ(clock.sleeps, 0);
  auto& pa = shared_pulse();
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(440, 0.3, 48000, 2), "speakers")));
  EXPECT_TRUE(eventually([&] { return sink.loud().size() > 5000; }));
}

TEST_F(PulseTest, AStartThatRunsOutOfTimeFailsAndLeavesNothing) {
  auto& pa = shared_pulse();
  ASSERT_EQ(sat_others_playing(), 0);  // connected before the server stops answering
  quill::util::FakeClock clock;
  quill::native::pulse::set_clock(&clock);
  ASSERT_EQ(::kill(pa.pid(), SIGSTOP), 0);
  std::atomic<int> result{1};
  std::thread starter([&] { result = sat_start(TapSink::on_audio, &sink); });
  while (result == 1) {
    if (clock.wait_for_sleepers(1, 50ms)) clock.advance(6s);
  }
  starter.join();
  ::kill(pa.pid(), SIGCONT);
  quill::native::pulse::set_clock(nullptr);
  EXPECT_EQ(result, SAT_NO_SERVER);
  // A late answer creates the stream after all; it is closed as soon as it arrives. A query on
  // the same connection is answered after that stream's request, so once it returns the stream
  // has been created and its close asked for.
  (void)sat_others_playing();
  EXPECT_TRUE(eventually([] { return client_recordings().empty(); }));
  EXPECT_EQ(sink.calls, 0);
  // The server answers again: a start works.
  EXPECT_EQ(sat_start(TapSink::on_audio, &sink), SAT_OK);
}

// The server stops answering after the stream was asked for: the open runs out of time while
// the stream is still being created, and that stream must not go on recording once it exists.
TEST_F(PulseTest, AStreamGivenUpWhileTheServerCreatesItIsClosedOnceItExists) {
  namespace pulse = quill::native::pulse;
  auto& pa = shared_pulse();
  ASSERT_EQ(sat_others_playing(), 0);  // connected before the server stops answering
  quill::util::FakeClock clock;
  pulse::set_clock(&clock);
  ASSERT_EQ(::kill(pa.pid(), SIGSTOP), 0);
  std::atomic<int> result{0};  // 0 running, 1 opened, 2 refused
  std::thread opener([&] {
    auto stream = pulse::RecordStream::open(
        "fake_mic", 48000, 1, false, "given up",
        [](const float*, std::uint32_t, std::uint32_t, double) {}, nullptr,
        pulse::deadline_in(std::chrono::seconds(5)));
    result = stream ? 1 : 2;
  });
  while (result == 0) {
    if (clock.wait_for_sleepers(1, 50ms)) clock.advance(6s);
  }
  opener.join();
  ::kill(pa.pid(), SIGCONT);
  pulse::set_clock(nullptr);
  EXPECT_EQ(result, 2);
  // The server creates the stream after all; a query on the same connection is answered after
  // that request, so once it returns the stream exists and its close has been asked for.
  (void)sat_others_playing();
  EXPECT_TRUE(eventually([] { return client_recordings().empty(); }));
}

struct SacSink {
  std::mutex mutex;
  std::vector<float> samples;
  static void on_audio(const std::int16_t* s, std::size_t n, void* ctx) {
    auto* self = static_cast<SacSink*>(ctx);
    std::lock_guard lock(self->mutex);
    for (std::size_t i = 0; i < n; ++i) self->samples.push_back(s[i] / 32768.0f);
  }
  std::vector<float> loud() {
    std::lock_guard lock(mutex);
    std::vector<float> out;
    for (float v : samples)
      if (!out.empty() || std::fabs(v) > 0.05f) out.push_back(v);
    while (!out.empty() && std::fabs(out.back()) < 0.05f) out.pop_back();
    return out;
  }
  bool tone_done(std::size_t min_loud, std::size_t quiet) {
    std::lock_guard lock(mutex);
    return ::tone_done(samples, min_loud, quiet);
  }
};

TEST_F(PulseTest, ScreenCapturePathDeliversTheToneAt24kAndRefusesASecondStart) {
  SacSink sink;
  struct StopFirst {  // the capture stops before the sink goes, however the test ends
    ~StopFirst() { sac_stop(); }
  } stop_first;
  ASSERT_EQ(sac_start(SacSink::on_audio, &sink), SAC_OK);
  EXPECT_EQ(sac_start(SacSink::on_audio, &sink), SAC_ALREADY_RUNNING);
  auto& pa = shared_pulse();
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(500, 0.6, 48000, 2), "speakers")));
  ASSERT_TRUE(eventually([&] { return sink.tone_done(10000, 2400); }));
  EXPECT_NEAR(tone_frequency(sink.loud(), 24000), 500, 6);
  sac_stop();
  sac_stop();  // idle: nothing
}

TEST_F(PulseTest, MicrophoneStreamHearsMicfeedAndReportsItsRemoval) {
  namespace ai = quill::native::audio_input;
  auto& pa = shared_pulse();
  auto mic = ai::default_device();
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->name, "fake_mic");
  auto config = ai::default_config(*mic);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->rate, 48000u);
  EXPECT_EQ(config->channels, 1);
  std::mutex m;
  std::vector<float> got;
  std::atomic<int> errors{0};
  auto stream = ai::build(
      *mic, *config,
      [&](const float* s, std::size_t n) {
        std::lock_guard lock(m);
        got.insert(got.end(), s, s + n);
      },
      [&](const std::string&) { ++errors; });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(440, 0.6), "micfeed")));
  auto loud_part = [&] {
    std::lock_guard lock(m);
    std::vector<float> loud;
    for (float v : got)
      if (!loud.empty() || std::fabs(v) > 0.05f) loud.push_back(v);
    while (!loud.empty() && std::fabs(loud.back()) < 0.05f) loud.pop_back();
    return loud;
  };
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return tone_done(got, 25000, 4800);
  }));
  auto loud = loud_part();
  EXPECT_NEAR(tone_frequency(loud, 48000), 440, 5);

  // Unplugging the microphone: the stream reports an error once.
  auto modules = pa.pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  std::string index;
  std::istringstream lines(*modules);
  for (std::string line; std::getline(lines, line);)
    if (line.find("module-remap-source") != std::string::npos)
      index = line.substr(0, line.find('\t'));
  ASSERT_FALSE(index.empty());
  ASSERT_TRUE(pa.pactl({"unload-module", index}));
  EXPECT_TRUE(eventually([&] { return errors == 1; }));
  stream->reset();
  EXPECT_TRUE(
      pa.pactl({"load-module", "module-remap-source", "source_name=fake_mic",
                "master=micfeed.monitor", "source_properties=device.description=fake_mic"}));
  EXPECT_TRUE(pa.pactl({"set-default-source", "fake_mic"}));
}

TEST(Lid, ReadsTheAcpiStateAndKnowsWhenItCannot) {
  quill::test::TempDir dir;
  EXPECT_EQ(quill::native::linux_lid::lid_closed_in(dir.path() / "none"), std::nullopt);
  EXPECT_EQ(quill::native::linux_lid::lid_closed_in(dir.path()), std::nullopt);
  std::filesystem::create_directories(dir.path() / "LID0");
  std::ofstream(dir.path() / "LID0" / "state") << "state:      closed\n";
  EXPECT_EQ(quill::native::linux_lid::lid_closed_in(dir.path()), true);
  std::ofstream(dir.path() / "LID0" / "state") << "state:      open\n";
  EXPECT_EQ(quill::native::linux_lid::lid_closed_in(dir.path()), false);
}

}  // namespace
