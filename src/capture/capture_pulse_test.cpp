// The meeting microphone and the system-audio thread on a private sound server.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "capture/notes_mic.h"
#include "capture/system_audio_thread.h"
#include "support/eventually.h"
#include "support/audio_fixtures.h"
#include "support/pulse_server.h"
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
  EXPECT_TRUE(eventually([&] {
    auto out = pa.pactl({"list", "short", "source-outputs"});
    return out && out->find("protocol-native") == std::string::npos;
  }));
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
    auto [tx, rx] = util::make_channel<system_audio::Msg>();
    tx_ = std::move(tx);
    thread_ = *util::spawn_thread("system-audio", 0, [rx = std::move(rx)]() mutable {
      system_audio::run(std::move(rx), nullptr);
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
  ASSERT_TRUE(eventually([&] { return loud(got->copy()).size() > 17000; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(tone_frequency(loud(got->copy()), 24000), 440, 6);

  // Another default output: still captured.
  ASSERT_TRUE(pa.pactl({"load-module", "module-null-sink", "sink_name=hdmi", "channels=2"}));
  ASSERT_TRUE(pa.pactl({"set-default-sink", "hdmi"}));
  std::this_thread::sleep_for(300ms);
  auto before = got->copy().size();
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(880, 0.8, 48000, 2), "hdmi")));
  ASSERT_TRUE(eventually([&] {
    auto all = got->copy();
    std::vector<std::int16_t> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return loud(after).size() > 17000;
  }));
  std::this_thread::sleep_for(100ms);
  auto all = got->copy();
  std::vector<std::int16_t> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_NEAR(tone_frequency(loud(after), 24000), 880, 10);

  tx_.send(system_audio::msg::Stop{});
  ASSERT_TRUE(eventually([] { return !system_audio::capturing(); }));
  std::this_thread::sleep_for(100ms);
  auto stopped = got->copy().size();
  ASSERT_TRUE(pa.wait_player(pa.play(pa.tone(440, 0.3, 48000, 2), "hdmi")));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got->copy().size(), stopped);
  EXPECT_TRUE(pa.pactl({"set-default-sink", "speakers"}));
}

}  // namespace
}  // namespace quill
