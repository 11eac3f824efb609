/*
 * Checks call detection at two levels. The decision tests hand decide() chosen processes,
 * microphone users and times over a desktop held in memory, so limits such as 60 s are tested to
 * the second without waiting. The task tests run a whole Watch over a headless application and
 * look at the events, log, flags, banner and messages it leaves. In both, state carries over from
 * one poll to the next, so the order of the polls within a test is part of what it checks.
 */
#include "desktop/call_detect.h"

#include <gtest/gtest.h>

#include "dictation/event.h"
#include "platform/call_window_memory.h"
#include "shell/components.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::desktop::call_detect {
namespace {

namespace call_window = platform::call_window;
using platform::MicUser;

using namespace std::chrono_literals;
using call_window::mem_node;
using call_window::mem_window_tree;
using call_window::MemDesktop;
using call_window::MemNode;
using util::Json;

const std::string ZOOM = "/opt/zoom/zoom";
const std::string TEAMS = "/usr/bin/teams-for-linux";
const std::string CHROME = "/opt/google/chrome/chrome";
const std::string SAFARI = "/Applications/Safari.app/Contents/MacOS/Safari";
const std::string FACETIME = "/System/Applications/FaceTime.app/Contents/MacOS/FaceTime";

MemNode zoom_meeting(bool leave) {
  std::vector<MemNode> kids;
  if (leave) kids.push_back(mem_node("AXButton", "Leave"));
  return mem_window_tree("Zoom Meeting", std::move(kids));
}

// The "Calling controls" panel is present either way, so the two variants differ only in the Leave
// button. Without the button the window no longer confirms a call being followed.
MemNode teams_call(bool controls) {
  std::vector<MemNode> kids = {mem_node("panel", "", "Calling controls")};
  if (controls) kids.push_back(mem_node("AXButton", "Leave"));
  return mem_window_tree("Budget | Microsoft Teams", std::move(kids));
}

// The page is recognised by its address, which starts with MEET_ORIGIN. The leave button sits
// beside the web area in the window, not inside it.
MemNode meet_page(bool leave) {
  MemNode page = mem_node("AXWebArea", "");
  page.node.url = std::string(call_window::MEET_ORIGIN) + "/abc-defg-hij";
  std::vector<MemNode> kids = {page};
  if (leave) kids.push_back(mem_node("AXButton", "Leave call"));
  return mem_window_tree("Meet - abc", std::move(kids));
}

// The decision over a desktop held in memory.
class DecideTest : public ::testing::Test {
 protected:
  // decide() takes no desktop argument and reaches this one through `scoped`, which therefore has
  // to be declared after it and live as long as the test.
  std::shared_ptr<MemDesktop> desk = std::make_shared<MemDesktop>();
  call_window::ScopedDesktop scoped{desk};
  // A fixed name and pid in place of initial_state(), so a test can write microphone users that
  // are this program itself.
  State state = [] {
    State s;
    s.own_name = "quill";
    s.own_pid = 4242;
    return s;
  }();
  util::Clock::TimePoint t0{std::chrono::hours(1)};

  // Windows are looked up by an application's main pid. Chrome's is 300 while the tests let pid
  // 301 record, as a browser's stream can belong to a child process.
  void SetUp() override {
    desk->set_main_pid(ZOOM, 100);
    desk->set_main_pid(TEAMS, 200);
    desk->set_main_pid(CHROME, 300);
  }
  // `state` is kept between calls, so each run() acts as the next poll. The default time is enough
  // where no recording follows a call, since only following measures the 60 s.
  Decision run(const std::vector<std::string>& procs, const std::vector<MicUser>& users,
               util::Clock::TimePoint now = {}) {
    return decide(state, procs, users, now);
  }
};

TEST_F(DecideTest, ZoomInAMeetingIsDetectedOnce) {
  desk->set_windows(100, {{"Zoom Meeting", zoom_meeting(true)}});
  EXPECT_EQ(run({ZOOM}, {{ZOOM, 100}}), Decision::detected("Zoom"));
  EXPECT_EQ(run({ZOOM}, {{ZOOM, 100}}), Decision{});
  EXPECT_EQ(state.current, "Zoom");
}

TEST_F(DecideTest, ZoomWindowsWithoutAMeetingDenyTheCallAndBrowsersAreNotTried) {
  desk->set_windows(100, {{"Zoom Workplace", mem_window_tree("Zoom Workplace", {})}});
  desk->set_windows(300, {});
  EXPECT_EQ(run({ZOOM, CHROME}, {{ZOOM, 100}, {CHROME, 300}}), Decision{});
  // Only Zoom's pid was asked for windows: its readable windows showed no meeting, and that denial
  // settles the poll although Chrome is using the microphone too.
  EXPECT_EQ(desk->window_requests(), std::vector<std::int32_t>{100});
}

TEST_F(DecideTest, NoAccessibilityOrAnotherLanguageDetectsOnTheMicrophoneAlone) {
  EXPECT_EQ(run({ZOOM}, {{ZOOM, 100}}), Decision::detected("Zoom"));  // no application
  // Without this reset the next run would find Zoom already reported and answer NoChange, whatever
  // the windows say.
  state.current.reset();
  desk->set_windows(100, {{"Zoom Workplace", mem_window_tree("Zoom Workplace", {})}});
  // The same window denies the call in the test above. Under a German locale its missing English
  // texts prove nothing, so the microphone decides.
  desk->set_locale("de_DE.UTF-8");
  EXPECT_EQ(run({ZOOM}, {{ZOOM, 100}}), Decision::detected("Zoom"));
}

TEST_F(DecideTest, Browsers) {
  // Chrome with no Meet window: Unknown, so the microphone decides.
  desk->set_windows(300, {{"Inbox", mem_window_tree("Inbox", {})}});
  EXPECT_EQ(run({CHROME}, {{CHROME, 301}}), Decision::detected("Google Chrome"));
  // A Meet page without a leave control ends it.
  desk->set_windows(300, {{"Meet - abc", meet_page(false)}});
  EXPECT_EQ(run({CHROME}, {{CHROME, 301}}), Decision::ended());
  // Safari needs only some microphone user; FaceTime needs none.
  EXPECT_EQ(run({SAFARI}, {{"/usr/libexec/helper", 77}}), Decision::detected("Safari"));
  EXPECT_EQ(run({SAFARI}, {}), Decision::ended());
  // FaceTime is detected from its process alone, with an empty list of microphone users.
  EXPECT_EQ(run({FACETIME}, {}), Decision::detected("FaceTime"));
}

TEST_F(DecideTest, OwnProcessAndSpeechDaemonDoNotCount) {
  EXPECT_EQ(
      run({CHROME},
          {{"/usr/bin/other", 4242}, {"/opt/Quill/quill --x", 5}, {"/usr/libexec/corespeechd", 6}}),
      Decision{});
  // Safari accepts a helper's stream, but Chrome needs a microphone user of its own, so pid 7
  // changes nothing.
  EXPECT_EQ(run({CHROME}, {{"/usr/bin/other", 7}}), Decision{});  // not Chrome's
}

// An unnamed stream could be this program's own, so it is ignored while notes or dictation hold
// the microphone and no recording runs. With both flags off it counts for the running call
// application.
TEST_F(DecideTest, TheUnnamedUserCountsOnlyWithoutOurOwnMicrophone) {
  const std::vector<MicUser> unnamed = {{"", 0}};
  state.notes_mic = true;
  EXPECT_EQ(run({TEAMS}, unnamed), Decision{});
  state.dictating = true;
  state.notes_mic = false;
  EXPECT_EQ(run({TEAMS}, unnamed), Decision{});
  state.dictating = false;
  EXPECT_EQ(run({TEAMS}, unnamed), Decision::detected("Microsoft Teams"));
  state.current.reset();
  state.notes_mic = true;
  state.tracked = Tracked{true, std::nullopt};  // during a recording it counts
  // find_app is asked directly, because decide() reports no call during a recording that follows
  // none and would hide the difference.
  EXPECT_TRUE(find_app(state, unnamed, "Zoom"));
}

// Zoom wins although it is second among the processes and last among the users: the precedence
// comes from the detection's own order of applications, not from either list.
TEST_F(DecideTest, FirstRowWins) {
  EXPECT_EQ(run({TEAMS, ZOOM, "/usr/share/discord/Discord"},
                {{"/usr/share/discord/Discord", 9}, {TEAMS, 200}, {ZOOM, 100}}),
            Decision::detected("Zoom"));
  // Changing application without a gap: one detection, no end.
  EXPECT_EQ(run({TEAMS}, {{TEAMS, 200}}), Decision::detected("Microsoft Teams"));
}

// The microphone stays in use throughout, so only the age of the last confirmed call window
// counts. The poll at 5 s renews it; at 64 s it is 59 s old and the call goes on, at 65 s it is
// exactly 60 s old and the call ends.
TEST_F(DecideTest, FollowingTeamsEndsSixtySecondsAfterTheLastCallWindow) {
  desk->set_windows(200, {{"Budget | Microsoft Teams", teams_call(true)}});
  state.current = "Microsoft Teams";
  state.tracked = Tracked{true, "Microsoft Teams"};
  state.mic_seen = state.window_ok = t0;
  const std::vector<MicUser> mic = {{TEAMS, 200}};
  EXPECT_EQ(run({TEAMS}, mic, t0 + 5s), Decision{});
  desk->set_windows(200, {{"Budget | Microsoft Teams", teams_call(false)}});
  EXPECT_EQ(run({TEAMS}, mic, t0 + 10s), Decision{});
  EXPECT_EQ(run({TEAMS}, mic, t0 + 64s), Decision{});
  EXPECT_EQ(run({TEAMS}, mic, t0 + 65s), Decision::ended());
  // The recording goes on but follows no application any more, which is what keeps the Zoom
  // meeting below from being reported.
  EXPECT_EQ(state.tracked, (Tracked{true, std::nullopt}));
  EXPECT_FALSE(state.current);
  // Nothing more during that recording, even a new call.
  desk->set_windows(100, {{"Zoom Meeting", zoom_meeting(true)}});
  EXPECT_EQ(run({ZOOM}, {{ZOOM, 100}}, t0 + 70s), Decision{});
}

// The microphone is last seen at 30 s, so 89 s is 59 s later and 90 s reaches the limit. No
// windows are set for Zoom, and their absence alone doesn't end the call earlier.
TEST_F(DecideTest, FollowingEndsSixtySecondsAfterTheMicrophoneWasLastSeen) {
  state.current = "Zoom";
  state.tracked = Tracked{true, "Zoom"};
  state.mic_seen = state.window_ok = t0;
  EXPECT_EQ(run({ZOOM}, {{ZOOM, 100}}, t0 + 30s), Decision{});
  EXPECT_EQ(run({ZOOM}, {}, t0 + 89s), Decision{});
  EXPECT_EQ(run({ZOOM}, {}, t0 + 90s), Decision::ended());
}

// Ten minutes without a microphone user don't end it, since FaceTime is followed by its process;
// once that is gone the call ends at once, with no 60 s wait.
TEST_F(DecideTest, FollowingFaceTimeEndsOnlyWhenItQuits) {
  state.current = "FaceTime";
  state.tracked = Tracked{true, "FaceTime"};
  state.mic_seen = state.window_ok = t0;
  EXPECT_EQ(run({FACETIME}, {}, t0 + 600s), Decision{});
  EXPECT_EQ(run({}, {}, t0 + 605s), Decision::ended());
}

TEST_F(DecideTest, EveryPollSweepsManualAccessibility) {
  desk->set_windows(300, {{"Meet - abc", meet_page(true)}});
  EXPECT_EQ(run({CHROME}, {{CHROME, 301}}), Decision::detected("Google Chrome"));
  EXPECT_EQ(run({}, {}), Decision::ended());
  EXPECT_EQ(run({}, {}), Decision{});
  // One switch on and one off over three polls: the mode isn't left on in Chrome after the call,
  // and an idle poll doesn't switch it off again.
  EXPECT_EQ(desk->manual_switches(),
            (std::vector<std::pair<std::int32_t, bool>>{{300, true}, {300, false}}));
}

TEST(UsersTextTest, PidThenCommJoined) {
  EXPECT_EQ(users_text({{"/opt/zoom/zoom", 12}, {"/usr/bin/b", 3}}),
            "12 /opt/zoom/zoom, 3 /usr/bin/b");
  // The space after the pid stays even when the name is empty.
  EXPECT_EQ(users_text({{"", 0}}), "0 ");
}

// The task over a headless application, on the fake clock.
class WatchTest : public ::testing::Test {
 protected:
  test::TempDir home;
  std::shared_ptr<shell::SettingsStore> settings =
      std::make_shared<shell::SettingsStore>(home.path());
  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<MemDesktop> desk = std::make_shared<MemDesktop>();
  call_window::ScopedDesktop scoped{desk};
  util::FakeClock clock;
  util::Runtime runtime{2, 4};
  std::pair<notes::NotesTx, notes::NotesRx> channel = util::make_channel<notes::Msg>();
  std::vector<std::pair<std::string, Json>> events;
  std::mutex events_mutex;
  std::shared_ptr<Watch> watch;
  util::LogCapture log;

  void SetUp() override {
    shell::HeadlessBuilder builder;
    builder.plugin(settings);
    shell::Context ctx;
    for (const char* label : {"main", "callbanner"}) {
      shell::WindowConfig w;
      w.label = label;
      ctx.windows.push_back(w);
    }
    app = std::move(*builder.build_headless(std::move(ctx)));
    ASSERT_TRUE(app->start(nullptr).has_value());
    for (const char* e : {"notes-call-detected", "notes-call-ended"})
      app->listen(e, [this, e](const Json& payload) {
        std::lock_guard lock(events_mutex);
        events.emplace_back(e, payload);
      });
    // Zoom gets a main pid but no windows, so the task tests detect it by its microphone use
    // alone.
    desk->set_main_pid(ZOOM, 100);
    // These flags and the call state belong to the process, not the fixture, so an earlier test's
    // values have to be cleared before the first poll.
    notes::RECORDING = false;
    notes::NOTES_MIC = false;
    dictation::LISTENING = false;
    CALL_APP.set(std::nullopt);
    IN_CALL.store(false);
    WatchEnv env;
    env.app = app.get();
    env.tx = channel.first;
    env.clock = &clock;
    env.runtime = &runtime;
    watch = std::make_shared<Watch>(std::move(env));
  }
  void TearDown() override {
    watch->stop();
    runtime.shutdown();
    notes::RECORDING = false;
  }
  std::vector<std::pair<std::string, Json>> seen() {
    std::lock_guard lock(events_mutex);
    return events;
  }
  // A hidden banner is closed for good: its window is gone until it is built again.
  bool banner_visible() {
    auto w = app->get_window("callbanner");
    return w && w->is_visible();
  }
  // Needed by a test that ends more than one call, because hiding the banner removes its window.
  void build_banner() {
    shell::WindowConfig w;
    w.label = "callbanner";
    ASSERT_TRUE(app->create_window(w).has_value());
  }
  bool call_ended_sent() {
    while (auto m = channel.second.try_recv())
      if (std::holds_alternative<notes::msg::CallEnded>(*m)) return true;
    return false;
  }
  // The microphone users are set last: with stream news on, that change wakes a parked task, and
  // the process list should already match by then.
  void zoom_call(bool on) {
    desk->set_processes(on ? std::vector<std::string>{ZOOM} : std::vector<std::string>{});
    desk->set_mic_users(on ? std::vector<MicUser>{{ZOOM, 100}} : std::vector<MicUser>{});
  }
};

TEST_F(WatchTest, FirstPollFiveSecondsAfterStartThenEveryFive) {
  zoom_call(true);
  watch->start();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Stops 100 ms short of the interval to show that start() itself doesn't poll; the next step
  // lands exactly on 5 s.
  clock.advance(4900ms);
  EXPECT_EQ(watch->polls(), 0u);
  clock.advance(100ms);
  ASSERT_TRUE(test::eventually([&] { return watch->polls() == 1; }));
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, Json>>{{"notes-call-detected", "Zoom"}}));
  EXPECT_TRUE(IN_CALL.load());
  EXPECT_EQ(CALL_APP.get(), "Zoom");
  EXPECT_TRUE(log.contains("call: detected Zoom (mic: 100 /opt/zoom/zoom)"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  ASSERT_TRUE(test::eventually([&] { return watch->polls() == 2; }));
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(WatchTest, NothingRunningLogsAndEmitsNothing) {
  for (int i = 0; i < 3; ++i) watch->poll();
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(log.contains("call:"));
}

TEST_F(WatchTest, EndWithoutRecordingHidesTheBannerAndSendsNothing) {
  zoom_call(true);
  watch->poll();
  ASSERT_TRUE(banner_visible());
  zoom_call(false);
  watch->poll();
  EXPECT_EQ(seen().back(), (std::pair<std::string, Json>{"notes-call-ended", Json()}));
  EXPECT_TRUE(log.contains("call: ended"));
  EXPECT_FALSE(IN_CALL.load());
  EXPECT_FALSE(CALL_APP.get());
  EXPECT_EQ(app->get_window("callbanner"), nullptr);
  EXPECT_FALSE(call_ended_sent());
}

// Only a JSON false keeps CallEnded back; a missing value, true and even the string "no" let it
// through. The end event and the hiding of the banner don't depend on the setting.
TEST_F(WatchTest, CallEndedDuringARecordingFollowsTheSetting) {
  struct Case {
    std::optional<Json> setting;
    bool sent;
  } cases[] = {{std::nullopt, true}, {Json(true), true}, {Json("no"), true}, {Json(false), false}};
  for (const auto& c : cases) {
    if (c.setting)
      settings->set("stopNotesOnCallEnd", *c.setting);
    else
      settings->remove("stopNotesOnCallEnd");
    zoom_call(true);
    watch->poll();  // detected
    notes::RECORDING = true;
    watch->poll();  // the recording follows Zoom
    zoom_call(false);
    watch->poll();  // Zoom quit
    EXPECT_EQ(call_ended_sent(), c.sent) << (c.setting ? c.setting->dump() : "missing");
    EXPECT_EQ(seen().back().first, "notes-call-ended");
    EXPECT_FALSE(banner_visible());
    // Later polls of the same recording report nothing, even a new call.
    auto before = seen().size();
    zoom_call(true);
    watch->poll();
    EXPECT_EQ(seen().size(), before);
    notes::RECORDING = false;
    zoom_call(false);
    // With the recording off and Zoom gone, this poll clears what the task was following without
    // detecting anything, so the next case starts afresh.
    watch->poll();
    build_banner();
  }
}

// The first poll sees the recording before any call and ties it to no application, so Zoom stays
// unreported until a poll finds the recording over.
TEST_F(WatchTest, RecordingStartedWithoutACallDetectsNothing) {
  notes::RECORDING = true;
  watch->poll();
  zoom_call(true);
  watch->poll();
  watch->poll();
  EXPECT_TRUE(seen().empty());
  notes::RECORDING = false;
  watch->poll();
  EXPECT_EQ(seen().size(), 1u);  // detected once the recording is over
}

// Stream news isn't switched on here, so a poll lists the processes first and asks for microphone
// users only if that list holds a known application or a recording runs.
TEST_F(WatchTest, MicrophoneIsReadOnlyWhenAKnownApplicationRuns) {
  desk->set_mic_users({{"/usr/bin/arecord", 5}});
  desk->set_processes({"/usr/bin/arecord"});
  watch->poll();
  EXPECT_EQ(desk->mic_reads(), 0);
  desk->set_processes({"/usr/bin/arecord", CHROME});
  watch->poll();
  EXPECT_EQ(desk->mic_reads(), 1);
  notes::RECORDING = true;  // while recording, always
  desk->set_processes({});
  watch->poll();
  EXPECT_EQ(desk->mic_reads(), 2);
}

TEST_F(WatchTest, WithStreamNewsTheProcessTableIsReadOnlyWhenAStreamCantTellItsProcess) {
  desk->set_mic_news(true);
  struct Case {
    // The rows share one Watch and run in order: the last one needs a call already reported when
    // its recording starts. The counter is cumulative, hence the difference taken around each
    // poll.
    const char* what;
    std::vector<MicUser> users;
    bool recording;
    bool table;
  } cases[] = {
      {"nobody records", {}, false, false},
      {"Zoom records", {{ZOOM, 100}}, false, false},
      {"a stream of an unknown process", {{"", 0}}, false, true},
      {"a recording follows the call", {{ZOOM, 100}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desk->set_processes({ZOOM, "/usr/bin/bash"});
    desk->set_mic_users(c.users);
    notes::RECORDING = c.recording;
    const auto before = watch->table_reads();
    watch->poll();
    EXPECT_EQ(watch->table_reads() - before, c.table ? 1u : 0u);
  }
  // What the process table said never mattered for Zoom: its stream is enough.
  EXPECT_EQ(seen().front(), (std::pair<std::string, Json>{"notes-call-detected", "Zoom"}));
}

TEST_F(WatchTest, AQuietTaskWaitsForStreamNewsAndThenPollsOnItsFiveSecondGrid) {
  desk->set_mic_news(true);
  watch->start();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  ASSERT_TRUE(test::eventually([&] { return watch->parked(); }));
  EXPECT_EQ(watch->polls(), 1u);
  EXPECT_EQ(clock.sleepers(), 0);  // no timer while nothing records
  // Passes the 10 s grid point, where a task that was still polling would have run again.
  clock.advance(7s);
  EXPECT_EQ(watch->polls(), 1u);

  // 12 s after the start a call begins: the next poll is due at 15 s, as it always was.
  zoom_call(true);
  // Checked without waiting: the change of microphone users clears the parked mark before
  // zoom_call() returns. The timer is armed for the 3 s left until 15 s, not for a full interval.
  EXPECT_FALSE(watch->parked());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2900ms);
  EXPECT_EQ(watch->polls(), 1u);
  clock.advance(100ms);
  ASSERT_TRUE(test::eventually([&] { return watch->polls() == 2; }));
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, Json>>{{"notes-call-detected", "Zoom"}}));
  // During the call the task polls every 5 s again, and parks once it is over.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The call ends while the timer for 20 s is already armed, so the third poll comes at its usual
  // time, reports the end and parks the task again.
  zoom_call(false);
  clock.advance(5s);
  ASSERT_TRUE(test::eventually([&] { return watch->polls() == 3 && watch->parked(); }));
  EXPECT_EQ(seen().back().first, "notes-call-ended");
  EXPECT_EQ(watch->table_reads(), 0u);
}

}  // namespace
}  // namespace quill::desktop::call_detect
