// The Whisper runner and adapter against the real whisper.cpp (the build the engine's run path
// names) and a generated model (tests/support/gen_whisper_model.py), with speech from espeak-ng.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/loader.h"
#include "engine/select.h"
#include "engine/whisper_runner.h"
#include "support/audio_fixtures.h"
#include "support/model_cache.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quill::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Clip {
  std::vector<float> samples;
  float seconds = 0;
};

// About 2.5 s of speech.
const Clip& spoken() {
  static const Clip clip = [] {
    auto speech = test::make_speech("Hello world, this is a short test.",
                                    {.lead_silence_s = 0.2, .tail_silence_s = 0.2});
    Clip c;
    c.samples = test::to_float(speech.samples);
    c.seconds = static_cast<float>(c.samples.size()) / 16000.0f;
    return c;
  }();
  return clip;
}

// `dir`/ggml-small-q5_1.bin, the file name the small Whisper engine loads, as the generated model.
fs::path whisper_small_folder(const test::TempDir& dir) {
  fs::create_symlink(test::generated_whisper_model(), dir / "ggml-small-q5_1.bin");
  return dir.path();
}

bool whisper_in_process() {
  void* h = dlopen(whisper_cpp::LIBRARY_NAME, RTLD_LAZY | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Checks the segments of a transcription of `clip`: times inside it, probabilities in [0, 1].
void expect_inside(const std::vector<Segment>& segments, const Clip& clip) {
  for (const auto& s : segments) {
    EXPECT_GE(s.start, 0.0f) << s.text;
    EXPECT_LE(s.start, s.end) << s.text;
    EXPECT_LE(s.end, clip.seconds) << s.text;
    ASSERT_TRUE(s.no_speech_prob) << s.text;
    EXPECT_GE(*s.no_speech_prob, 0.0f);
    EXPECT_LE(*s.no_speech_prob, 1.0f);
  }
}

TEST(WhisperCpp, LoadsTheBuiltLibraryAndTheGeneratedModel) {
  auto e = whisper_cpp::WhisperEngine::load(test::generated_whisper_model());
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->multilingual());
  // The library came from the dependency cache through the run path, not from the system.
  void* h = dlopen(whisper_cpp::LIBRARY_NAME, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_TRUE(h);
  Dl_info info{};
  ASSERT_TRUE(dladdr(dlsym(h, "whisper_version"), &info));
  dlclose(h);
  EXPECT_EQ(fs::path(info.dli_fname).parent_path(), fs::path(QUILL_WHISPER_LIB_DIR));
}

TEST(WhisperCpp, TranscribesSpeechIntoTimedSegments) {
  auto e = whisper_cpp::WhisperEngine::load(test::generated_whisper_model());
  ASSERT_TRUE(e) << e.error().text();
  whisper_cpp::WhisperParams params;
  params.language = "en";
  auto r = e->transcribe_with(spoken().samples, params);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->segments);
  ASSERT_FALSE(r->segments->empty());
  expect_inside(*r->segments, spoken());
  std::string joined;
  for (const auto& s : *r->segments) joined += s.text;
  EXPECT_EQ(r->text, util::trim(joined));
  EXPECT_EQ(r->text, "hello world");

  // Under the 100 ms whisper.cpp needs: nothing, and no error.
  auto tiny = e->transcribe_with(std::vector<float>(800, 0.0f), params);
  ASSERT_TRUE(tiny) << tiny.error().text();
  EXPECT_EQ(tiny->text, "");
  ASSERT_TRUE(tiny->segments);
  EXPECT_TRUE(tiny->segments->empty());
}

TEST(WhisperCpp, TheGeneratedModelSaysWhichLanguageReachedIt) {
  auto e = whisper_cpp::WhisperEngine::load(test::generated_whisper_model());
  ASSERT_TRUE(e) << e.error().text();
  // The model's first word follows the language token whisper.cpp was given; without one it
  // detects English.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"en", "hello world"}, {"de", "hallo world"},         {"ja", "こんにちは world"},
      {"fr", "hello world"}, {std::nullopt, "hello world"},
  };
  for (const auto& [language, text] : cases) {
    whisper_cpp::WhisperParams params;
    params.language = language;
    auto r = e->transcribe_with(spoken().samples, params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, text) << language.value_or("(none)");
  }
}

TEST(WhisperCpp, BrokenModelFilesFailWithWhisperCppsReason) {
  test::TempDir dir;
  const auto model = test::generated_whisper_model();
  struct Case {
    std::string name;
    std::string content;
    std::string reason;
  };
  std::string head(fs::file_size(model) / 2, '\0');
  {
    std::FILE* f = std::fopen(model.c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
    std::fclose(f);
  }
  const Case cases[] = {
      {"garbage.bin", "this is not a model at all", "invalid model data (bad magic)"},
      {"truncated.bin", head, "not all tensors loaded from model file"},
  };
  for (const auto& c : cases) {
    test::write_text(dir / c.name, c.content);
    auto e = whisper_cpp::WhisperEngine::load(dir / c.name);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().kind(), TranscribeError::Kind::Inference) << c.name;
    EXPECT_THAT(e.error().text(),
                StartsWith("inference error: failed to create the whisper.cpp context from " +
                           (dir / c.name).string() + ": "))
        << c.name;
    EXPECT_THAT(e.error().text(), HasSubstr(c.reason)) << c.name;
  }
  // The process goes on, and a good model still loads.
  EXPECT_TRUE(whisper_cpp::WhisperEngine::load(model));
}

TEST(WhisperCpp, NoGpuIsListedAndTheMachineIsCpuOnly) {
  ASSERT_TRUE(whisper_cpp::WhisperEngine::load(test::generated_whisper_model()));
  EXPECT_TRUE(whisper_cpp::gpu::list_gpu_devices().empty());
  EXPECT_EQ(whisper_cpp::gpu::auto_select_gpu_device(), 0);
  EXPECT_EQ(select::hardware_class(), select::HardwareClass::CpuOnly);
}

// The death tests below start this program again for the one test, so the child begins without
// whisper.cpp loaded whatever the tests before it did.
class WhisperCppProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WhisperCppProcess, TheHardwareProbeDoesNotLoadWhisperCpp) {
  EXPECT_EXIT(
      {
        const bool cpu_only = select::hardware_class() == select::HardwareClass::CpuOnly &&
                              whisper_cpp::gpu::list_gpu_devices().empty();
        std::_Exit(!cpu_only ? 2 : whisper_in_process() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The probe looks for GPU back ends beside the whisper.cpp library the loader would take: in the
// build tree the dependency cache's build, through the test program's run path; with a folder on
// LD_LIBRARY_PATH (a child started with it, as a folder of libraries ahead of the run path) that
// folder, where a GPU back end now makes the probe load whisper.cpp from there.
TEST_F(WhisperCppProcess, TheProbeLooksBesideTheLibraryTheLoaderTakes) {
  const char* given = std::getenv("QUILL_WHISPER_PROBE_DIR");
  if (!given) {
    EXPECT_EQ(whisper_cpp::loader_folder(), fs::path(QUILL_WHISPER_LIB_DIR));
    const fs::path built = QUILL_WHISPER_LIB_DIR;
    const auto d =
        fs::temp_directory_path() / ("quill-whisper-probe-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    for (const auto& entry : fs::directory_iterator(built)) {
      const auto name = entry.path().filename().string();
      if (name == "libwhisper.so.1" || name == "libggml.so.0" || name == "libggml-base.so.0" ||
          (name.starts_with("libggml-cpu-") && name.ends_with(".so")))
        fs::copy_file(fs::canonical(entry.path()), d / name);
    }
    // Not a library: the probe only looks at the name, and ggml refuses to load it.
    test::write_text(d / "libggml-vulkan.so", "not a back end");
    ::setenv("QUILL_WHISPER_PROBE_DIR", d.c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", d.c_str(), 1);
    given = std::getenv("QUILL_WHISPER_PROBE_DIR");
  }
  const std::string folder = given;
  EXPECT_EXIT(
      {
        if (whisper_cpp::loader_folder() != fs::path(folder)) std::_Exit(2);
        (void)whisper_cpp::gpu::list_gpu_devices();
        std::FILE* maps = std::fopen("/proc/self/maps", "r");
        char line[4096];
        while (maps && std::fgets(line, sizeof line, maps))
          if (std::strstr(line, (folder + "/libwhisper.so.1").c_str())) std::_Exit(0);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("QUILL_WHISPER_PROBE_DIR");
  fs::remove_all(folder);
}

// A folder the parent makes once and its children find through the environment (a child runs the
// test's body again): the engine folder with the model, and the file the exit handlers write.
fs::path exit_test_folder() {
  if (!std::getenv("QUILL_WHISPER_EXIT_DIR")) {
    auto d = fs::temp_directory_path() / ("quill-whisper-exit-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    fs::create_symlink(test::generated_whisper_model(), d / "ggml-small-q5_1.bin");
    ::setenv("QUILL_WHISPER_EXIT_DIR", d.c_str(), 1);
  }
  return std::getenv("QUILL_WHISPER_EXIT_DIR");
}

void mark_exit() {
  std::FILE* f = std::fopen((exit_test_folder() / "exit-handlers-ran").c_str(), "w");
  if (f) std::fclose(f);
}

TEST_F(WhisperCppProcess, ExitSkipsTheTeardownOnlyAfterAWhisperModelWasLoaded) {
  const auto folder = exit_test_folder();
  const auto marker = folder / "exit-handlers-ran";
  EXPECT_EXIT(
      {
        std::atexit(mark_exit);
        if (!load_engine(Engine::WhisperSmall, folder)) std::_Exit(2);
        exit_if_whisper_loaded(5);
        std::exit(3);
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_EXIT(
      {
        std::atexit(mark_exit);
        exit_if_whisper_loaded(5);  // nothing loaded: returns
        std::exit(4);
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(folder);
  ::unsetenv("QUILL_WHISPER_EXIT_DIR");
}

TEST(WhisperCpp, WhisperSttTranscribesJapaneseThroughLoadEngine) {
  test::TempDir dir;
  auto e = load_engine(Engine::WhisperSmall, whisper_small_folder(dir));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(whisper_loaded());
  EXPECT_EQ((*e)->id(), Engine::WhisperSmall);
  EXPECT_EQ((*e)->languages().size(), 100u);
  auto r = (*e)->transcribe(spoken().samples, {{}, "ja"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->empty());
  expect_inside(*r, spoken());
  EXPECT_EQ((*r)[0].text, " こんにちは world");
  // A language the engine doesn't list decodes as English.
  auto other = (*e)->transcribe(spoken().samples, {{}, "JA"});
  ASSERT_TRUE(other && !other->empty());
  EXPECT_EQ((*other)[0].text, " hello world");
}

// whisper.cpp's library in a folder without back ends, run from a working folder that holds the
// build's CPU back ends (the set-up builds at least the one that runs here): none of them is ever
// loaded, and the library is refused for having none.
TEST_F(WhisperCppProcess, BackEndsAreNeverTakenFromTheWorkingFolder) {
  if (fs::exists(whisper_cpp::SYSTEM_BACK_END_DIR))
    GTEST_SKIP() << "this system has ggml back ends of its own in "
                 << whisper_cpp::SYSTEM_BACK_END_DIR;
  test::TempDir temp;
  const fs::path built = QUILL_WHISPER_LIB_DIR;
  fs::create_directories(temp / "lib");
  fs::create_directories(temp / "work");
  for (const char* name : {"libwhisper.so.1", "libggml.so.0", "libggml-base.so.0"})
    fs::copy_file(fs::canonical(built / name), temp / "lib" / name);
  for (const auto& entry : fs::directory_iterator(built))
    if (entry.path().filename().string().starts_with("libggml-cpu-"))
      fs::copy_file(entry.path(), temp / "work" / entry.path().filename());
  const auto lib = (temp / "lib" / "libwhisper.so.1").string();
  const auto work = (temp / "work").string();
  EXPECT_EXIT(
      {
        if (::chdir(work.c_str()) != 0) std::_Exit(2);
        auto loaded = whisper_cpp::load_library(lib);
        if (loaded) std::_Exit(3);
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        std::FILE* maps = std::fopen("/proc/self/maps", "r");
        char line[4096];
        while (maps && std::fgets(line, sizeof line, maps))
          if (std::strstr(line, "libggml-cpu-")) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "whisper.cpp at .*libwhisper.so.1 is not usable: ggml found no back end "
      "\\(libggml-cpu-\\*.so\\) to run on in .*/lib, " +
          std::string(whisper_cpp::SYSTEM_BACK_END_DIR));
}

}  // namespace
}  // namespace quill::engine
