/*
 * Exercises engine loading from a model folder, the split-and-retry path on a loaded engine, the
 * whisper.cpp library and device choice, and the helpers around the Whisper model run. The loading
 * tests fill a temporary folder, hand it to load_engine and inspect the engine or the error text.
 * Two pieces of process-wide state link them: the accelerator value, and the flag that a Whisper
 * engine was built. That flag is set here only in a death test's child process, so the checks that
 * it is unset hold in the parent.
 */
#include "engine/loader.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/split_retry.h"
#include "engine/testing/generated_models.h"
#include "engine/whisper_runner.h"
#include "support/temp_dir.h"

namespace quill::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the engine's folder, one level above the model's own, because load_engine is given the
// engine's folder and finds the model inside. The target must be created first: fs::copy makes no
// parent folders.
fs::path parakeet_engine_folder(const test::TempDir& dir) {
  auto target = dir / "parakeet" / "parakeet-tdt-0.6b-v3-int8";
  fs::create_directories(target);
  for (const auto& e : fs::directory_iterator(testing::parakeet_models() / "parakeet"))
    fs::copy(e.path(), target / e.path().filename());
  return dir / "parakeet";
}

TEST(LoadEngine, ParakeetGivesSentenceSegmentsInTheCallersTime) {
  test::TempDir dir;
  // Starts from 0 so that the 1 checked below can only come from the load.
  accel::set_ort_accelerator(0);
  auto e = load_engine(Engine::Parakeet, parakeet_engine_folder(dir));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(accel::ort_accelerator(), 1);  // the loader asks for the CPU
  EXPECT_EQ((*e)->id(), Engine::Parakeet);
  EXPECT_EQ((*e)->languages().front(), "bg");
  TranscribeOptions options{{"ignored"}, "de"};
  auto r = (*e)->transcribe(testing::coded_clip({1, 2, 3, 4, 5}), options);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].text, "Hello, world.");
  EXPECT_EQ((*r)[1].text, "Yes");
  // Works out to 0.64 - 0.25 = 0.39 s.
  EXPECT_NEAR((*r)[1].start, 8 * 0.08 - 0.25, 1e-5);
  EXPECT_FALSE(whisper_loaded());
}

TEST(LoadEngine, SplitRetryOnARealSilentClip) {
  test::TempDir dir;
  auto e = load_engine(Engine::Parakeet, parakeet_engine_folder(dir));
  ASSERT_TRUE(e);
  // 48000 samples are 3 s at 16 kHz. Silence is a success with no segments, and split tells that
  // the retry was taken.
  auto silent = vad::transcribe_or_split(**e, std::vector<float>(48000, 0.0f), {});
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->split);
  EXPECT_TRUE(silent->segments.empty());
  auto speech = vad::transcribe_or_split(**e, testing::coded_clip({5}), {});
  ASSERT_TRUE(speech);
  EXPECT_FALSE(speech->split);
  ASSERT_EQ(speech->segments.size(), 1u);
}

TEST(LoadEngine, WhisperEnginesReportMissingAndUnreadableModels) {
  test::TempDir dir;
  // The folder was never made, so the error must name the full path of the file that was looked
  // for.
  auto small = load_engine(Engine::WhisperSmall, dir / "whisper-small");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(),
            "model not found: " + (dir / "whisper-small" / "ggml-small-q5_1.bin").string());

  // The file exists, which gets the load past the missing-file check and lets whisper.cpp itself
  // reject the content.
  test::write_text(dir / "whisper-turbo" / "ggml-large-v3-turbo-q5_0.bin", "weights");
  auto turbo = load_engine(Engine::WhisperTurbo, dir / "whisper-turbo");
  ASSERT_FALSE(turbo);
  EXPECT_EQ(turbo.error().kind(), TranscribeError::Kind::Inference);
  EXPECT_THAT(turbo.error().text(),
              StartsWith("inference error: failed to create the whisper.cpp context from "));
  // A failed load must leave the flag alone, or exit_if_whisper_loaded would end a process that
  // holds no Whisper model.
  EXPECT_FALSE(whisper_loaded());
  EXPECT_TRUE(whisper_cpp::gpu::list_gpu_devices().empty());
  EXPECT_EQ(whisper_cpp::gpu::auto_select_gpu_device(), 0);
}

TEST(WhisperLibrary, OnlyTheVersionOfOurHeadersIsAccepted) {
  EXPECT_EQ(whisper_cpp::expected_version(), QUILL_WHISPER_VERSION);
  auto lib = whisper_cpp::load_library("libwhisper-that-is-not-there.so.1");
  ASSERT_FALSE(lib);
  EXPECT_THAT(lib.error(), HasSubstr("whisper.cpp is not installed"));
  // A library that loads but is not whisper.cpp at all.
  auto libm = whisper_cpp::load_library("libm.so.6");
  ASSERT_FALSE(libm);
  EXPECT_THAT(libm.error(), HasSubstr("does not report its version"));
}

TEST(ExitIfWhisperLoaded, ReturnsUntilAWhisperEngineWasBuilt) {
  // If this call did not return, the whole test program would end here with code 0 and look like a
  // success.
  exit_if_whisper_loaded(0);  // only Parakeet so far: returns
  // In a child started anew, not forked: the exit flushes the log, whose lock another thread of
  // a forked process could hold.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 7 can only come from exit_if_whisper_loaded; the std::exit(1) is reached if that returns,
  // and then fails the test.
  EXPECT_EXIT(
      {
        note_whisper_loaded();
        exit_if_whisper_loaded(7);
        std::exit(1);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(GpuChoice, DedicatedThenMemoryThenTheLaterDevice) {
  using whisper_cpp::gpu::choose_device;
  using whisper_cpp::gpu::GpuDevice;
  constexpr std::uint64_t GiB = 1ull << 30;
  EXPECT_FALSE(choose_device({}));
  // The integrated device has 8 GiB against 4 GiB and still loses, so memory counts only among
  // devices of the same kind.
  auto pick = choose_device(
      {GpuDevice{"igpu", 8 * GiB, 0, 0, true}, GpuDevice{"dgpu", 4 * GiB, 0, 1, false}});
  EXPECT_EQ(pick->id, 1);
  pick =
      choose_device({GpuDevice{"a", 4 * GiB, 0, 0, false}, GpuDevice{"b", 4 * GiB, 0, 1, false}});
  EXPECT_EQ(pick->id, 1);
  // More memory wins over the later position: 6 GiB at index 0 beats 4 GiB at index 1.
  pick =
      choose_device({GpuDevice{"a", 6 * GiB, 0, 0, false}, GpuDevice{"b", 4 * GiB, 0, 1, false}});
  EXPECT_EQ(pick->id, 0);
}

// ---------------------------------------------------------------------------------------------
// What the Whisper adapter does around the model

TEST(WhisperAdapter, LanguageFallsBackToEnglish) {
  using whisper_adapter::choose_language;
  const std::vector<std::string_view> multi(WHISPER_LANGUAGES.begin(), WHISPER_LANGUAGES.end());
  const std::vector<std::string_view> english{"en"};
  EXPECT_EQ(choose_language({{}, "de"}, multi), "de");
  EXPECT_EQ(choose_language({{}, std::nullopt}, multi), "en");
  EXPECT_EQ(choose_language({{}, "EN"}, multi), "en");
  EXPECT_EQ(choose_language({{}, "xx"}, multi), "en");
  // A code Whisper knows is still refused when this engine does not list it.
  EXPECT_EQ(choose_language({{}, "de"}, english), "en");
}

TEST(WhisperAdapter, SilenceIsBelowOneThousandth) {
  using whisper_adapter::is_silent;
  EXPECT_TRUE(is_silent({}));
  EXPECT_TRUE(is_silent(std::vector<float>{0.0f, 0.0009f, -0.0009f}));
  // The limit itself counts as sound, and one such sample is enough.
  EXPECT_FALSE(is_silent(std::vector<float>{0.0f, 0.001f}));
  EXPECT_FALSE(is_silent(std::vector<float>{-0.001f}));
}

TEST(WhisperAdapter, PromptFromWrittenForms) {
  using whisper_adapter::prompt;
  using whisper_adapter::ZH_PROMPT;
  const std::vector<std::string> words{"Acme -> ACME", "  foo  "};
  EXPECT_EQ(prompt("de", words), "ACME, foo");
  EXPECT_EQ(prompt("zh", words), std::string(ZH_PROMPT) + " ACME, foo");
  EXPECT_EQ(prompt("zh", {}), std::string(ZH_PROMPT));
  EXPECT_EQ(prompt("en", {}), std::nullopt);
  // Only the first arrow separates the spoken side from the written one; later arrows belong to
  // the written text.
  EXPECT_EQ(prompt("en", {"a -> b -> c"}), "b -> c");
  EXPECT_EQ(prompt("en", {"x ->", "y"}), ", y");  // an empty written side is kept
  EXPECT_EQ(ZH_PROMPT.size(), 66u);
}

TEST(WhisperAdapter, ChineseCleanupAndTimeClamping) {
  using whisper_adapter::clean_segments;
  using whisper_adapter::ZH_PROMPT;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Segment> segs{
      {std::string(ZH_PROMPT), 0.1f, 0.0f, 1.0f},
      {"\u3002", 0.1f, 1.0f, 1.5f},
      {std::string(ZH_PROMPT) + "你好", 0.1f, 1.5f, 2.5f},
      {"late", 0.1f, 5.0f, 9.0f},
      {"nan", 0.1f, nan, nan},
  };
  auto zh = clean_segments(segs, "zh", 32000);  // 2 s
  // Five segments become three: the one holding just the prompt and the one holding just the full
  // stop go, while the third loses its prompt prefix and stays.
  ASSERT_EQ(zh.size(), 3u);
  EXPECT_EQ(zh[0].text, "你好");
  EXPECT_FLOAT_EQ(zh[0].end, 2.0f);
  EXPECT_FLOAT_EQ(zh[1].start, 2.0f);  // started after the clip's end
  EXPECT_FLOAT_EQ(zh[1].end, 2.0f);
  // Times that are not a number come out as the clip's end, 2 s, so no NaN is passed on.
  EXPECT_FLOAT_EQ(zh[2].start, 2.0f);
  EXPECT_FLOAT_EQ(zh[2].end, 2.0f);

  auto en = clean_segments(segs, "en", 32000);
  ASSERT_EQ(en.size(), 5u);  // nothing removed for other languages
  EXPECT_EQ(en[1].text, "\u3002");
}

}  // namespace
}  // namespace quill::engine
