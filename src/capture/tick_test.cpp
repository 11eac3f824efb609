/*
 * Drives a real controller state on a fake clock: each test starts a recording, sends messages or
 * sets a feed's flags, moves recorded time to a chosen millisecond and ticks once. Results are
 * read from the last status record, the events kept by the test application and the recorded bar
 * and tray calls. Nothing ticks by itself, so what happens between two tick_at calls is seen only
 * at the second. In the feeds, index 0 is the microphone and 1 the system audio.
 */
#include <gtest/gtest.h>

#include "capture/call_state.h"
#include "capture/test_world.h"
#include "support/small_disk.h"

namespace quill::notes {
namespace {

using testing::Json;
using testing::Rig;
using testing::tone;

TEST(Tick, CountdownShowsWholeSecondsAndStopsAtFifteen) {
  Rig rig;
  auto id = rig.start();
  ASSERT_TRUE(id);
  rig.tick_at(100'000);
  // Starts the countdown at 100'000 without waiting for silence, so the stop falls due at 115'000.
  rig.send(msg::CallEnded{});
  struct {
    std::int64_t at;
    Json shown;
  } steps[] = {{100'000, 15}, {101'001, 14}, {114'500, 1}};
  for (auto s : steps) {
    rig.tick_at(s.at);
    EXPECT_EQ(rig.status()["countdown"], s.shown) << s.at;
  }
  // A pause freezes it.
  rig.send(msg::Pause{});
  // Five minutes on the clock add nothing to recorded time, so the 500 ms left still show as 1.
  rig.clock.advance(std::chrono::minutes(5));
  tick(rig.c);
  EXPECT_EQ(rig.status()["countdown"], 1);
  rig.send(msg::Resume{});
  rig.send(msg::CallEnded{});  // a countdown already runs: nothing changes
  rig.tick_at(115'000);
  EXPECT_FALSE(rig.c.rec);
  EXPECT_EQ(rig.app->events("notes-stopped"), std::vector<Json>{*id});
  EXPECT_TRUE(rig.finished(*id));
}

TEST(Tick, SilenceStartsTheCountdownAndSpeechClearsIt) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  rig.tick_at(179'999);
  EXPECT_TRUE(rig.status()["countdown"].is_null());
  rig.tick_at(180'000);
  EXPECT_EQ(rig.status()["countdown"], 15);
  // Stands in for speech found in the system audio; the tick takes the flag and uses its own time,
  // 185'000, as the moment of speech.
  rig.c.rec->feeds[1].speech->store(true);
  rig.tick_at(185'000);
  EXPECT_TRUE(rig.status()["countdown"].is_null());
  EXPECT_EQ(rig.c.rec->last_speech, 185'000);
}

TEST(Tick, LimitWarningTheLimitAndOneExtension) {
  Rig rig;
  rig.max_minutes = Json(60);
  ASSERT_TRUE(rig.start());
  ASSERT_EQ(rig.c.rec->limit, 3'600'000);
  struct {
    std::int64_t at;
    Json warning;
  } steps[] = {{3'299'999, nullptr}, {3'300'000, 5}, {3'300'001, 5}, {3'360'000, 4},
               {3'540'000, 1},       {3'599'999, 1}, {3'600'000, 0}};
  for (auto s : steps) {
    // Set directly rather than through the speech flag, so that silence starts no countdown and
    // the one seen at the end comes from the limit alone.
    rig.c.rec->last_speech = s.at;  // someone keeps talking
    rig.tick_at(s.at);
    EXPECT_EQ(rig.status()["limit_warning"], s.warning) << s.at;
  }
  EXPECT_EQ(rig.status()["countdown"], 15);
  rig.c.rec->feeds[0].speech->store(true);  // speech no longer clears the limit's countdown
  rig.tick_at(3'601'000);
  EXPECT_EQ(rig.status()["countdown"], 14);
  // Adds half an hour, 3'600'000 + 1'800'000, and lifts the reached state, so both the warning and
  // the countdown go away.
  rig.send(msg::Keep{});
  EXPECT_EQ(rig.c.rec->limit, 5'400'000);
  rig.tick_at(3'602'000);
  EXPECT_TRUE(rig.status()["limit_warning"].is_null());
  EXPECT_TRUE(rig.status()["countdown"].is_null());
  EXPECT_EQ(rig.status()["extend"], false);
  rig.c.rec->last_speech = 5'200'000;
  // Inside the warning window with 200 s left, where a first Keep would extend; the single
  // extension is already spent.
  rig.tick_at(5'200'000);
  rig.send(msg::Keep{});  // only clears a countdown now
  EXPECT_EQ(rig.c.rec->limit, 5'400'000);
  rig.c.rec->last_speech = 5'400'000;
  rig.tick_at(5'400'000);
  EXPECT_EQ(rig.status()["undo"], false);
  // Past the extended limit a Keep no longer helps: the countdown keeps its start, in line with
  // undo being false.
  rig.send(msg::Keep{});
  EXPECT_EQ(rig.c.rec->countdown_start, 5'400'000);
}

// The silence is far longer than three minutes at the first tick, yet the countdown shows the full
// 15. The limit is still 6'200'000 ms away, so Keep clears the countdown without spending the
// extension.
TEST(Tick, KeepOutsideTheWarningWindowOnlyUndoesACountdown) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  ASSERT_EQ(rig.c.rec->limit, 7'200'000);  // no setting
  rig.tick_at(1'000'000);
  EXPECT_EQ(rig.status()["countdown"], 15);
  rig.send(msg::Keep{});
  EXPECT_EQ(rig.c.rec->limit, 7'200'000);
  EXPECT_FALSE(rig.c.rec->extended);
  EXPECT_FALSE(rig.c.rec->countdown_start);
}

// Only the integer 60 gives one hour here; another number, the fraction type, a string or no
// setting falls back to two hours.
TEST(Tick, LimitSettingTable) {
  struct {
    std::optional<Json> value;
    std::int64_t limit;
  } cases[] = {{Json(60), 3'600'000},   {Json(90), 7'200'000},   {Json(120), 7'200'000},
               {Json(60.0), 7'200'000}, {Json("60"), 7'200'000}, {std::nullopt, 7'200'000}};
  for (const auto& c : cases) EXPECT_EQ(length_limit_ms(c.value), c.limit);
}

TEST(Tick, OtherSideSilentOnlyDuringACall) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  call_detect::set_call_active(false);
  // Outside a call each tick moves the baseline along, here to 40'000, so the quiet before the
  // call does not count.
  rig.tick_at(40'000);
  EXPECT_EQ(rig.status()["them_silent"], false);
  call_detect::set_call_active(true);
  rig.tick_at(41'000);
  rig.tick_at(69'999);  // 30 s after the last tick outside a call
  EXPECT_EQ(rig.status()["them_silent"], false);
  rig.tick_at(70'000);
  EXPECT_EQ(rig.status()["them_silent"], true);
  rig.send(msg::Pause{});
  tick(rig.c);
  EXPECT_EQ(rig.status()["them_silent"], false);
  // The call state is shared by the whole process, so it is put back for the tests that follow.
  call_detect::set_call_active(false);
}

TEST(Tick, SilentMicrophone) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  // Audio arrives, but all zeros are not sound, so the ten seconds go on counting from the start.
  rig.send(MicAudio(Samples(2400, 0)));
  rig.tick_at(9'999);
  EXPECT_TRUE(rig.status()["mic_dead"].is_null());
  rig.tick_at(10'000);
  EXPECT_EQ(rig.status()["mic_dead"], "silent");
  EXPECT_TRUE(rig.c.rec->mic_logged);
  // Restarts the ten seconds at 10'000: the warning stays "silent" until 19'999 and turns to
  // "still" at 20'000, when reopening has not helped.
  rig.send(msg::MicReopened{});
  rig.tick_at(19'999);
  EXPECT_EQ(rig.status()["mic_dead"], "silent");
  rig.tick_at(20'000);
  EXPECT_EQ(rig.status()["mic_dead"], "still");
  rig.send(MicAudio(tone(480)));
  rig.tick_at(20'100);
  EXPECT_TRUE(rig.status()["mic_dead"].is_null());
  rig.tick_at(40'000);
  // By now the microphone has been quiet for 19'900 ms since the tone; muting makes that silence
  // expected and clears the warning.
  rig.send(msg::MuteToggle{});
  rig.tick_at(40'100);
  EXPECT_TRUE(rig.status()["mic_dead"].is_null());
}

TEST(Tick, StatusIsSentOnChangesAndEachSecond) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  // The first tick has no earlier status to compare with, so it sends; the one at 200 falls in the
  // same second with nothing changed.
  rig.tick_at(100);
  rig.tick_at(200);
  auto sent = [&] { return rig.app->events("notes_status", "main").size(); };
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(rig.app->events("notes_status", "voicebar").size(), 1u);
  rig.send(MicAudio(tone(480)));  // a level alone is no reason to send
  rig.tick_at(300);
  EXPECT_EQ(sent(), 1u);
  {
    // The tick copies the names under this same lock.
    std::lock_guard lock(rig.c.rec->people->mutex);
    rig.c.rec->people->names = {"Ada"};
  }
  rig.tick_at(400);
  EXPECT_EQ(sent(), 2u);
  rig.tick_at(1'000);
  EXPECT_EQ(sent(), 3u);
  auto last = rig.app->events("notes_status", "main").back();
  std::vector<std::string> keys;
  for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
  // The order is compared as well as the names, so moving a key in the status record fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ms", "paused", "mic_muted", "mic", "system", "catching_up",
                                      "countdown", "limit_warning", "undo", "extend", "them_silent",
                                      "mic_dead", "save_failures", "audio_unsaved", "save_refused",
                                      "transcribe_panics", "zoom_access", "people"}));
  EXPECT_EQ(last["people"], Json::array({"Ada"}));
  EXPECT_EQ(rig.trays.back(), (std::pair<TrayState, std::int64_t>{TrayState::Recording, 1'000}));
}

// The audio folder's disk fills: the status says the audio isn't being saved until room comes
// back and the audio kept meanwhile is in the file.
TEST(Tick, AudioUnsavedWhileTheDiskIsFull) {
  Rig rig;
  auto disk = test::SmallDisk::make(rig.dir / "audio", 8 * 4096);
  ASSERT_TRUE(disk) << disk.error();
  if (!(*disk)->mounted())
    GTEST_SKIP() << (*disk)->why_not_mounted()
                 << ", and a file-size limit would hold the meeting store too";
  ASSERT_TRUE(rig.start());
  // The sink is handed over on another thread; playing system audio before it arrives would return
  // false.
  ASSERT_TRUE(testing::eventually([&] { return rig.has_sink(); }));
  auto& writer = *rig.c.rec->audio_slot->writer;
  std::int64_t ms = 0;
  // One step is 200 ms on both sides: 4'800 samples at 24 kHz. It moves the clock itself, so the
  // tick_at(ms) calls below only tick.
  auto talk = [&] {
    ms += 200;
    rig.clock.advance(std::chrono::milliseconds(200));
    rig.send(MicAudio(tone(4800)));
    ASSERT_TRUE(rig.play_system(tone(4800)));
  };
  rig.tick_at(ms);
  EXPECT_EQ(rig.status()["audio_unsaved"], false);
  while (writer.saving() && ms < 600'000) talk();
  ASSERT_FALSE(writer.saving());
  rig.tick_at(ms);
  EXPECT_EQ(rig.status()["audio_unsaved"], true);
  ASSERT_TRUE((*disk)->grow(1 << 20));
  // Five more seconds of audio, which give the writer the chance to save what it held back as well
  // as the new blocks.
  for (int i = 0; i < 25; ++i) talk();
  rig.tick_at(ms);
  EXPECT_EQ(rig.status()["audio_unsaved"], false);
  ASSERT_TRUE(rig.stop());
}

TEST(Tick, VoiceBarWhileTheMainWindowIsAway) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  rig.send(MicAudio(tone(480)));
  // Noticed at the tick at 100, so the bar may stay until 5'100: still up at 4'000, gone at 5'200.
  // The list has one entry per change because a bar already showing is not sent again.
  rig.app->window("main").set_minimized(true);
  rig.tick_at(100);
  EXPECT_EQ(rig.bars, std::vector<std::string>{"recording"});
  rig.send(MicAudio(tone(480)));
  rig.tick_at(4'000);
  rig.send(MicAudio(tone(480)));
  rig.tick_at(5'200);
  EXPECT_EQ(rig.bars, (std::vector<std::string>{"recording", "hidden"}));
  rig.send(msg::MuteToggle{});  // attention: shown and kept
  rig.tick_at(5'300);
  rig.tick_at(30'000);
  EXPECT_EQ(rig.bars.back(), "recording");
  EXPECT_TRUE(rig.c.rec->bar_shown);
  // A dictation owns the bar.
  rig.dictating = true;
  // Ends the attention while the dictation runs; the tick then drops the deadline and sends the
  // bar nothing, so the last entry stays as it was.
  rig.send(msg::MuteToggle{});
  rig.tick_at(31'000);
  rig.tick_at(40'000);
  EXPECT_EQ(rig.bars.back(), "recording");
}

TEST(Tick, QuickNoteLeavesTrayAndBarAlone) {
  Rig rig;
  ASSERT_TRUE(rig.quick());
  call_detect::set_call_active(true);
  // Starting the quick note may already have used the bar, so only calls made after this point
  // count.
  const auto bars = rig.bars.size();
  rig.app->window("main").set_minimized(true);
  // A minute into a call with a silent other side and the main window away: an ordinary recording
  // would report them_silent and show the bar.
  rig.tick_at(60'000);
  EXPECT_TRUE(rig.trays.empty());
  EXPECT_EQ(rig.bars.size(), bars);
  EXPECT_EQ(rig.status()["them_silent"], false);
  call_detect::set_call_active(false);
}

}  // namespace
}  // namespace quill::notes
