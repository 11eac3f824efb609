/*
 * Drives the microphone thread and its commands against fake devices. The fixture installs two
 * inputs, a channel in the controller's place and a log sink; the tests open by name, then feed
 * blocks and read MicAudio back, or check which ids were opened and how many streams remain. MIC,
 * NOTES_MIC and the fakes are process-wide, so SetUp resets them before each test. A dropped
 * microphone closes on its own thread, so several checks wait for the stream count instead of
 * reading it once.
 */
#include "capture/notes_mic.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/native/devices.h"
#include "platform/native/fake/audio_fake.h"
#include "support/eventually.h"
#include "util/log.h"

namespace quill::notes_mic {
namespace {

using namespace std::chrono_literals;
namespace fake = native::fake;

using test::eventually;

// An empty error lets that step succeed. `build_error` fails the building of the stream and
// `play_error` its start after a good build; spawn hands back either text unchanged.
fake::FakeDevice device(std::string name, std::string id, std::string build_error = "",
                        std::string play_error = "") {
  fake::FakeDevice d;
  d.name = std::move(name);
  d.id = std::move(id);
  d.build_error = std::move(build_error);
  d.play_error = std::move(play_error);
  return d;
}

// Permission 0 is not asked yet, where `ask_answer` gives the reply to the prompt; 3 is allowed
// and other values are refused.
fake::DcState dc(std::int32_t permission, bool ask_answer = true) {
  fake::DcState s;
  s.permission = permission;
  s.ask_answer = ask_answer;
  return s;
}

mic_choice::Device dev(std::string name, bool def = false) {
  return {std::move(name), mic_choice::Transport::Other, false, def};
}

class NotesMicTest : public ::testing::Test {
 protected:
  // Also called in the middle of a test to start over, so it has to work with state left behind.
  // It makes a new channel but doesn't empty `log_`.
  void SetUp() override {
    fake::reset_dc();
    fake::reset_audio_input();
    fake::DcState state;
    // The same two devices are described twice, here for the choice and below for the opening. The
    // names must match, since a microphone is chosen by name, while the tests check the ids.
    state.inputs = {{"USB Mic", DC_TRANSPORT_USB, true, false}, {"Desk Mic", 0, false, false}};
    fake::set_dc_state(state);
    fake::set_devices({device("USB Mic", "usb"), device("Desk Mic", "desk")}, "usb");
    mic_choice::reset_for_tests();
    close_notes_mic();
    notes::NOTES_MIC = false;
    auto [tx, rx] = util::make_channel<notes::Msg>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    util::install_log_sinks({sink}, nullptr);
  }
  void TearDown() override {
    close_notes_mic();
    EXPECT_TRUE(eventually([] { return fake::open_streams() == 0; }));
    set_clock(nullptr);
  }
  // An empty result means that nothing came within 5 seconds or that the message was of another
  // kind, so a check on the size catches both.
  std::vector<std::int16_t> next_audio() {
    auto m = rx_.recv_for(5s);
    if (!m) return {};
    auto* audio = std::get_if<notes::msg::MicAudio>(&*m);
    return audio ? audio->samples : std::vector<std::int16_t>{};
  }
  notes::NotesTx tx_;
  notes::NotesRx rx_;
  std::ostringstream log_;
};

TEST_F(NotesMicTest, SpawnOpensTheChosenDeviceAndSendsAtLeast1200Samples) {
  auto mic = spawn({{dev("USB Mic", true), dev("Desk Mic")}, "Desk Mic"}, tx_);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(fake::opened_ids(), std::vector<std::string>{"desk"});
  EXPECT_NE(log_.str().find("notes: mic Desk Mic 48000 Hz, 2 ch, native (no voice processing)"),
            std::string::npos);
  // One block is 512 stereo frames at 48 kHz, which become 256 mono samples at 24 kHz. Four blocks
  // give 1,024, below the 1,200 a message needs; the fifth makes 1,280 and all of them go out
  // together. 0.5 of 32,767 is 16,383.5, hence the 16383 expected below.
  std::vector<float> block(512 * 2);
  for (std::size_t i = 0; i < 512; ++i) {
    block[2 * i] = 0.5f;
    block[2 * i + 1] = 0.5f;
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(fake::feed(block), 1);
  EXPECT_FALSE(rx_.try_recv());  // 1,024 samples: still pending
  ASSERT_EQ(fake::feed(block), 1);
  auto samples = next_audio();
  ASSERT_EQ(samples.size(), 1280u);  // all of them, not only 1,200
  for (auto s : samples) ASSERT_EQ(s, 16383);
  EXPECT_EQ(fake::open_streams(), 1);
  mic = std::unexpected(std::string("dropped"));  // dropping the handle closes the device
  EXPECT_TRUE(eventually([] { return fake::open_streams() == 0; }));
}

TEST_F(NotesMicTest, SpawnFallsBackToTheDefaultAndReportsFailures) {
  auto mic = spawn({{}, "Gone Mic"}, tx_);
  ASSERT_TRUE(mic);
  EXPECT_EQ(fake::opened_ids().back(), "usb");

  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"access denied", [] { fake::set_dc_state(dc(2)); }, "Microphone access is off for Quill."},
      {"never asked, refused", [] { fake::set_dc_state(dc(0, false)); },
       "Microphone access is off for Quill."},
      {"no device", [] { fake::set_devices({}, std::nullopt); }, "No microphone found."},
      {"no configuration",
       [] {
         auto d = device("M", "m");
         d.config = std::nullopt;
         fake::set_devices({d}, "m");
       },
       "The device has no input configuration."},
      {"stream not built", [] { fake::set_devices({device("M", "m", "busy")}, "m"); }, "busy"},
      {"stream not started", [] { fake::set_devices({device("M", "m", "", "no start")}, "m"); },
       "no start"},
  };
  for (const auto& c : cases) {
    // Each case breaks one thing, so the working state must come back first; otherwise the refused
    // permission of the first case would hide the errors of the later ones.
    SetUp();
    c.setup();
    auto r = spawn({{}, std::nullopt}, tx_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// The third case has no devices and no pick, which is no reason to move although the list differs.
// The fourth and fifth show that the order of the inputs and the default mark both count as a
// change, even with the same names.
TEST_F(NotesMicTest, WhyMove) {
  Choice now{{dev("A", true), dev("B")}, "A"};
  struct Case {
    bool force, failed;
    Choice next;
    std::optional<std::string> why;
  } cases[] = {
      {true, false, {{}, std::nullopt}, "reopen asked"},
      {false, true, now, "stream error"},
      {false, false, {{}, std::nullopt}, std::nullopt},
      {false, false, {{dev("B"), dev("A", true)}, "A"}, "inputs changed"},
      {false, false, {{dev("A"), dev("B")}, "A"}, "inputs changed"},
      {false, false, {{dev("A", true), dev("B")}, "B"}, "pick changed"},
      {false, false, now, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(why_move(c.force, c.failed, now, c.next), c.why);
  EXPECT_EQ(why_move(false, false, {now.devices, std::nullopt}, now), "pick changed");
}

TEST_F(NotesMicTest, ACloseDuringAnOpenLeavesNothingOpen) {
  fake::hold_builds(true);
  std::expected<void, std::string> result = std::unexpected(std::string("not yet"));
  std::thread opener([&] { result = open_notes_mic("default", tx_); });
  // Waiting until the build is held puts the close surely in the middle of the open. NOTES_MIC is
  // already true by then, before any device is open.
  ASSERT_TRUE(fake::wait_held_builds(1));
  EXPECT_TRUE(notes::NOTES_MIC);
  close_notes_mic();
  fake::hold_builds(false);
  opener.join();
  // An open overtaken by a close counts as a success, but registers nothing. `result` began as an
  // error, so this also proves that the thread wrote it.
  EXPECT_TRUE(result);
  {
    std::lock_guard lock(MIC.mutex);
    EXPECT_FALSE(MIC.mic);
  }
  EXPECT_FALSE(notes::NOTES_MIC);
  EXPECT_TRUE(eventually([] { return fake::open_streams() == 0; }));
}

TEST_F(NotesMicTest, OpenReplacesAndAFailedOpenKeepsTheOlder) {
  ASSERT_TRUE(open_notes_mic("default", tx_));
  ASSERT_TRUE(open_notes_mic("Desk Mic", tx_));
  EXPECT_EQ(fake::opened_ids(), (std::vector<std::string>{"usb", "desk"}));
  EXPECT_TRUE(eventually([] { return fake::open_streams() == 1; }));
  // With no device left the next open fails, and the desk microphone must stay registered and
  // running.
  fake::set_devices({}, std::nullopt);
  auto failed = open_notes_mic("default", tx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No microphone found.");
  EXPECT_TRUE(notes::NOTES_MIC);
  EXPECT_EQ(fake::open_streams(), 1);
}

TEST_F(NotesMicTest, Reopen) {
  // Even a forced reopen opens nothing when no microphone is registered.
  EXPECT_EQ(reopen_notes_mic("default", true, tx_), false);  // nothing open
  EXPECT_TRUE(fake::opened_ids().empty());
  ASSERT_TRUE(open_notes_mic("default", tx_));
  EXPECT_EQ(reopen_notes_mic("default", false, tx_), false);  // nothing changed
  EXPECT_EQ(reopen_notes_mic("default", true, tx_), true);
  EXPECT_NE(log_.str().find("notes: mic reopens, reopen asked"), std::string::npos);
  EXPECT_EQ(fake::opened_ids(), (std::vector<std::string>{"usb", "usb"}));
  // The device fails: a warning, and the next move says why.
  ASSERT_TRUE(eventually([] { return fake::open_streams() == 1; }));  // the old one closed
  EXPECT_EQ(fake::fail_streams("device unplugged"), 1);
  EXPECT_NE(log_.str().find("notes: mic error: device unplugged"), std::string::npos);
  // Name and id stay the same, so only the stream error can make a move due. The failed move
  // leaves the old microphone in place with its `failed` flag still set, and so the next unforced
  // call tries again.
  fake::set_devices({device("USB Mic", "usb", "still gone")}, "usb");
  auto r = reopen_notes_mic("default", false, tx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "still gone");
  fake::set_devices({device("USB Mic", "usb")}, "usb");
  EXPECT_EQ(reopen_notes_mic("default", false, tx_), true);  // tried again
  EXPECT_NE(log_.str().find("notes: mic reopens, stream error"), std::string::npos);
  // No device by the rules and nothing failed: stays.
  fake::set_dc_state({});
  EXPECT_EQ(reopen_notes_mic("default", false, tx_), false);
}

TEST_F(NotesMicTest, AnOpenThatRunsOutOfTimeFailsAndTheLateThreadClosesItsDevice) {
  util::FakeClock clock;
  set_clock(&clock);
  fake::hold_builds(true);
  std::expected<void, std::string> result;
  std::thread opener([&] { result = open_notes_mic("default", tx_); });
  ASSERT_TRUE(fake::wait_held_builds(1));
  // The open must already be waiting on the fake clock, or the advance would pass before its 10
  // seconds start to count.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(OPEN_BOUND);
  opener.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), OPEN_TIMED_OUT);
  EXPECT_FALSE(notes::NOTES_MIC);
  fake::hold_builds(false);
  // Waits for the late open first; the stream count is 0 before it too, so checking that alone
  // would prove nothing.
  EXPECT_TRUE(eventually([] { return fake::opened_ids().size() == 1; }));
  EXPECT_TRUE(eventually([] { return fake::open_streams() == 0; }));
}

TEST_F(NotesMicTest, CheckMic) {
  EXPECT_TRUE(check_mic(std::nullopt));
  EXPECT_TRUE(check_mic("default"));
  EXPECT_TRUE(check_mic("Desk Mic"));
  EXPECT_EQ(fake::opened_ids(), (std::vector<std::string>{"usb", "usb", "desk"}));
  // Unlike spawn, the check doesn't fall back to the default for an unknown name.
  EXPECT_EQ(check_mic("Gone Mic").error(), "not_found");
  EXPECT_EQ(fake::open_streams(), 0);
  fake::set_devices({device("M", "m", "", "no start")}, "m");
  EXPECT_EQ(check_mic(std::nullopt).error(), "no start");
  // The device still fails with "no start", so "denied" shows that the permission is looked at
  // before the device.
  fake::set_dc_state(dc(1));
  EXPECT_EQ(check_mic(std::nullopt).error(), "denied");
  {
    std::lock_guard lock(MIC.mutex);
    EXPECT_FALSE(MIC.mic);
  }
}

TEST_F(NotesMicTest, ReopenedTellsTheController) {
  notes_mic_reopened(tx_);
  auto m = rx_.try_recv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<notes::msg::MicReopened>(*m));
}

}  // namespace
}  // namespace quill::notes_mic
