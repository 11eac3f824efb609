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

// Runs the controller on its own thread with synthesized speech, the Silero speech detector and
// scripted transcripts, then checks the stored lines, the metrics and the audio file.
TEST(Recording, BothStreamsEndToEnd) {
  testing::World world;
  world.vad = testing::silero_vad;
  std::atomic<int> turn{0};
  // The two texts alternate by call, whichever stream asks, so the test checks the times of the
  // lines and not their words. The counter is atomic because the streams have separate workers.
  world.script->answer = [&](std::span<const float>) {
    const char* texts[] = {"I will present the budget", "thanks that sounds good to me"};
    return engine::TranscribeResult<std::vector<engine::Segment>>(
        std::vector<engine::Segment>{{texts[turn++ % 2], std::nullopt, 0.0f, 1.0f}});
  };
  auto deps = world.deps();
  auto [tx, rx] = util::make_channel<Msg>();
  // The controller gets an empty sender, so it doesn't keep its own channel open; releasing `tx`
  // at the end can then stop it.
  auto controller =
      util::spawn_thread("notes", 0, [rx = std::move(rx), deps = std::move(deps)]() mutable {
        run_controller(std::move(rx), NotesTx{}, std::move(deps));
      });
  ASSERT_TRUE(controller);

  auto mine = test::make_speech("I will present the budget for next year",
                                {.rate = 24000, .lead_silence_s = 1.0});
  auto theirs = test::make_speech("thanks that sounds good to me",
                                  {.rate = 24000, .lead_silence_s = 0.5, .voice = "en+m3"});
  // 12 seconds are 288,000 samples, or 240 blocks of 1,200 (50 ms), so the loop below never reads
  // past the end. The other side starts at 6 seconds to follow the first speaker; its clip must
  // fit in the 6 seconds left.
  const std::size_t total = 24000 * 12;
  Samples mic(total, 0), sys(total, 0);
  std::copy(mine.samples.begin(), mine.samples.end(), mic.begin());
  const std::size_t their_at = 24000 * 6;
  std::copy(theirs.samples.begin(), theirs.samples.end(), sys.begin() + their_at);

  auto id = start_notes_recording(tx, false, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(eventually([&] { return world.has_sink(); }));
  // The clock isn't advanced while the blocks go in, so neither stream falls behind it and gets
  // padded with silence.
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
  // Keeps the last line of each stream.
  for (const auto& l : note->segments) (l.stream == "mic" ? me : them) = l;
  ASSERT_TRUE(me);
  ASSERT_TRUE(them);
  // 24 samples make a millisecond. The other side's 144,000 samples of offset are 6,000 ms, so
  // speech starting 12,000 samples into its clip is expected at 6,500 ms, give or take 700.
  EXPECT_NEAR(double(me->start_ms), double(mine.speech_begin / 24), 700.0);
  EXPECT_NEAR(double(them->start_ms), double(their_at / 24 + theirs.speech_begin / 24), 700.0);
  // Both streams were transcribed and reported.
  int stream_metrics = 0;
  for (const auto& j : world.metric_names())
    stream_metrics += j.find("\"notes_stream\"") != std::string::npos;
  EXPECT_EQ(stream_metrics, 2);
  auto file = world.dir / "audio" / (std::to_string(note_id) + ".opus");
  EXPECT_EQ(test::run_program({"opusinfo", file.string()}), 0);

  // Closes the channel, which ends run_controller; the join would otherwise wait forever.
  tx = {};
  EXPECT_TRUE(controller->join());
}

}  // namespace
}  // namespace quill::notes

#include "engine/loader.h"
#include "engine/testing/generated_models.h"

namespace quill::notes {
namespace {

// Speech everywhere: the utterance is the whole stream.
class AlwaysSpeech : public engine::Vad {
 public:
  std::size_t frame_size() const override { return 480; }
  engine::TranscribeResult<bool> is_speech(std::span<const float>) override { return true; }
  void reset() override {}
};

// Runs the real engine loader and runner on a small generated model, so the text comes from the
// audio and not from a script.
TEST(Recording, RealParakeetRunnerOnTheOtherSide) {
  testing::Rig rig;
  test::TempDir models;
  auto folder = models / "parakeet";
  std::filesystem::create_directories(folder / "parakeet-tdt-0.6b-v3-int8");
  for (const auto& e :
       std::filesystem::directory_iterator(engine::testing::parakeet_models() / "parakeet"))
    std::filesystem::copy(e.path(), folder / "parakeet-tdt-0.6b-v3-int8" / e.path().filename());
  // `folder` is captured by copy, so the function doesn't depend on this local. The loader gets
  // the parent folder and finds the model in the subfolder filled above.
  rig.c.deps.get_engine = [folder](engine::Engine e) { return engine::load_engine(e, folder); };
  rig.vad = [] {
    return engine::TranscribeResult<std::unique_ptr<engine::Vad>>(std::make_unique<AlwaysSpeech>());
  };
  // The generated model reads "Hello, world. Yes" from these frame codes; the clip is played at
  // 24 kHz so that the worker's conversion gives it back.
  const auto clip = engine::testing::coded_clip({1, 2, 3, 4, 0, 5, 0, 0, 0});
  // Three samples at 24 kHz stand for two at 16 kHz: indexes 0, 1, 2 read clip samples 0, 0, 1 and
  // indexes 3, 4, 5 read 2, 2, 3. The integer division keeps the last index inside the clip.
  Samples at24(clip.size() * 3 / 2);
  for (std::size_t i = 0; i < at24.size(); ++i)
    at24[i] = static_cast<std::int16_t>(std::lround(clip[2 * i / 3] * 32768.0f));
  auto id = rig.start();
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(eventually([&] { return rig.has_sink(); }));
  ASSERT_TRUE(rig.play_system(at24));
  rig.clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(rig.stop());
  ASSERT_TRUE(rig.app->wait_for("note-finished"));
  auto note = rig.note(*id);
  ASSERT_TRUE(note);
  // Joining the lines with spaces makes the check hold whether the text was saved as one line or
  // several.
  std::string heard;
  for (const auto& l : note->segments)
    if (l.stream == "system") heard += (heard.empty() ? "" : " ") + l.text;
  EXPECT_EQ(heard, "Hello, world. Yes");
}

}  // namespace
}  // namespace quill::notes
