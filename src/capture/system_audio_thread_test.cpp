/*
 * Runs run() on a real thread against a fake native layer and a fake clock, and checks what
 * reaches the sink, the interface, the log and stderr. The fixture sends control messages and
 * moves the clock on by hand, while the tests feed sound blocks to the fake, so a loss and its
 * reopening don't have to wait out real periods. The plain tests call push() and capturing()
 * directly or check the permission probe of audio_capture. The code under test keeps its state in
 * globals, so each test resets them before using them.
 */
#include "capture/system_audio_thread.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "capture/audio_capture.h"
#include "capture/notes.h"
#include "platform/native/fake/audio_fake.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "util/thread.h"

namespace quill::system_audio {
namespace {

using namespace std::chrono_literals;
namespace fake = native::fake;

using test::eventually;

// What a recording's sink received, and whether the sink is gone.
struct Received {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::atomic<bool> dropped{false};
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

struct DropFlag {
  std::shared_ptr<Received> r;
  // Runs when the last copy of the sink is gone, which is how a test sees that the relay has
  // ended. The check on r covers a flag that was never given one.
  ~DropFlag() {
    if (r) r->dropped = true;
  }
};

Sink sink_into(std::shared_ptr<Received> r) {
  auto flag = std::make_shared<DropFlag>();  // made in place: a temporary would set the flag
  flag->r = r;
  return [r, flag](std::vector<std::uint8_t> bytes) {
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::lock_guard lock(r->mutex);
    // Low byte first: FF 3F gives 0x3FFF, which is 16383.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      r->samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  };
}

class SystemAudioThread : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_system_audio();
    reset_for_tests();
    audio_capture::reset_for_tests();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    util::install_log_sinks({sink}, nullptr);
    auto [tx, rx] = util::make_channel<Msg>();
    tx_ = std::move(tx);
    thread_ = *util::spawn_thread("system-audio", 0, [this, rx = std::move(rx)]() mutable {
      run(
          std::move(rx),
          [this](const char* event, const std::string& text) {
            std::lock_guard lock(mutex_);
            notices_.push_back(std::string(event) + ": " + text);
          },
          clock_);
    });
  }
  void TearDown() override {
    // The fixture holds the only sender, so dropping it makes run() return; join() before that
    // would wait for ever.
    tx_ = {};
    thread_.join();
  }
  // Sends a message and waits until the thread handled it (the fake logs the last call).
  void send(Msg m, const char* last_call) {
    // The same call may already be the last one, as when two starts follow each other, so the log
    // must also have grown. The wait ends at the call itself: what the thread does after it, such
    // as emitting a notice, may still be to come.
    auto before = fake::system_audio_state().calls.size();
    ASSERT_TRUE(tx_.send(std::move(m)));
    ASSERT_TRUE(eventually([&] {
      auto calls = fake::system_audio_state().calls;
      return calls.size() > before && calls.back() == last_call;
    }));
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  // Moves the thread's clock on by one check once the thread waits for it.
  void next_check() {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(REOPEN_EVERY);
  }
  // Checks until `done` holds. On a busy machine an advance can come before the thread is back
  // in its wait (it then waits a whole period from the later time), so each poll that finds it
  // waiting moves the clock on again.
  bool checks_until(const std::function<bool()>& done) {
    return eventually([&] {
      if (done()) return true;
      if (clock_.sleepers() > 0) clock_.advance(REOPEN_EVERY);
      return done();
    });
  }
  std::size_t count_calls(const char* name) {
    auto calls = fake::system_audio_state().calls;
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
  }

  util::FakeClock clock_;
  Tx tx_;
  util::Thread thread_;
  std::mutex mutex_;
  std::vector<std::string> notices_;
  std::ostringstream log_;
};

TEST_F(SystemAudioThread, StartDeliversConvertedAudioAndStopEndsIt) {
  auto r = std::make_shared<Received>();
  testing::internal::CaptureStderr();
  send(msg::Start{sink_into(r)}, "sat_start");
  // No waiting needed: the relay is in its slot before sat_start is called.
  EXPECT_TRUE(capturing());
  // 960 frames of two channels at 48 kHz last 20 ms, which is 480 samples at 24 kHz.
  std::vector<float> block(960 * 2, 0.5f);
  ASSERT_TRUE(fake::sat_deliver(block.data(), 960, 2, 48000));
  ASSERT_TRUE(eventually([&] { return r->size() == 480; }));
  // 0.5 * 32767 is 16383.5, cut toward zero.
  EXPECT_EQ(r->samples.front(), 16383);
  send(msg::Stop{}, "sat_stop");
  std::string err = testing::internal::GetCapturedStderr();
  // A start first stops whatever ran, so "stopping capture" is printed ahead of the success line
  // and the call list below begins with both stops.
  EXPECT_EQ(err,
            "[system-audio] starting capture (ProcessTap)...\n"
            "[system-audio] stopping capture\n"
            "[system-audio] capture started successfully\n"
            "[system-audio] stopping capture\n");
  EXPECT_EQ(
      fake::system_audio_state().calls,
      (std::vector<std::string>{"sac_stop", "sat_stop", "sat_start", "sac_stop", "sat_stop"}));
  EXPECT_FALSE(fake::sat_deliver(block.data(), 960, 2, 48000));
  EXPECT_FALSE(capturing());
  EXPECT_TRUE(eventually([&] { return r->dropped.load(); }));
  EXPECT_TRUE(notices().empty());
}

TEST_F(SystemAudioThread, ASecondStartRestartsIntoTheNewSink) {
  auto first = std::make_shared<Received>();
  auto second = std::make_shared<Received>();
  send(msg::Start{sink_into(first)}, "sat_start");
  std::vector<float> block(480, 0.25f);
  ASSERT_TRUE(fake::sat_deliver(block.data(), 480, 1, 24000));
  send(msg::Start{sink_into(second)}, "sat_start");
  ASSERT_TRUE(fake::sat_deliver(block.data(), 480, 1, 24000));
  ASSERT_TRUE(eventually([&] { return second->size() == 480; }));
  // The first relay drops its sink after its queue is empty, so from here on its sample count is
  // final.
  EXPECT_TRUE(eventually([&] { return first->dropped.load(); }));
  EXPECT_EQ(first->size(), 480u);  // what was queued before the restart still reached it
  auto calls = fake::system_audio_state().calls;
  // One from each start; no Stop was sent.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "sat_stop"), 2);
}

TEST_F(SystemAudioThread, AFailedStartIsReportedAndLeavesNoRelay) {
  // -7 and 5 have no text of their own and take the default.
  struct Case {
    int code;
    const char* reason;
  } cases[] = {{-13, "tap device start failed"},
               {-10, "process tap creation failed"},
               {-2, "getShareableContent failed (Screen Recording permission denied?)"},
               {-7, "unknown error"},
               {5, "unknown error"}};
  for (const auto& c : cases) EXPECT_STREQ(reason(c.code), c.reason) << c.code;

  fake::set_system_audio_results(-13, 0);
  auto r = std::make_shared<Received>();
  testing::internal::CaptureStderr();
  send(msg::Start{sink_into(r)}, "sat_start");
  // The notice is the last step of a failed start, so the output, the log line and the emptied
  // relay slot can be checked without further waiting.
  ASSERT_TRUE(eventually([&] { return !notices().empty(); }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[system-audio] start failed: code=-13 (tap device start failed)\n"),
            std::string::npos);
  EXPECT_NE(log_.str().find("notes: no system audio, recording the mic only: system audio start "
                            "failed: code=-13 (tap device start failed)"),
            std::string::npos);
  EXPECT_EQ(notices(), (std::vector<std::string>{
                           "notes-notice: System audio isn't available, so only your side of "
                           "the call is being recorded."}));
  EXPECT_FALSE(capturing());
  EXPECT_TRUE(eventually([&] { return r->dropped.load(); }));
  // The thread goes on: a later start works.
  fake::set_system_audio_results(0, 0);
  send(msg::Start{sink_into(std::make_shared<Received>())}, "sat_start");
  EXPECT_TRUE(capturing());
}

TEST_F(SystemAudioThread, ALostCaptureIsReopenedIntoTheSameSinkAndBothChangesAreTold) {
  auto r = std::make_shared<Received>();
  send(msg::Start{sink_into(r)}, "sat_start");
  std::vector<float> block(480, 0.25f);
  ASSERT_TRUE(fake::sat_deliver(block.data(), 480, 1, 24000));
  // A capture that delivers is only checked.
  next_check();
  next_check();
  EXPECT_EQ(count_calls("sat_start"), 1u);

  // The sound server goes away and doesn't answer the first reopens.
  fake::lose_sat();
  fake::set_system_audio_results(SAT_NO_SERVER, 0);
  // Each check tries to reopen it again.
  ASSERT_TRUE(checks_until([&] { return count_calls("sat_start") >= 3; }));
  EXPECT_EQ(notices(), (std::vector<std::string>{std::string("notes-notice: ") + LOST}));
  // The loss leaves the relay in its slot, and that is what capturing() goes by here.
  EXPECT_TRUE(capturing());

  // It answers again: the capture runs into the recording's sink as before.
  fake::set_system_audio_results(0, 0);
  // BACK is emitted after its log line, so the log read below already holds the loss and the
  // return.
  ASSERT_TRUE(checks_until([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices()[0],
            "notes-notice: System audio stopped, so only your side of the call is being recorded.");
  EXPECT_EQ(notices()[1],
            "notes-notice: System audio is back, so both sides of the call are being recorded.");
  ASSERT_TRUE(fake::sat_deliver(block.data(), 480, 1, 24000));
  // 480 samples from before the loss and 480 from after it, in one sink.
  ASSERT_TRUE(eventually([&] { return r->size() == 960; }));
  EXPECT_FALSE(r->dropped.load());
  const auto log = log_.str();
  EXPECT_NE(log.find("notes: system audio lost, recording the mic only until it is back"),
            std::string::npos);
  EXPECT_NE(log.find("notes: system audio reopened"), std::string::npos);
  // The reopens that failed are logged once.
  std::size_t fails = 0;
  for (auto at = log.find("doesn't reopen yet"); at != std::string::npos;
       at = log.find("doesn't reopen yet", at + 1))
    ++fails;
  EXPECT_EQ(fails, 1u);

  // Stopped: nothing is checked or reopened any more.
  send(msg::Stop{}, "sat_stop");
  const auto starts = count_calls("sat_start");
  // The stop has cleared the state run() keeps, so it waits for a message without a deadline and
  // three periods on the clock wake nothing.
  clock_.advance(REOPEN_EVERY * 3);
  // Nothing must happen: the thread gets real time in which a check or a start would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count_calls("sat_start"), starts);
  EXPECT_EQ(notices().size(), 2u);
}

TEST(SystemAudio, CapturingWhileADictationPressOrANoteIsBusy) {
  reset_for_tests();
  EXPECT_FALSE(capturing());
  std::atomic<bool> press{true};
  set_dictation_press([&] { return press.load(); });
  EXPECT_TRUE(capturing());
  press = false;
  EXPECT_FALSE(capturing());
  {
    notes::Busy busy(42);
    EXPECT_TRUE(capturing());
  }
  EXPECT_FALSE(capturing());
  // The function refers to the local flag, which goes away here, and reset_for_tests() would leave
  // it plugged in.
  set_dictation_press(nullptr);
}

TEST(SystemAudio, TheHeardMarkerIsWrittenOnceOnTheFirstSound) {
  reset_for_tests();
  test::TempDir dir;
  const auto marker = dir.path() / "system-audio-heard";
  set_heard_path(marker);
  std::vector<std::uint8_t> zeros(64, 0);
  push(zeros);
  EXPECT_FALSE(heard());
  // The samples 0 and 256: just the last byte isn't zero, so the scan has to reach the end.
  std::vector<std::uint8_t> sound = {0, 0, 0, 1};
  // No relay is in place, so the sound itself is dropped; the heard flag is set before the slot is
  // looked at.
  push(sound);
  EXPECT_TRUE(heard());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  // Removed so that a second write would show up as a new file.
  std::filesystem::remove(marker);
  push(sound);
  // No second writer may start: real time in which its file would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(marker));  // once per run
}

TEST(CapturePermission, ProbeReadings) {
  // ok is false in one row: the probe worked, others play, nothing was heard and no marker exists.
  // A failed probe isn't taken as a refusal. verified needs a signal now or the marker from
  // before.
  struct Case {
    const char* what;
    int result, signal, others;
    bool heard;
    bool ok, verified;
  } cases[] = {
      {"nothing playing", 0, 0, 0, false, true, false},
      {"others play, silence heard", 0, 0, 1, false, false, false},
      {"sound heard", 0, 1, 1, false, true, true},
      {"heard in an earlier run", 0, 0, 1, true, true, true},
      {"probe failed", -10, 0, 0, false, true, false},
      {"probe failed, heard before", -10, 0, 0, true, true, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    reset_for_tests();
    audio_capture::reset_for_tests();
    fake::reset_system_audio();
    auto path = dir.path() / "heard";
    set_heard_path(path);
    // Stands for an earlier run: the heard flag in memory was reset, but the file is there.
    if (c.heard) std::ofstream(path).put('\0');
    fake::set_probe(c.result, c.signal, c.others);
    auto probes = audio_capture::PROBES.load();
    auto p = audio_capture::check_capture_permission();
    EXPECT_EQ(p.permission, "System Audio Recording Only") << c.what;
    EXPECT_EQ(p.ok, c.ok) << c.what;
    EXPECT_EQ(p.verified, c.verified) << c.what;
    EXPECT_EQ(audio_capture::PROBES.load(), probes + 1) << c.what;
    EXPECT_FALSE(audio_capture::PROBING.load());
  }
}

TEST(CapturePermission, NoProbeDuringARecordingOnlyTheCachedAnswer) {
  reset_for_tests();
  audio_capture::reset_for_tests();
  fake::reset_system_audio();
  notes::Busy busy(7);
  // With a note busy and nothing cached, the answer is the default: ok but not verified.
  auto first = audio_capture::check_capture_permission();
  EXPECT_EQ(first, (audio_capture::CapturePermission{"System Audio Recording Only", true, false}));
  busy.release();
  fake::set_probe(0, 0, 1);  // refused
  auto probed = audio_capture::check_capture_permission();
  EXPECT_FALSE(probed.ok);
  notes::Busy again(8);
  auto cached = audio_capture::check_capture_permission();
  // ok is false here, unlike in the first answer, so this is the earlier probe's result and not
  // the default.
  EXPECT_EQ(cached,
            (audio_capture::CapturePermission{"System Audio Recording Only", false, false}));
  auto calls = fake::system_audio_state().calls;
  // Three checks, one probe: the two made while a note was busy didn't reach the native layer.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "sat_probe"), 1);
}

}  // namespace
}  // namespace quill::system_audio
