/*
 * Runs stream_worker on its own thread against a scripted engine and checks the saved lines,
 * engine calls and partial events. Each test pushes 24 kHz buffers through a channel, while a
 * shared counter tells how much is still queued. Closing the channel and joining the thread in
 * finish() makes the results final; before that, tests must poll or take the locks.
 */
#include <gtest/gtest.h>

#include "capture/test_world.h"
#include "support/audio_fixtures.h"

namespace quill::notes {
namespace {

using testing::eventually;
using testing::LevelVad;
using testing::tone;
using testing::World;

// One worker on its own, fed by the test.
struct WorkerRig : World {
  std::int64_t note_id = 0;
  std::shared_ptr<TranscribeCtx> ctx = std::make_shared<TranscribeCtx>();
  std::shared_ptr<std::atomic<std::uint64_t>> queued =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> heard = std::make_shared<std::atomic<bool>>(false);
  util::Sender<Samples> tx;
  util::Receiver<Samples> rx;
  std::optional<util::Thread> thread;
  int stream;

  // Fills in by hand the context the worker reads. It must be complete before run(), because the
  // worker thread uses it at once.
  explicit WorkerRig(int stream_index) : stream(stream_index) {
    note_id = *store->with([](store::NotesStore& s) { return s.create_note("t", 1); });
    auto d = deps();
    ctx->counters = std::make_shared<Counters>();
    ctx->engine = std::make_unique<testing::ScriptedEngine>(script);
    ctx->clock = &clock;
    auto& live = ctx->live;
    live.store = store;
    live.emitter = TranscriptEmitter(app.get(), d.cleanup);
    live.system_backlog = queued;
    live.clock = std::make_shared<RecordingClock>(clock);
    live.stats = std::make_shared<StreamStats>();
    live.counters = ctx->counters;
    live.note_id = note_id;
    live.metric_sink = d.metric_sink;
    live.position[1] = stream == 0 ? I64_MAX : 0;  // a lone mic stream needs no other side
    auto [t, r] = util::make_channel<Samples>();
    tx = std::move(t);
    rx = std::move(r);
  }
  // A test that returns early on a failed ASSERT still closes the queue and joins here, before the
  // members the thread uses are destroyed.
  ~WorkerRig() {
    if (thread) finish();
  }
  void push(Samples s) {
    // Counted before sending: the worker subtracts as soon as it receives, and the unsigned count
    // would wrap if the addition came later.
    queued->fetch_add(s.size());
    tx.send(std::move(s));
  }
  // Can be called once per rig, since the receiver is moved into the thread. Buffers pushed
  // earlier simply wait in the channel.
  void run(std::unique_ptr<engine::Vad> vad, std::uint64_t limit = BACKLOG_LIMIT) {
    auto t = util::spawn_thread("worker", 0, [this, vad = std::move(vad), limit]() mutable {
      stream_worker({std::move(rx), std::move(vad), queued, heard, ctx, limit, stream});
    });
    ASSERT_TRUE(t);
    thread = std::move(*t);
  }
  void finish() {
    // Dropping the sender closes the queue; the worker works off what is left, finishes the open
    // utterance and returns, so join() ends.
    tx = {};
    thread->join();
    thread.reset();
  }
  // Zero means the last buffer was taken, not that it was fully processed. Checks on what follows
  // from it need eventually() or finish().
  bool drained() {
    return eventually([&] { return queued->load() == 0; });
  }
  std::vector<store::Line> lines() { return note(note_id)->segments; }
};

TEST(Worker, SilentStreamMakesNoEngineCalls) {
  WorkerRig rig(1);
  rig.run(std::make_unique<LevelVad>());
  for (int i = 0; i < 10; ++i) rig.push(Samples(12'000, 0));
  ASSERT_TRUE(rig.drained());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(rig.ctx->live_mutex);
    // 5 s are 80,000 samples at 16 kHz, or 166 whole frames of 480. That is 79,680 samples and so
    // 4,980 ms; the other 320 samples wait for more input.
    return rig.ctx->live.position[1] == 4'980;  // whole detector frames
  }));
  rig.finish();
  EXPECT_EQ(rig.script->calls.load(), 0);
  EXPECT_TRUE(rig.lines().empty());
  EXPECT_FALSE(rig.heard->load());
}

TEST(Worker, RealDetectorFindsSpokenWordsAtTheirTime) {
  auto speech = test::make_speech("the meeting starts with the budget for next year",
                                  {.rate = 24000, .lead_silence_s = 2.0, .tail_silence_s = 1.5});
  WorkerRig rig(1);
  auto vad = testing::silero_vad();
  ASSERT_TRUE(vad) << vad.error().text();
  rig.script->texts = {"the meeting starts with the budget"};
  rig.run(std::move(*vad));
  // 2,400 samples are 100 ms at 24 kHz, so words and detector frames run across buffer borders.
  for (std::size_t at = 0; at < speech.samples.size(); at += 2'400) {
    auto end = std::min(speech.samples.size(), at + 2'400);
    rig.push(Samples(speech.samples.begin() + at, speech.samples.begin() + end));
  }
  rig.finish();
  auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "the meeting starts with the budget");
  // Sample positions at 24 kHz divided by 24 give milliseconds. The bounds below leave room for
  // the detector to open early and close late.
  const std::int64_t begin_ms = speech.speech_begin / 24, end_ms = speech.speech_end / 24;
  EXPECT_NEAR(double(lines[0].start_ms), double(begin_ms), 600.0);
  EXPECT_GE(lines[0].end_ms, end_ms - 100);
  EXPECT_LE(lines[0].end_ms, end_ms + 800);
  EXPECT_TRUE(rig.heard->load());
  EXPECT_GT(rig.ctx->live.stats->block[1].audio_ms, 0u);
}

TEST(Worker, LongSpeechIsCutJustAfterItsQuietestBlock) {
  WorkerRig rig(1);
  std::atomic<int> n{0};
  rig.script->answer = [&](std::span<const float> clip) {
    // Neighbouring calls get different words, and the number after the word tells which clip
    // length produced the line.
    const std::string words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
    return engine::TranscribeResult<std::vector<engine::Segment>>(std::vector<engine::Segment>{
        {words[n++ % 6] + " " + std::to_string(clip.size()), std::nullopt, 0.0f, 1.0f}});
  };
  rig.run(std::make_unique<LevelVad>());
  // 60 s of sound with a 20 ms hole at 19 s, 38 s and 57 s.
  Samples all = tone(60 * 24'000);
  for (std::size_t hole : {456'000u, 912'000u, 1'368'000u})
    std::fill(all.begin() + hole, all.begin() + hole + 480, 0);
  for (std::size_t at = 0; at < all.size(); at += 12'000) {
    rig.push(Samples(all.begin() + at, all.begin() + at + 12'000));
    // Waiting after each push keeps the backlog small, so no audio is dropped here.
    ASSERT_TRUE(rig.drained());
  }
  rig.finish();
  // The saved lines are the final clips (partials along the way are not saved); each names the
  // length of its clip.
  auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 4u);
  // Each cut falls at the end of a hole: 19,000 + 20 = 19,020 ms. The clips are 19.02 s, 19 s, 19
  // s and the last 2.98 s, which at 16 kHz gives the sizes below, 960,000 samples together.
  const std::int64_t starts[] = {0, 19'020, 38'020, 57'020};
  const char* sizes[] = {"304320", "304000", "304000", "47680"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].start_ms, starts[i]) << i;
    EXPECT_NE(lines[i].text.find(sizes[i]), std::string::npos) << lines[i].text;
  }
}

TEST(Worker, BacklogDropsOldestAudioWithHysteresis) {
  WorkerRig rig(1);
  for (int i = 0; i < 10; ++i) rig.push(tone(12'000));  // all queued before the worker starts
  // With a limit of 48,000 dropping ends at 40,000. The backlog after each buffer runs 108,000,
  // 96,000, 84,000, 72,000, 60,000, 48,000, 36,000, so the seventh is the first one used.
  rig.run(std::make_unique<LevelVad>(), 48'000);
  rig.finish();
  auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, SKIPPED_MARKER);
  EXPECT_EQ(lines[0].start_ms, 0);
  EXPECT_EQ(lines[0].end_ms, 0);
  // Six buffers (3 s) were thrown away: five above the limit, one more until 40,000 or less.
  EXPECT_EQ(lines[1].start_ms, 3'000);
  std::lock_guard lock(rig.script->mutex);
  ASSERT_EQ(rig.script->clip_sizes.size(), 1u);
  // The four buffers left are 32,000 samples at 16 kHz; 66 frames take 31,680 and the rest never
  // fills a frame.
  EXPECT_EQ(rig.script->clip_sizes[0], 66u * 480u);  // whole detector frames of 2 s
}

TEST(Worker, FlushEndsTheUtteranceAndPartialsWaitForTheEngineRate) {
  WorkerRig rig(1);
  rig.run(std::make_unique<LevelVad>());
  for (int i = 0; i < 6; ++i) {
    rig.push(tone(12'000));
    ASSERT_TRUE(rig.drained());
  }
  EXPECT_EQ(rig.script->calls.load(), 0);  // no transcribed audio yet: no partial
  // An empty buffer is the flush signal. It ends the 3 s utterance without closing the queue.
  rig.push({});
  EXPECT_TRUE(eventually([&] { return rig.lines().size() == 1; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(rig.ctx->live_mutex);
    // 3,000 ms received plus the 2,000 ms that a flush adds.
    return rig.ctx->live.position[1] >= 5'000;
  }));
  // Now the engine is known to keep up: an utterance that grows gets partials.
  for (int i = 0; i < 8; ++i) {
    rig.push(tone(12'000));
    ASSERT_TRUE(rig.drained());
  }
  EXPECT_TRUE(eventually([&] { return !rig.app->events("transcript_partial").empty(); }));
  auto partial = rig.app->events("transcript_partial")[0];
  EXPECT_EQ(partial["stream"], "system");
  EXPECT_EQ(partial["note_id"], rig.note_id);
  EXPECT_EQ(partial["start_ms"], 3'000);
  // One call was the final transcription of the first utterance; the others are partials.
  const int partial_calls = rig.script->calls.load() - 1;
  EXPECT_GE(partial_calls, 1);
  EXPECT_LE(partial_calls, 3);  // at most one per 1.5 s of growth
  rig.finish();
}

}  // namespace
}  // namespace quill::notes
