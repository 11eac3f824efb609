// The meeting controller follows the recording's microphone by itself: nobody calls the
// microphone commands after the start, as when the page's timers starve or its process stops.
#include <functional>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "capture/commands.h"
#include "capture/notes_mic.h"
#include "capture/test_world.h"
#include "platform/native/devices.h"
#include "platform/native/fake/audio_fake.h"
#include "util/log.h"

namespace quill::notes {
namespace {

namespace fake = native::fake;
using testing::eventually;

fake::FakeDevice device(std::string name, std::string id) {
  fake::FakeDevice d;
  d.name = std::move(name);
  d.id = std::move(id);
  return d;
}

// Two microphones, the USB one the default, or none at all (the sound server is gone).
void microphones(bool present) {
  fake::DcState state;
  if (present)
    state.inputs = {{"USB Mic", DC_TRANSPORT_USB, true, false}, {"Desk Mic", 0, false, false}};
  fake::set_dc_state(state);
  if (present)
    fake::set_devices({device("USB Mic", "usb"), device("Desk Mic", "desk")}, "usb");
  else
    fake::set_devices({}, std::nullopt);
}

std::vector<std::string> opened(std::vector<std::string> ids) { return ids; }

// A controller on its own thread over a fake clock, whose follow is its own, watched.
class ControllerMicFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_dc();
    fake::reset_audio_input();
    microphones(true);
    mic_choice::reset_for_tests();
    notes_mic::close_notes_mic();
    util::install_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)}, nullptr);
    auto deps = world_.deps();
    deps.follow_mic = mic_follower([this](const std::expected<bool, std::string>& moved) {
      std::lock_guard lock(mutex_);
      results_.push_back(moved);
    });
    auto [tx, rx] = util::make_channel<Msg>();
    tx_ = std::move(tx);
    auto t = util::spawn_thread("notes", 0, [rx = std::move(rx), deps = std::move(deps)]() mutable {
      run_controller(std::move(rx), NotesTx{}, std::move(deps));
    });
    ASSERT_TRUE(t);
    thread_.emplace(std::move(*t));
  }
  void TearDown() override {
    notes_mic::close_notes_mic();
    wait_finished();
    tx_ = {};  // with the microphones' senders gone the controller ends
    if (thread_) {
      EXPECT_TRUE(thread_->join());
    }
    EXPECT_TRUE(eventually([] { return fake::open_streams() == 0; }));
  }

  // The page's part at a start: the microphone opens next to the recording. Nothing calls the
  // microphone commands after this.
  // The last recording's end has run its course: a finisher still waiting on the test clock
  // (a too-short note's 5 s) would outlive the test and hold the process at its exit.
  void wait_finished() {
    if (!id_) return;
    EXPECT_TRUE(eventually([&] {
      world_.clock.advance(std::chrono::seconds(1));  // past a too-short note's 5 s
      return !BUSY.contains(*id_);
    }));
  }
  void record() {
    ASSERT_TRUE(notes_mic::open_notes_mic("default", tx_));
    auto id = start_notes_recording(tx_, false, std::nullopt);
    ASSERT_TRUE(id) << id.error();
    id_ = id->get<std::int64_t>();
  }
  std::size_t follows() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  std::expected<bool, std::string> last() {
    std::lock_guard lock(mutex_);
    if (results_.empty()) return std::unexpected(std::string("no follow yet"));
    return results_.back();
  }
  // One follow period of the clock, until the controller's follow for it has ended.
  bool second() {
    const auto before = follows();
    world_.clock.advance(MIC_FOLLOW);
    return eventually([&] { return follows() > before; });
  }
  std::size_t lines_with(std::string_view text) {
    std::size_t n = 0;
    const std::string all = log_.str();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool failed() {
    std::lock_guard lock(notes_mic::MIC.mutex);
    return notes_mic::MIC.mic && notes_mic::MIC.mic->failed->load();
  }

  testing::World world_;
  NotesTx tx_;
  std::optional<util::Thread> thread_;
  std::optional<std::int64_t> id_;
  std::ostringstream log_;
  std::mutex mutex_;
  std::vector<std::expected<bool, std::string>> results_;
};

TEST_F(ControllerMicFollow, AFailedMicrophoneComesBackAndANewPickIsTaken) {
  record();
  ASSERT_TRUE(second());
  EXPECT_EQ(last(), false);  // nothing to move
  EXPECT_EQ(fake::opened_ids(), opened({"usb"}));

  // The sound server goes away: the stream fails and no microphone is left.
  microphones(false);
  ASSERT_EQ(fake::fail_streams("Connection terminated"), 1);
  ASSERT_TRUE(second());
  EXPECT_EQ(last(), std::unexpected(std::string("No microphone found.")));
  ASSERT_TRUE(second());  // tried again every period
  EXPECT_EQ(last(), std::unexpected(std::string("No microphone found.")));
  EXPECT_TRUE(failed());
  // The same failure again is not logged again.
  EXPECT_EQ(lines_with("notes: mic follow failed: No microphone found."), 1u);

  // It comes back: the next period opens the microphone again, and the failed one closes.
  microphones(true);
  ASSERT_TRUE(second());
  EXPECT_EQ(last(), true);
  EXPECT_EQ(fake::opened_ids(), opened({"usb", "usb"}));
  EXPECT_FALSE(failed());
  EXPECT_TRUE(eventually([] { return fake::open_streams() == 1; }));
  EXPECT_NE(log_.str().find("notes: mic reopens, stream error"), std::string::npos);

  // Its audio reaches the recording.
  std::vector<float> block(512 * 2, 0.5f);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fake::feed(block), 1);
  EXPECT_TRUE(eventually([&] {
    if (!second()) return false;
    auto statuses = world_.app->events("notes_status", "main");
    return !statuses.empty() && statuses.back()["mic"].get<float>() > 0.0f;
  }));

  // Another microphone is picked (the tray, the settings): it is switched to.
  mic_choice::set_pick("Desk Mic");
  ASSERT_TRUE(second());
  EXPECT_EQ(last(), true);
  EXPECT_EQ(fake::opened_ids().back(), "desk");
  EXPECT_TRUE(eventually([] { return fake::open_streams() == 1; }));

  // Without a recording nothing is followed.
  ASSERT_TRUE(stop_notes_recording(tx_));
  const auto before = follows();
  mic_choice::set_pick("USB Mic");
  world_.clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(stop_notes_recording(tx_).error(), "Not recording");  // the loop went round
  EXPECT_EQ(follows(), before);
}

// A recording closes its microphone when it ends, whoever ends it and whether or not the page
// is there to close it too.
TEST_F(ControllerMicFollow, TheMicrophoneClosesWithTheRecording) {
  struct Case {
    const char* what;
    bool quick;
    std::function<void(NotesTx&)> end;
  };
  const Case cases[] = {
      {"a stop", false, [](NotesTx& tx) { ASSERT_TRUE(stop_notes_recording(tx)); }},
      {"a quick note stopped", true,
       [](NotesTx& tx) { ASSERT_TRUE(toggle_quick_note(tx, false, false)); }},
      {"a quick note discarded", true, [](NotesTx& tx) { tx.send(msg::DiscardQuickNote{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(notes_mic::open_notes_mic("default", tx_));
    if (c.quick) {
      auto r = toggle_quick_note(tx_, false, false);
      ASSERT_TRUE(r && r->contains("started")) << (r ? r->dump() : r.error());
      id_ = (*r)["started"].get<std::int64_t>();
    } else {
      record();
    }
    ASSERT_TRUE(eventually([] { return fake::open_streams() == 1; }));
    c.end(tx_);
    EXPECT_TRUE(eventually([] { return fake::open_streams() == 0; }));
    EXPECT_FALSE(NOTES_MIC.load());
    {
      std::lock_guard lock(notes_mic::MIC.mutex);
      EXPECT_FALSE(notes_mic::MIC.mic.has_value());
    }
    wait_finished();
  }
}

TEST_F(ControllerMicFollow, OneFollowAtATime) {
  record();
  ASSERT_TRUE(fake::fail_streams("Connection terminated"));
  fake::hold_builds(true);
  world_.clock.advance(MIC_FOLLOW);
  ASSERT_TRUE(fake::wait_held_builds(1));
  // Further periods pass while that open still waits for its device: none starts another.
  for (int i = 0; i < 3; ++i) {
    world_.clock.advance(MIC_FOLLOW);
    ASSERT_TRUE(start_notes_recording(tx_, false, std::nullopt));  // the loop went round
  }
  EXPECT_FALSE(fake::wait_held_builds(2, std::chrono::milliseconds(0)));
  fake::hold_builds(false);
  ASSERT_TRUE(eventually([&] { return follows() == 1; }));
  EXPECT_EQ(last(), true);
  ASSERT_TRUE(second());
  EXPECT_EQ(last(), false);
  EXPECT_EQ(fake::opened_ids(), opened({"usb", "usb"}));
}

// The sound server restarts during a recording: the controller's follow starts a move, and the
// page's call and the user's forced reopen come while it still opens its device. They wait for
// it instead of opening one each: a single new stream, and the forced one takes that reopen as
// the one it asked for.
TEST_F(ControllerMicFollow, OneMoveAtATimeWhoeverAsks) {
  record();
  ASSERT_EQ(fake::fail_streams("Connection terminated"), 1);
  fake::reset_peak_streams();
  fake::hold_builds(true);
  world_.clock.advance(MIC_FOLLOW);
  ASSERT_TRUE(fake::wait_held_builds(1));
  const auto second_build = [] { return fake::wait_held_builds(2, std::chrono::milliseconds(0)); };
  auto page = std::async(std::launch::async,
                         [&] { return notes_mic::reopen_notes_mic("default", false, tx_); });
  ASSERT_TRUE(eventually([&] { return notes_mic::MIC.waiting.load() == 1 || second_build(); }));
  auto hint = std::async(std::launch::async,
                         [&] { return notes_mic::reopen_notes_mic("default", true, tx_); });
  ASSERT_TRUE(eventually([&] { return notes_mic::MIC.waiting.load() == 2 || second_build(); }));
  EXPECT_FALSE(second_build());  // neither opens a device of its own meanwhile
  fake::hold_builds(false);
  EXPECT_EQ(page.get(), false);  // the move before it left nothing to move
  EXPECT_EQ(hint.get(), true);   // the microphone was opened anew after it was asked
  ASSERT_TRUE(eventually([&] { return follows() == 1; }));
  EXPECT_EQ(last(), true);
  EXPECT_EQ(fake::opened_ids(), opened({"usb", "usb"}));
  EXPECT_EQ(fake::peak_open_streams(), 2);  // the failed one, until the new one ran
  EXPECT_TRUE(eventually([] { return fake::open_streams() == 1; }));

  // A forced reopen on its own still opens the microphone anew.
  EXPECT_EQ(notes_mic::reopen_notes_mic("default", true, tx_), true);
  EXPECT_EQ(fake::opened_ids(), opened({"usb", "usb", "usb"}));
}

}  // namespace
}  // namespace quill::notes
