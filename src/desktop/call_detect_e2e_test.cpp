// Call detection against real applications: the detection task on the fake clock over the
// session's desktop, with the call fixture's windows, streams and processes.
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/notes.h"
#include "desktop/call_detect.h"
#include "platform/linux/call_window_e2e_fixture.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quill::desktop {
namespace {

using platform::e2e::CallWindowE2E;
using platform::e2e::zoom_meeting;
using test::eventually;
using util::Json;

// The detection task over the real desktop, on the fake clock.
class DetectionE2E : public CallWindowE2E {
 protected:
  // The listeners go in after the application has started but before the Watch exists, so they
  // miss no event. `channel` keeps the receiving end, from which call_ended_sent() reads what the
  // task sends to the meeting controller.
  void SetUp() override {
    CallWindowE2E::SetUp();
    shell::HeadlessBuilder builder;
    builder.plugin(settings);
    shell::Context ctx;
    shell::WindowConfig banner;
    banner.label = "callbanner";
    ctx.windows.push_back(banner);
    app = std::move(*builder.build_headless(std::move(ctx)));
    ASSERT_TRUE(app->start(nullptr).has_value());
    for (const char* e : {"notes-call-detected", "notes-call-ended"})
      app->listen(e, [this, e](const Json& payload) {
        // Polls started by the clock run on the runtime's threads, so the listener may append
        // while the test thread reads; seen() takes the same lock and returns a copy.
        std::lock_guard lock(mutex);
        events.emplace_back(e, payload);
      });
    notes::RECORDING = false;
    call_detect::WatchEnv env;
    env.app = app.get();
    env.tx = channel.first;
    env.clock = &clock;
    env.runtime = &runtime;
    watch = std::make_shared<call_detect::Watch>(std::move(env));
  }
  // The Watch is stopped before the runtime shuts down, so it asks for no further polls there.
  // RECORDING is global to the process and would otherwise carry over into the next test.
  void TearDown() override {
    watch->stop();
    runtime.shutdown();
    notes::RECORDING = false;
    CallWindowE2E::TearDown();
  }
  std::vector<std::pair<std::string, Json>> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Takes messages off the queue until the first CallEnded and drops the others. A false result
  // means the queue was drained; after a true one, later messages may still wait.
  bool call_ended_sent() {
    while (auto m = channel.second.try_recv())
      if (std::holds_alternative<notes::msg::CallEnded>(*m)) return true;
    return false;
  }

  // `home` must stay above `settings`, whose initializer uses its path. `watch` comes last and so
  // is released first, as its environment holds plain pointers to the application, clock and
  // runtime.
  test::TempDir home;
  std::shared_ptr<shell::SettingsStore> settings =
      std::make_shared<shell::SettingsStore>(home.path());
  std::unique_ptr<shell::HeadlessApp> app;
  util::FakeClock clock;
  util::Runtime runtime{2, 4};
  std::pair<notes::NotesTx, notes::NotesRx> channel = util::make_channel<notes::Msg>();
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  std::shared_ptr<call_detect::Watch> watch;
};

TEST_F(DetectionE2E, ACallIsDetectedWithinOnePollAndItsEndReportedWhenTheAppQuits) {
  util::LogCapture log;
  auto f = start("opt/zoom/zoom", zoom_meeting(true), {"--record"});
  ASSERT_TRUE(f);
  watch->start();
  // The timer must be armed before the clock jumps; armed afterwards, it would be due 5 s after
  // the new time and the poll would not come.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(call_detect::POLL_INTERVAL);
  ASSERT_TRUE(eventually([&] { return watch->polls() == 1; }));
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, Json>>{{"notes-call-detected", "Zoom"}}));
  EXPECT_EQ(call_detect::CALL_APP.get(), "Zoom");
  EXPECT_TRUE(log.contains(
      fmt::format("call: detected Zoom (mic: {} {})", f->pid(), exe("opt/zoom/zoom"))));
  // No window title or node text reaches the log.
  EXPECT_FALSE(log.contains("Anna Berg"));
  EXPECT_FALSE(log.contains("Zoom Meeting"));
  // With the timed polls stopped, the direct poll() below is the only one that can see the
  // application gone; poll() still works after stop().
  watch->stop();
  f->quit();
  watch->poll();
  EXPECT_EQ(seen().back(), (std::pair<std::string, Json>{"notes-call-ended", Json()}));
  EXPECT_FALSE(call_detect::IN_CALL.load());
  EXPECT_FALSE(call_ended_sent());  // no recording
}

// Each round needs three polls: one reports the call, one under RECORDING makes the recording
// follow it, and one finds the application gone. The first round runs with the setting missing,
// which counts as permission to send.
TEST_F(DetectionE2E, CallEndedOnlyWhileRecordingAndTheSettingIsNotFalse) {
  for (bool setting_false : {false, true}) {
    if (setting_false) settings->set("stopNotesOnCallEnd", false);
    auto f = start("opt/zoom/zoom", zoom_meeting(true), {"--record"});
    ASSERT_TRUE(f);
    watch->poll();
    ASSERT_EQ(seen().back().first, "notes-call-detected");
    notes::RECORDING = true;
    watch->poll();
    f->quit();
    watch->poll();
    EXPECT_EQ(seen().back().first, "notes-call-ended");
    EXPECT_EQ(call_ended_sent(), !setting_false);
    notes::RECORDING = false;
    // A poll with RECORDING off makes the task forget the recording; without it the second round's
    // call would be ignored as part of the first recording.
    watch->poll();
  }
}

TEST_F(DetectionE2E, AQuietTaskHearsANewRecordingStreamAndDetectsItAtTheNextPoll) {
  watch->start();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(call_detect::POLL_INTERVAL);
  // Nothing records: the task waits for the sound server's news, with no timer.
  ASSERT_TRUE(eventually([&] { return watch->parked(); }));
  EXPECT_EQ(watch->polls(), 1u);

  auto f = start("opt/zoom/zoom", zoom_meeting(true), {"--record"});
  ASSERT_TRUE(f);
  // Its stream wakes the task, whose next poll is due on the usual 5 s grid.
  ASSERT_TRUE(eventually([&] { return !watch->parked(); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(call_detect::POLL_INTERVAL);
  ASSERT_TRUE(eventually([&] { return watch->polls() == 2; }));
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, Json>>{{"notes-call-detected", "Zoom"}}));
  // The stream named its process: no look through every process was needed.
  EXPECT_EQ(watch->table_reads(), 0u);
}

}  // namespace
}  // namespace quill::desktop
