// The meeting microphone and the system-audio thread on a private sound server.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "capture/notes_mic.h"
#include "capture/system_audio_thread.h"
#include "platform/native/system_audio_tap.h"
#include "support/audio_fixtures.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::shared_pulse;

using test::tone_frequency;

std::vector<float> loud(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  for (auto s : samples) {
    float v = s / 32768.0f;
    if (!out.empty() || std::fabs(v) > 0.05f) out.push_back(v);
  }
  while (!out.empty() && std::fabs(out.back()) < 0.05f) out.pop_back();
  return out;
}

using test::eventually;

// Whether a whole tone has reached the sink: more than `min_loud` loud samples, and after them
// the monitor's silence for 100 ms (at 24 kHz), so its last buffers are in too.
bool tone_arrived(const std::vector<std::int16_t>& samples, std::size_t min_loud) {
  if (loud(samples).size() <= min_loud) return false;
  std::size_t quiet = 0;
  for (auto it = samples.rbegin(); it != samples.rend() && std::abs(*it) <= 0.05f * 32768; ++it)
    ++quiet;
  return quiet >= 2400;
}

// Whether a client's recording stream is on the source named `source` (a sink's ".monitor").
bool recording_from(const test::PulseServer& pa, const std::string& source) {
  auto sources = pa.pactl({"list", "short", "sources"});
  auto outputs = pa.pactl({"list", "short", "source-outputs"});
  if (!sources || !outputs) return false;
  std::string wanted;
  std::istringstream in(*sources);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    if (name == source) wanted = index;
  }
  std::istringstream streams(*outputs);
  for (std::string line; std::getline(streams, line);) {
    std::istringstream fields(line);
    std::string index, on, client;
    fields >> index >> on >> client;
    if (!wanted.empty() && on == wanted && client != "-") return true;
  }
  return false;
}

// Whether no client records any more (the remapped microphone's stream belongs to a module).
bool no_client_records(const test::PulseServer& pa) {
  auto out = pa.pactl({"list", "short", "source-outputs"});
  return out && out->find("protocol-native") == std::string::npos;
}

TEST(NotesMicOnTheServer, OpenDeliversTheToneAsMicAudio) {
  auto& pa = shared_pulse();
  auto [tx, rx] = util::make_channel<notes::Msg>();
  ASSERT_TRUE(notes_mic::open_notes_mic("default", tx));
  EXPECT_TRUE(notes::NOTES_MIC);
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(440, 0.8), "micfeed")));
  std::vector<std::int16_t> all;
  std::size_t smallest = SIZE_MAX;
  ASSERT_TRUE(eventually([&] {
    while (auto m = rx.try_recv()) {
      auto& audio = std::get<notes::msg::MicAudio>(*m);
      smallest = std::min(smallest, audio.samples.size());
      all.insert(all.end(), audio.samples.begin(), audio.samples.end());
    }
    return loud(all).size() > 17000;
  }));
  EXPECT_GE(smallest, 1200u);
  EXPECT_NEAR(tone_frequency(loud(all), 24000), 440, 6);
  notes_mic::close_notes_mic();
  EXPECT_FALSE(notes::NOTES_MIC);
  // The device closes: no client records any more.
  EXPECT_TRUE(eventually([&] { return no_client_records(pa); }));
}

TEST(NotesMicOnTheServer, CheckMic) {
  shared_pulse();
  EXPECT_TRUE(notes_mic::check_mic(std::nullopt));
  EXPECT_TRUE(notes_mic::check_mic("fake_mic"));
  EXPECT_EQ(notes_mic::check_mic("No Such Mic").error(), "not_found");
  EXPECT_EQ(notes_mic::check_mic("Monitor of speakers").error(), "not_found");
}

struct Collected {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::vector<std::int16_t> copy() {
    std::lock_guard lock(mutex);
    return samples;
  }
};

class SystemAudioOnTheServer : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_pulse();
    system_audio::reset_for_tests();
    util::install_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)}, nullptr);
    auto [tx, rx] = util::make_channel<system_audio::Msg>();
    tx_ = std::move(tx);
    thread_ = *util::spawn_thread("system-audio", 0, [this, rx = std::move(rx)]() mutable {
      system_audio::run(
          std::move(rx),
          [this](const char* event, const std::string& text) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(event) + ": " + text);
          },
          clock_);
    });
  }
  void TearDown() override {
    tx_.send(system_audio::msg::Stop{});
    tx_ = {};
    thread_.join();
  }
  system_audio::Sink sink(std::shared_ptr<Collected> c) {
    return [c](std::vector<std::uint8_t> bytes) {
      std::lock_guard lock(c->mutex);
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        c->samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    };
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Moves the thread's clock on by one check once the thread waits for it.
  void next_check() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(system_audio::REOPEN_EVERY);
  }

  util::FakeClock clock_;
  std::ostringstream log_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  system_audio::Tx tx_;
  util::Thread thread_;
};

TEST_F(SystemAudioOnTheServer, SpeakersReachTheSinkAt24kUntilStopAndAfterADefaultChange) {
  auto& pa = shared_pulse();
  auto got = std::make_shared<Collected>();
  tx_.send(system_audio::msg::Start{sink(got)});
  ASSERT_TRUE(eventually([] { return system_audio::capturing(); }));
  // The capture runs once a buffer (silence) arrives.
  ASSERT_TRUE(eventually([&] { return !got->copy().empty(); }));
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(440, 0.8, 48000, 2), "speakers")));
  ASSERT_TRUE(eventually([&] { return tone_arrived(got->copy(), 17000); }));
  EXPECT_NEAR(tone_frequency(loud(got->copy()), 24000), 440, 6);

  // Another default output: still captured, once the capture records its monitor.
  ASSERT_TRUE(pa.pactl({"load-module", "module-null-sink", "sink_name=hdmi", "channels=2"}));
  ASSERT_TRUE(pa.pactl({"set-default-sink", "hdmi"}));
  ASSERT_TRUE(eventually([&] { return recording_from(pa, "hdmi.monitor"); }));
  auto before = got->copy().size();
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(880, 0.8, 48000, 2), "hdmi")));
  ASSERT_TRUE(eventually([&] {
    auto all = got->copy();
    std::vector<std::int16_t> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return tone_arrived(after, 17000);
  }));
  auto all = got->copy();
  std::vector<std::int16_t> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_NEAR(tone_frequency(loud(after), 24000), 880, 10);

  tx_.send(system_audio::msg::Stop{});
  ASSERT_TRUE(eventually([] { return !system_audio::capturing(); }));
  ASSERT_TRUE(eventually([&] { return no_client_records(pa); }));
  auto stopped = got->copy().size();
  // With no stream recording on the server, a tone played to its end can reach the sink only
  // through what the capture still held: nothing may.
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(440, 0.3, 48000, 2), "hdmi")));
  EXPECT_EQ(got->copy().size(), stopped);
  EXPECT_TRUE(pa.pactl({"set-default-sink", "speakers"}));
}

// The sound server crashes during a recording and is started again on the same socket: the
// other side is captured again into the same sink, and the loss and the return are logged and
// told to the window.
TEST_F(SystemAudioOnTheServer, TheOtherSideComesBackAfterTheSoundServerRestarts) {
  auto& pa = shared_pulse();
  auto got = std::make_shared<Collected>();
  tx_.send(system_audio::msg::Start{sink(got)});
  ASSERT_TRUE(eventually([&] { return !got->copy().empty(); }));
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(440, 0.5, 48000, 2), "speakers")));
  ASSERT_TRUE(eventually([&] { return loud(got->copy()).size() > 10000; }));

  pa.crash();
  ASSERT_TRUE(eventually([] { return sat_lost() == 1; }));
  next_check();  // lost: told, and a reopen fails while no server answers
  ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
  EXPECT_EQ(events()[0],
            "notes-notice: System audio stopped, so only your side of the call is being recorded.");

  ASSERT_TRUE(pa.start_again());
  next_check();
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }));
  EXPECT_EQ(events()[1],
            "notes-notice: System audio is back, so both sides of the call are being recorded.");
  const auto before = got->copy().size();
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(660, 0.8, 48000, 2), "speakers")));
  auto after = [&] {
    auto all = got->copy();
    return std::vector<std::int16_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };
  ASSERT_TRUE(eventually([&] { return tone_arrived(after(), 17000); }));
  EXPECT_NEAR(tone_frequency(loud(after()), 24000), 660, 8);
  EXPECT_TRUE(system_audio::capturing());
  EXPECT_NE(log_.str().find("system audio: capture lost: "), std::string::npos);
  EXPECT_NE(log_.str().find("notes: system audio lost, recording the mic only until it is back"),
            std::string::npos);
  EXPECT_NE(log_.str().find("notes: system audio reopened"), std::string::npos);
}

}  // namespace
}  // namespace quill
