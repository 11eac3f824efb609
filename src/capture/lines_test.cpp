/*
 * Drives accept_line, release_mic_lines and line_step on one thread and checks what reaches the
 * store, the counters and the event stream. The tests set the fields of LiveLines directly to
 * choose which condition holds or releases a microphone line. Time moves only when a test advances
 * the rig's clock, so the waits and lags are exact numbers.
 */
#include <gtest/gtest.h>

#include "capture/test_world.h"

namespace quill::notes {
namespace {

using testing::World;

// Gives each test a real note to save into and a recording clock driven by `clock`. The system
// backlog starts at 0, so the clock can release held lines unless a test raises it.
struct LinesRig : World {
  std::int64_t note_id = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> sys_backlog =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  LiveLines live;
  LinesRig(std::int64_t offset = 0) {
    note_id = *store->with([](store::NotesStore& s) { return s.create_note("t", 1); });
    auto d = deps();
    live.store = store;
    live.emitter = TranscriptEmitter(app.get(), d.cleanup);
    live.system_backlog = sys_backlog;
    live.clock = std::make_shared<RecordingClock>(clock);
    live.stats = std::make_shared<StreamStats>();
    live.counters = std::make_shared<Counters>();
    live.note_id = note_id;
    live.resume_offset = offset;
    live.metric_sink = d.metric_sink;
  }
  std::vector<store::Line> lines() { return note(note_id)->segments; }
  void level(int stream, std::int64_t start, std::int64_t end, float ms) {
    live.levels[stream].push_back({start, end, ms});
  }
};

TEST(Lines, MicLinesWaitForTheOtherSide) {
  LinesRig rig;
  rig.sys_backlog->store(20'000);  // the system worker is behind: only its position counts
  rig.level(0, 0, 12'000, 0.01f);
  accept_line(rig.live, 0, 9'000, 10'000, "mine", 1.0f);
  // The line ends at 10'000 and needs the system side at 12'000, so this is one millisecond short.
  release_mic_lines(rig.live, 1, 11'999);
  EXPECT_TRUE(rig.lines().empty());
  release_mic_lines(rig.live, 1, 12'000);
  ASSERT_EQ(rig.lines().size(), 1u);
  EXPECT_EQ(rig.lines()[0].text, "mine");
}

TEST(Lines, AnOpenSystemUtteranceHoldsEarlierMicLines) {
  LinesRig rig;
  rig.clock.advance(std::chrono::seconds(20));
  // At 20'000 the clock alone would release a line that ends at 7'000; the utterance open since
  // 8'000 keeps it short of the needed 9'000.
  rig.level(0, 0, 20'000, 0.01f);
  rig.live.system_utterance = true;
  rig.live.system_utterance_start = 8'000;
  accept_line(rig.live, 0, 6'000, 7'000, "held", 1.0f);
  EXPECT_EQ(rig.live.held.size(), 1u);
  rig.live.system_utterance = false;
  // I64_MIN leaves the system position where it was, so the release comes from the clock alone now
  // that the utterance is closed.
  release_mic_lines(rig.live, 1, I64_MIN);
  EXPECT_EQ(rig.lines().size(), 1u);
}

// Each row sets one filter's conditions. The bleed row expects `level_dropped` 0, because that
// line leaves before the level checks.
TEST(Lines, MicFilters) {
  struct Case {
    const char* name;
    bool system_heard;
    bool room_check;
    float mic_level;
    float system_level;
    bool bleed;
    bool kept;
    std::uint32_t level_dropped;
  } cases[] = {
      {"clear voice", true, false, 1e-2f, 1e-3f, false, true, 0},
      {"quiet echo", true, false, 1e-6f, 1e-2f, false, false, 1},
      {"room noise with the check", false, true, 1e-6f, 0, false, false, 1},
      {"quiet without the check", false, false, 1e-6f, 0, false, true, 0},
      {"bleed", true, false, 1e-2f, 1e-2f, true, false, 0},
  };
  for (const auto& c : cases) {
    LinesRig rig;
    rig.live.system_heard = c.system_heard;
    rig.live.room_noise_check = c.room_check;
    rig.level(0, 0, 5'000, c.mic_level);
    rig.level(1, 0, 5'000, c.system_level);
    const std::string text = "we should ship the release on friday";
    if (c.bleed) accept_line(rig.live, 1, 1'000, 3'000, text, 1.0f);
    // Puts the system side past every line's end, so accept_line judges the microphone line at
    // once without moving the clock.
    rig.live.position[1] = I64_MAX;
    accept_line(rig.live, 0, 1'000, 3'000, text, 1.0f);
    std::size_t mic_lines = 0;
    // The bleed row also saves its system line, so only microphone lines are counted.
    for (const auto& l : rig.lines()) mic_lines += l.stream == "mic";
    EXPECT_EQ(mic_lines, c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.live.stats->block[0].level_dropped, c.level_dropped) << c.name;
    EXPECT_EQ(rig.live.stats->block[0].kept_levels_db.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(Lines, SkippedAudioMarkerPassesEveryFilter) {
  LinesRig rig;
  rig.live.system_heard = true;
  rig.live.room_noise_check = true;
  rig.level(1, 0, 5'000, 1e-2f);
  rig.live.position[1] = I64_MAX;
  // The marker has no microphone level behind it, while the system side has one; it must still be
  // saved.
  accept_line(rig.live, 0, 4'000, 4'000, std::string(SKIPPED_MARKER), 1.0f);
  ASSERT_EQ(rig.lines().size(), 1u);
  EXPECT_EQ(rig.lines()[0].text, SKIPPED_MARKER);
}

// The offset of 60'000 shifts the stored and emitted times but not the lag: 5'000 on the clock
// less the unshifted end of 2'000 is 3'000. A system line is used because it is saved without
// waiting.
TEST(Lines, SavedLinesCarryTheResumeOffsetAndTheirLag) {
  LinesRig rig(60'000);
  rig.clock.advance(std::chrono::seconds(5));
  accept_line(rig.live, 1, 1'000, 2'000, "them", 1.0f);
  auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].start_ms, 61'000);
  EXPECT_EQ(lines[0].end_ms, 62'000);
  EXPECT_EQ(rig.live.stats->block[1].lags_ms, std::vector<std::uint64_t>{3'000});
  auto events = rig.app->events("transcript_segment");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["start_ms"], 61'000);
  EXPECT_EQ(events[0]["stream"], "system");
  auto msgs = rig.cleanup_msgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<cleanup::Line>(msgs[0]).text, "them");
}

// A failed insert must show up in the failure counter and the metric, and leave no trace in the
// saved-line count or the events.
TEST(Lines, SaveFailureIsCounted) {
  LinesRig rig;
  rig.live.note_id = 987'654;  // no such note
  accept_line(rig.live, 1, 0, 1'000, "lost", 1.0f);
  EXPECT_EQ(rig.live.counters->save_failures.load(), 1u);
  EXPECT_EQ(rig.live.stats->block[1].lines_saved, 0u);
  auto names = rig.metric_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find("notes_segment_save"), std::string::npos);
  EXPECT_TRUE(rig.app->events("transcript_segment").empty());
}

TEST(Lines, GuardRepeatsAndCutRepairs) {
  LinesRig rig;
  TranscribeCtx ctx;
  // The copy shares the store, stats and counters through their pointers, but has its own held
  // lines and positions.
  ctx.live = rig.live;
  ctx.counters = rig.live.counters;
  WorkerGuard guard;
  auto seg = [](std::string text, float start, float end) {
    return engine::Segment{std::move(text), std::nullopt, start, end};
  };
  // One WorkerGuard serves all four calls, since repeats are recognised only across the state it
  // carries. The check asks for at least one drop, not an exact number.
  for (int i = 0; i < 4; ++i)
    line_step(ctx, 1, {seg("We meet at noon on the bridge.", 0, 1)}, i * 2'000, false, 0, guard);
  EXPECT_GE(ctx.live.stats->block[1].guard_dropped, 1u);
  // A forced cut: the last segment loses its full stop and is carried to the next utterance.
  WorkerGuard cut;
  line_step(ctx, 1, {seg("First part.", 0, 1), seg("and then we", 1, 2)}, 20'000, true, 0, cut);
  ASSERT_TRUE(cut.tail);
  EXPECT_EQ(*cut.tail, "and then we");
  // A blank segment saves nothing, yet the tail is gone, because line_step takes it out before
  // looking at the text.
  line_step(ctx, 1, {seg("", 0, 0.5f)}, 40'000, false, 0, cut);
  EXPECT_FALSE(cut.tail);  // consumed whatever happened
  // A fresh guard, so neither the earlier tail nor the earlier lines affect this one.
  WorkerGuard dotted;
  line_step(ctx, 1, {seg("It ends here.", 0, 1)}, 60'000, true, 0, dotted);
  EXPECT_EQ(dotted.tail, "It ends here");
}

}  // namespace
}  // namespace quill::notes
