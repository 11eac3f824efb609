// The speaker pass after a real recording: the other side alternates two synthetic voices that
// the generated speaker models tell apart; the audio goes through the system-audio sink, the
// keep file and the transcription worker (a scripted engine), and the pass runs with the
// engine's Diarizer loaded from the generated models.
#include <cmath>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>

#include "capture/test_world.h"
#include "engine/diarize_testing.h"
#include "util/log.h"

namespace quill::notes {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// Two tones per voice, each a whole number of cycles per 270-sample frame at 16 kHz, switching
// every 16 frames; made at 24 kHz over a faint noise floor.
constexpr int TONES[2][2] = {{6, 14}, {9, 22}};

struct Part {
  int voice;  // -1: silence
  std::size_t frames;
};

Samples talk(const std::vector<Part>& parts) {
  Samples out;
  std::uint32_t seed = 777;
  std::size_t g = 0;
  for (const auto& p : parts) {
    const std::size_t n = p.frames * 405;  // 270 samples at 16 kHz are 405 at 24 kHz
    for (std::size_t i = 0; i < n; ++i, ++g) {
      seed = seed * 1664525u + 1013904223u;
      double v = 0.003 * (double(seed >> 8) / 8388608.0 - 1.0);
      if (p.voice >= 0) {
        const int k = TONES[p.voice][(g / (16 * 405)) % 2];
        v += 0.3 * std::sin(2.0 * std::numbers::pi * k * (16000.0 / 270.0) * double(g) / 24000.0);
      }
      out.push_back(static_cast<std::int16_t>(v * 32767.0));
    }
  }
  return out;
}

struct PipelineRig : testing::Rig {
  PipelineRig() {
    c.deps.models_dir = engine::testing::generated_models("gen_speaker_models.py");
    script->texts = {"the first voice opens", "the second voice answers at length",
                     "the first voice closes", "first again after the break",
                     "second again after the break"};
  }
  // Records `parts` on the other side and stops once every line is in.
  std::int64_t record(std::optional<std::int64_t> into, const std::vector<Part>& parts,
                      std::size_t lines) {
    auto id = start(into);
    EXPECT_TRUE(id) << id.error();
    EXPECT_TRUE(eventually([&] { return has_sink(); }));
    const auto before = app->events("transcript_segment").size();
    auto audio = talk(parts);
    for (std::size_t at = 0; at < audio.size(); at += 1200)
      EXPECT_TRUE(play_system(
          Samples(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 1200))));
    EXPECT_TRUE(
        eventually([&] { return app->events("transcript_segment").size() >= before + lines; }));
    clock.advance(std::chrono::seconds(40));
    EXPECT_EQ(stop(), *id);
    EXPECT_TRUE(finished(*id));
    // The pass runs on its own worker after the finisher.
    auto done = after_speaker_passes();
    (void)done.wait();
    return *id;
  }
  std::vector<std::int64_t> system_speakers(std::int64_t id, std::int64_t from_ms = 0) {
    std::vector<std::int64_t> out;
    const auto n = note(id);
    for (const auto& l : n->segments)
      if (l.stream == "system" && l.start_ms >= from_ms) out.push_back(l.speaker.value_or(0));
    return out;
  }
};

TEST(SpeakerPipeline, OneNumberPerVoiceAndAResumeContinues) {
  PipelineRig rig;
  const auto id =
      rig.record(std::nullopt, {{0, 480}, {-1, 60}, {1, 652}, {-1, 60}, {0, 480}, {-1, 60}}, 3);
  EXPECT_EQ(rig.system_speakers(id), (std::vector<std::int64_t>{1, 2, 1}));
  EXPECT_GE(rig.app->events("note_updated").size(), 1u);
  // The keep file went with the pass.
  EXPECT_TRUE(fs::is_empty(rig.dir / "diarize"));

  const auto resumed_at = rig.note(id)->segments.back().end_ms;
  EXPECT_EQ(rig.record(id, {{1, 480}, {-1, 60}, {0, 652}, {-1, 60}}, 2), id);
  EXPECT_EQ(rig.system_speakers(id, resumed_at), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(rig.system_speakers(id), (std::vector<std::int64_t>{1, 2, 1, 3, 4}));
  EXPECT_TRUE(fs::is_empty(rig.dir / "diarize"));
}

TEST(SpeakerPipeline, NoSystemLinesNoPassAndNoKeepFile) {
  PipelineRig rig;
  auto id = rig.start();
  ASSERT_TRUE(id);
  ASSERT_TRUE(rig.c.rec->speakers);
  const auto keep = rig.c.rec->speakers->keep_file;
  EXPECT_TRUE(fs::exists(keep));
  ASSERT_TRUE(eventually([&] { return rig.has_sink(); }));
  EXPECT_TRUE(rig.play_system(talk({{-1, 200}})));
  rig.clock.advance(std::chrono::seconds(30));
  ASSERT_EQ(rig.stop(), *id);
  ASSERT_TRUE(rig.finished(*id));
  EXPECT_FALSE(fs::exists(keep));
}

TEST(SpeakerPipeline, AnUnwritableKeepFolderOnlyCostsTheSeparation) {
  PipelineRig rig;
  {
    std::ofstream blocker(rig.dir / "diarize");  // a file where the folder should be
  }
  util::LogCapture logs;
  auto id = rig.start();
  ASSERT_TRUE(id);
  EXPECT_FALSE(rig.c.rec->speakers);
  EXPECT_TRUE(logs.contains("notes: no speaker separation for this recording:"));
  // The recording goes on with the other side's audio.
  EXPECT_TRUE(eventually([&] { return rig.has_sink(); }));
}

}  // namespace
}  // namespace quill::notes
