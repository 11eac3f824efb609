// One whole recording through the commands: the microphone's speech as MicAudio, the other
// side's speech through the system-audio sink, then stop.
#include <gtest/gtest.h>

#include "capture/commands.h"
#include "capture/test_world.h"
#include "support/audio_fixtures.h"

namespace quill::notes {
namespace {

using testing::eventually;
using testing::Json;

TEST(Recording, BothStreamsEndToEnd) {
  testing::World world;
  world.vad = testing::silero_vad;
  std::atomic<int> turn{0};
  world.script->answer = [&](std::span<const float>) {
    const char* texts[] = {"I will present the budget", "thanks that sounds good to me"};
    return engine::TranscribeResult<std::vector<engine::Segment>>(std::vector<engine::Segment>{
        {texts[turn++ % 2], std::nullopt, 0.0f, 1.0f}});
  };
  auto deps = world.deps();
  auto [tx, rx] = util::make_channel<Msg>();
  auto controller = util::spawn_thread("notes", 0, [rx = std::move(rx), deps = std::move(deps)]() mutable {
    run_controller(std::move(rx), NotesTx{}, std::move(deps));
  });
  ASSERT_TRUE(controller);

  auto mine = test::make_speech("I will present the budget for next year",
                                {.rate = 24000, .lead_silence_s = 1.0});
  auto theirs = test::make_speech("thanks that sounds good to me",
                                  {.rate = 24000, .lead_silence_s = 0.5, .voice = "en+m3"});
  const std::size_t total = 24000 * 12;
  Samples mic(total, 0), sys(total, 0);
  std::copy(mine.samples.begin(), mine.samples.end(), mic.begin());
  const std::size_t their_at = 24000 * 6;
  std::copy(theirs.samples.begin(), theirs.samples.end(), sys.begin() + their_at);

  auto id = start_notes_recording(tx, false, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(eventually([&] { return world.has_sink(); }));
  for (std::size_t at = 0; at < total; at += 1200) {
    tx.send(MicAudio(Samples(mic.begin() + at, mic.begin() + at + 1200)));
    ASSERT_TRUE(world.play_system(Samples(sys.begin() + at, sys.begin() + at + 1200)));
  }
  // Time moves on once the audio is in (no lag to fill), then the user stops.
  ASSERT_TRUE(eventually([&] { return world.app->events("transcript_segment").size() >= 2; }));
  world.clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(stop_notes_recording(tx), *id);
  ASSERT_TRUE(world.app->wait_for("note-finished"));
  const auto note_id = id->get<std::int64_t>();
  EXPECT_TRUE(eventually([&] { return BUSY.ids().empty(); }));

  auto note = world.note(note_id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->summary.status, "ready");
  std::optional<store::Line> me, them;
  for (const auto& l : note->segments) (l.stream == "mic" ? me : them) = l;
  ASSERT_TRUE(me);
  ASSERT_TRUE(them);
  EXPECT_NEAR(double(me->start_ms), double(mine.speech_begin / 24), 700.0);
  EXPECT_NEAR(double(them->start_ms), double(their_at / 24 + theirs.speech_begin / 24), 700.0);
  auto file = world.dir / "audio" / (std::to_string(note_id) + ".opus");
  EXPECT_EQ(test::run_program({"opusinfo", file.string()}), 0);

  tx = {};
  EXPECT_TRUE(controller->join());
}

}  // namespace
}  // namespace quill::notes
