/*
 * Tests the controller's answers, its timing and the command functions on top of it. Most cases
 * use a Rig, setting its readiness and clock by hand and reading the controller state and the bar
 * calls directly, so times are exact. There the Escape claim must be called explicitly, as the
 * loop isn't running. Two cases run the real loop on a thread and talk to it through the commands,
 * and the last one has no controller at all.
 */
#include <gtest/gtest.h>

#include "capture/commands.h"
#include "capture/test_world.h"
#include "util/log.h"

namespace quill::notes {
namespace {

using testing::eventually;
using testing::Json;
using testing::Rig;
using testing::tone;

TEST(Controller, StartAndStopRefusals) {
  Rig rig;
  rig.ready.reset();
  EXPECT_EQ(rig.start().error(), "Voice is still being set up. Try again in a few minutes.");
  rig.ready = engine::Engine::Parakeet;
  auto id = rig.start();
  ASSERT_TRUE(id) << id.error();
  // The note is marked busy from its start; after the stop the test waits for its finish before
  // going on.
  EXPECT_TRUE(BUSY.contains(*id));
  EXPECT_EQ(rig.start(), *id);  // a repeated plain start is harmless
  // Naming a note makes it a different request, so it is refused even though a plain start is
  // answered.
  EXPECT_EQ(rig.start(7).error(), "Already recording");
  EXPECT_EQ(rig.stop(), *id);
  EXPECT_EQ(rig.stop().error(), "Not recording");
  EXPECT_TRUE(rig.finished(*id));
  // Messages that need a recording change nothing without one.
  rig.send(msg::Pause{});
  rig.send(msg::Resume{});
  rig.send(msg::MuteToggle{});
  rig.send(msg::MicReopened{});
  rig.send(msg::Bookmark{});
  rig.send(msg::Keep{});
  rig.send(msg::CallEnded{});
  rig.send(msg::DiscardQuickNote{});
  rig.send(msg::CloudChanged{});
  rig.send(MicAudio(tone(480)));
  EXPECT_FALSE(rig.c.rec);
}

TEST(Controller, RefusalsWhileVoiceIsNotReadyFollowTheVoiceState) {
  Rig rig;
  rig.ready.reset();
  // The two texts go to different places: a start is refused with the first, and a quick note
  // shows the second on the bar while its reply is just "ignored".
  rig.not_ready = {"Voice couldn't finish setting up. Can't reach the downloads host.",
                   "Can't reach the downloads host"};
  EXPECT_EQ(rig.start().error(),
            "Voice couldn't finish setting up. Can't reach the downloads host.");
  EXPECT_EQ(rig.quick()->kind, QuickNoteReply::Kind::Ignored);
  EXPECT_EQ(rig.bars.back(), "voice-unavailable: Can't reach the downloads host");
  EXPECT_FALSE(rig.c.rec);
}

TEST(Controller, AnEngineThatDoesNotLoadIsRefusedInTheVoiceStatesWords) {
  Rig rig;
  util::LogCapture logs;
  const std::string raw =
      "inference error: failed to create the whisper.cpp context from /home/u/models/"
      "whisper-small/ggml-small-q5_1.bin: whisper_model_load: invalid model data (bad magic)";
  // The engine counts as ready but fails on loading, so the error comes from the start itself.
  // Cutting 17 characters removes "inference error: ", which the error's own text puts back in the
  // log.
  rig.c.deps.get_engine = [&](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
    return std::unexpected(engine::TranscribeError::inference(raw.substr(17)));
  };
  rig.not_ready = {"Voice couldn't finish setting up. The voice model couldn't be loaded.",
                   "The voice model couldn't be loaded"};
  // The user reads the voice state's words, never whisper.cpp's text or the model's path; the
  // log keeps those, and says nothing about an engine being ready.
  EXPECT_EQ(rig.start().error(),
            "Voice couldn't finish setting up. The voice model couldn't be loaded.");
  // A failed start is an error for the quick note too, unlike the ignored reply given while no
  // engine is ready.
  EXPECT_EQ(rig.quick().error(),
            "Voice couldn't finish setting up. The voice model couldn't be loaded.");
  EXPECT_FALSE(rig.c.rec);
  EXPECT_TRUE(logs.contains("notes: the parakeet engine did not load: " + raw));
  EXPECT_FALSE(logs.contains("engine ready"));
}

TEST(Controller, QuickNoteToggle) {
  Rig rig;
  // The flag says that something else is live, so the toggle is ignored although this controller
  // records nothing.
  EXPECT_EQ(rig.quick(true)->kind, QuickNoteReply::Kind::Ignored);
  EXPECT_EQ(rig.bars.back(), "already-recording");
  rig.ready.reset();
  EXPECT_EQ(rig.quick()->kind, QuickNoteReply::Kind::Ignored);
  EXPECT_EQ(rig.bars.back(), "getting-ready");
  rig.ready = engine::Engine::Parakeet;
  auto started = rig.quick();
  ASSERT_TRUE(started);
  ASSERT_EQ(started->kind, QuickNoteReply::Kind::Started);
  EXPECT_EQ(rig.bars.back(), "memo");
  // The plain start that is harmless during a meeting is refused during a memo, as it would
  // otherwise answer with the memo's id.
  EXPECT_EQ(rig.start().error(), "Already recording");
  auto stopped = rig.quick();
  EXPECT_EQ(*stopped, (QuickNoteReply{QuickNoteReply::Kind::Stopped, started->note_id}));
  EXPECT_EQ(rig.bars.back(), "hidden");
  EXPECT_TRUE(rig.finished(started->note_id));
  EXPECT_EQ(quick_reply_json(*stopped), Json({{"stopped", started->note_id}}));
  EXPECT_EQ(quick_reply_json({}), Json("ignored"));
}

// Paused at 10 s, paused again at 15 s and resumed at 20 s: the recorded time stays at 10,000 ms,
// and one more second makes 11,000. If the second pause moved the pause instant, 5 s of the break
// would be counted.
TEST(Controller, PauseIsCountedOnceAndFreezesTime) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  rig.clock.advance(std::chrono::seconds(10));
  rig.send(msg::Pause{});
  rig.clock.advance(std::chrono::seconds(5));
  rig.send(msg::Pause{});
  rig.clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(rig.c.rec->clock->recorded_ms(), 10'000);
  // Padding up to the pause instant, handed to the file with the next buffer.
  EXPECT_EQ(rig.c.rec->feeds[1].padded->load(), 240'000u);
  // No audio has arrived yet, so the 240,000 samples in `pushed` are all padding: 10,000 ms at 24
  // samples each. The refused buffer must leave that count as it is.
  rig.send(MicAudio(tone(480)));  // refused while paused
  EXPECT_EQ(rig.c.rec->feeds[0].pushed->load(), 240'000u);
  rig.send(msg::Resume{});
  rig.send(msg::Resume{});
  rig.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(rig.c.rec->clock->recorded_ms(), 11'000);
}

TEST(Controller, MutedOrPausedMicAudioNeverReachesTheFile) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto& rec = *rig.c.rec;
  ASSERT_TRUE(rec.audio_slot->writer);
  // The buffer of 480 samples is counted once; the two sent later, one muted and one paused, must
  // leave the writer at 480.
  rig.send(MicAudio(tone(480)));
  EXPECT_EQ(rec.audio_slot->writer->pushed(0), 480u);
  rig.send(msg::MuteToggle{});
  EXPECT_TRUE(rec.feeds[0].muted->load());
  rig.send(MicAudio(tone(480)));
  EXPECT_EQ(rec.audio_slot->writer->pushed(0), 480u);
  // Unmuted again first, so that the last buffer is held back by the pause alone.
  rig.send(msg::MuteToggle{});
  rig.send(msg::Pause{});
  rig.send(MicAudio(tone(480)));
  EXPECT_EQ(rec.audio_slot->writer->pushed(0), 480u);
}

TEST(Controller, QuickNoteReportsItsLevelAndIgnoresMute) {
  Rig rig;
  ASSERT_TRUE(rig.quick());
  Samples s(480, 0);
  // The lowest 16-bit value has no positive counterpart of that size, so it shows that the peak is
  // computed in a wider type.
  s[3] = -32768;
  rig.send(MicAudio(s));
  auto levels = rig.app->events("voice-level", "voicebar");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_FLOAT_EQ(levels[0].get<float>(), 32768.0f / 32767.0f);
  rig.send(msg::MuteToggle{});
  EXPECT_FALSE(rig.c.rec->feeds[0].muted->load());
  rig.send(msg::Pause{});
  rig.send(MicAudio(s));
  // Still one event: a paused memo sends no level at all, not a zero.
  EXPECT_EQ(rig.app->events("voice-level").size(), 1u);
}

TEST(Controller, BookmarkAtRecordedTime) {
  Rig rig;
  auto id = rig.start();
  ASSERT_TRUE(id);
  // Nothing was paused and the note is new, so the bookmark lies exactly at the time the clock was
  // moved.
  rig.clock.advance(std::chrono::milliseconds(4'321));
  rig.send(msg::Bookmark{});
  auto marks = rig.store->with([&](store::NotesStore& s) { return s.bookmarks(*id); });
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].at_ms, 4'321);
}

TEST(Controller, EscapeDiscardsAQuickNoteOnly) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  // A meeting never takes the key, so Escape keeps working for other applications.
  claim_escape(rig.c);
  EXPECT_FALSE(rig.keys->is_registered("Escape"));
  ASSERT_TRUE(rig.stop());

  auto started = rig.quick();
  ASSERT_TRUE(started);
  const auto id = started->note_id;
  claim_escape(rig.c);
  ASSERT_TRUE(rig.keys->press("Escape"));
  // The press arrives on the rig's own receiver and is handed on by hand below, which lets the
  // test look at the message before it is handled.
  auto esc = rig.esc_rx.try_recv();
  ASSERT_TRUE(esc);
  ASSERT_TRUE(std::holds_alternative<msg::DiscardQuickNote>(*esc));
  // The path is read now, because the discard closes the writer.
  const auto file = rig.c.rec->audio_slot->writer->path();
  rig.send(std::move(*esc));
  EXPECT_FALSE(rig.c.rec);
  EXPECT_EQ(rig.bars.back(), "hidden");
  EXPECT_EQ(rig.app->events("quick-note-discarded").size(), 1u);
  // The deletion runs on a thread of its own, so the note and the file are checked only after this
  // wait.
  EXPECT_TRUE(rig.finished(id));
  EXPECT_FALSE(rig.note(id));
  EXPECT_FALSE(std::filesystem::exists(file));
  bool discarded = false;
  for (auto& m : rig.cleanup_msgs())
    if (auto* d = std::get_if<cleanup::Discard>(&m); d && d->note_id == id) discarded = true;
  EXPECT_TRUE(discarded);
  // Released once the quick note is gone; with the main window hidden the app steps back.
  int deactivated = 0;
  rig.c.deps.desk.deactivate_app = [&] { ++deactivated; };
  rig.app->window("main").hide();
  // The first call gives the key back and steps the app back; the second finds nothing changed,
  // which is why the count stays at 1.
  claim_escape(rig.c);
  claim_escape(rig.c);
  EXPECT_FALSE(rig.keys->is_registered("Escape"));
  EXPECT_EQ(deactivated, 1);
}

TEST(Controller, CloudOffMakesTheRunningMeetingLocal) {
  Rig rig;
  auto id = rig.start();
  ASSERT_TRUE(id);
  EXPECT_EQ(rig.note(*id)->cleanup_mode, "cloud");
  rig.send(msg::CloudChanged{});
  EXPECT_EQ(rig.note(*id)->cleanup_mode, "local_only");
}

TEST(Controller, LoopRepliesAndSurvivesAFailingHandler) {
  testing::World world;
  auto deps = world.deps();
  int calls = 0;
  deps.get_engine = [&](engine::Engine) -> engine::TranscribeResult<engine::BoxedEngine> {
    // The first start throws inside the handler and the second succeeds, which shows that the loop
    // lived on with usable state.
    if (++calls == 1) throw std::runtime_error("boom");
    return std::make_unique<testing::ScriptedEngine>(world.script);
  };
  auto [tx, rx] = util::make_channel<Msg>();
  auto thread =
      util::spawn_thread("notes", 0, [rx = std::move(rx), deps = std::move(deps)]() mutable {
        // The empty Escape sender holds no share of the channel, so dropping `tx` at the end
        // leaves no sender and the loop returns.
        run_controller(std::move(rx), NotesTx{}, std::move(deps));
      });
  ASSERT_TRUE(thread);
  // The failing start drops its reply; the command sees that.
  EXPECT_EQ(start_notes_recording(tx, false, std::nullopt).error(), "channel closed");
  auto id = start_notes_recording(tx, false, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(stop_notes_recording(tx), *id);
  EXPECT_EQ(stop_notes_recording(tx).error(), "Not recording");
  // Nothing records at this point; the reply is "ignored" only because of the live flag.
  EXPECT_EQ(toggle_quick_note(tx, true, false), Json("ignored"));
  pause_notes_recording(tx);
  // The clock is moved repeatedly, because the wait for the too-short note may begin after the
  // first step.
  EXPECT_TRUE(eventually([&] {
    world.clock.advance(std::chrono::seconds(1));  // past the too-short note's 5 s
    return !BUSY.contains(id->get<std::int64_t>());
  }));
  tx = {};  // the last sender: the controller ends
  EXPECT_TRUE(thread->join());
}

TEST(Controller, WaitsForMessagesWithoutATimerWhileNothingRecords) {
  testing::World world;
  auto [tx, rx] = util::make_channel<Msg>();
  auto thread = util::spawn_thread("notes", 0, [rx = std::move(rx), deps = world.deps()]() mutable {
    run_controller(std::move(rx), NotesTx{}, std::move(deps));
  });
  ASSERT_TRUE(thread);
  // Each reply means the loop went round once more; in between it waits on the channel alone,
  // never on the clock.
  for (int i = 0; i < 3; ++i) {
    // A reply proves that the loop handled the message. With no recording the next wait has no
    // deadline, so the test clock must show no sleeper.
    EXPECT_EQ(stop_notes_recording(tx).error(), "Not recording");
    EXPECT_EQ(world.clock.sleepers(), 0);
  }
  // A recording brings the tick back: the loop then waits on the clock for its next tick.
  auto id = start_notes_recording(tx, false, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  // The start was answered before the loop went back to waiting, so the test waits for the sleeper
  // instead of reading the count at once.
  EXPECT_TRUE(world.clock.wait_for_sleepers(1));
  EXPECT_EQ(stop_notes_recording(tx), *id);
  EXPECT_TRUE(eventually([&] {
    world.clock.advance(std::chrono::seconds(1));
    return !BUSY.contains(id->get<std::int64_t>());
  }));
  tx = {};
  EXPECT_TRUE(thread->join());
}

TEST(Commands, ControllerGone) {
  auto [tx, rx] = util::make_channel<Msg>();
  // With the receiver closed the send itself fails, so the commands return at once and don't wait
  // for a reply.
  rx.close();
  EXPECT_EQ(start_notes_recording(tx, false, 7).error(), "sending on a closed channel");
  EXPECT_EQ(stop_notes_recording(tx).error(), "sending on a closed channel");
  EXPECT_EQ(toggle_quick_note(tx, false, false).error(), "sending on a closed channel");
  bookmark_notes_recording(tx);  // send-only commands succeed all the same
}

}  // namespace
}  // namespace quill::notes
