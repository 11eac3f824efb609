// The Whisper runner and adapter against the scripted stand-in library (fake_whisper.cpp), for
// what the real library can't be made to do: GPU devices, a segment it can't return, another
// version. The stand-in is loaded by its path before anything else, so the runner's dlopen of
// libwhisper.so.1 finds it (a loaded library answers for its soname) instead of the real
// whisper.cpp on the engine's run path.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loader.h"
#include "engine/select.h"
#include "engine/whisper_runner.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace quill::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct FakeControls {
  void (*set_version)(const char*);
  void (*add_device)(const char*, int, size_t);
  void (*last_call)(char*, size_t);
  void (*set_cpu)(int);
  void (*back_end_calls)(char*, size_t);
};

const FakeControls& fake() {
  static const FakeControls controls = [] {
    void* h = dlopen(QUILL_FAKE_WHISPER, RTLD_NOW);
    if (!h) throw std::runtime_error(std::string("no stand-in at ") + QUILL_FAKE_WHISPER);
    if (dlopen(whisper_cpp::LIBRARY_NAME, RTLD_NOW | RTLD_NOLOAD) != h)
      throw std::runtime_error("libwhisper.so.1 is not the stand-in");
    FakeControls c{};
    c.set_version = reinterpret_cast<void (*)(const char*)>(dlsym(h, "fake_whisper_set_version"));
    c.add_device =
        reinterpret_cast<void (*)(const char*, int, size_t)>(dlsym(h, "fake_whisper_add_device"));
    c.last_call = reinterpret_cast<void (*)(char*, size_t)>(dlsym(h, "fake_whisper_last_call"));
    c.set_cpu = reinterpret_cast<void (*)(int)>(dlsym(h, "fake_whisper_set_cpu"));
    c.back_end_calls =
        reinterpret_cast<void (*)(char*, size_t)>(dlsym(h, "fake_whisper_back_end_calls"));
    // One integrated GPU of 8 GiB and one dedicated GPU of 4 GiB without a description.
    c.add_device("Integrated Graphics", 2, 8192);
    c.add_device(nullptr, 1, 4096);
    return c;
  }();
  return controls;
}

std::map<std::string, std::string> last_call() {
  char buf[2048];
  fake().last_call(buf, sizeof buf);
  std::map<std::string, std::string> out;
  std::istringstream in(buf);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

fs::path model_file(const test::TempDir& dir, const std::string& name, const std::string& text) {
  test::write_text(dir / name, text);
  return dir / name;
}

TEST(FakeWhisper, DevicesGiveTheGpuClassAndTheDedicatedDevice) {
  fake();
  auto devices = whisper_cpp::gpu::list_gpu_devices();
  ASSERT_EQ(devices.size(), 2u);  // the CPU device is skipped
  EXPECT_EQ(devices[0].name, "Integrated Graphics");
  EXPECT_TRUE(devices[0].integrated);
  EXPECT_EQ(devices[1].name, "GPU 1");
  EXPECT_EQ(devices[1].id, 1);
  EXPECT_EQ(devices[1].total_memory, 4096ull << 20);
  util::LogCapture logs;
  EXPECT_EQ(whisper_cpp::gpu::auto_select_gpu_device(), 1);
  EXPECT_TRUE(logs.contains("Auto-selected GPU device 1 'GPU 1' (Dedicated, 4096 MB VRAM)"));
  EXPECT_EQ(select::hardware_class(), select::HardwareClass::Gpu);
}

TEST(FakeWhisper, AdapterPassesItsParametersAndCleansTheSegments) {
  fake();
  test::TempDir dir;
  model_file(dir, "ggml-large-v3-turbo-q5_0.bin",
             "multilingual\n150 420 0.25  Hallo Welt\n420 900 0.5 und mehr \n");
  EXPECT_FALSE(whisper_loaded());
  auto e = load_engine(Engine::WhisperTurbo, dir.path());
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(whisper_loaded());
  EXPECT_EQ((*e)->id(), Engine::WhisperTurbo);
  EXPECT_EQ((*e)->languages().size(), 100u);
  auto load = last_call();
  EXPECT_EQ(load["use_gpu"], "1");
  EXPECT_EQ(load["flash_attn"], "1");
  EXPECT_EQ(load["gpu_device"], "1");

  std::vector<float> clip(16000 * 6, 0.1f);  // 6 s
  auto r = (*e)->transcribe(clip, {{"Acme -> ACME", " foo "}, "de"});
  ASSERT_TRUE(r) << r.error().text();
  auto call = last_call();
  EXPECT_EQ(call["strategy"], "1");  // beam search
  EXPECT_EQ(call["beam_size"], "3");
  EXPECT_EQ(call["patience"], "-1");
  EXPECT_EQ(call["language"], "de");
  EXPECT_EQ(call["prompt"], "ACME, foo");
  EXPECT_EQ(call["no_speech_thold"], "0.2");
  EXPECT_EQ(call["n_threads"], "4");  // 0 keeps whisper.cpp's own count
  EXPECT_EQ(call["suppress_blank"], "1");
  EXPECT_EQ(call["suppress_nst"], "1");
  EXPECT_EQ(call["translate"], "0");
  EXPECT_EQ(call["print_special"], "0");
  EXPECT_EQ(call["n_samples"], std::to_string(clip.size()));
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].text, " Hallo Welt");  // untrimmed
  EXPECT_FLOAT_EQ((*r)[0].start, 1.5f);
  EXPECT_FLOAT_EQ((*r)[0].end, 4.2f);
  EXPECT_FLOAT_EQ(*(*r)[0].no_speech_prob, 0.25f);
  EXPECT_FLOAT_EQ((*r)[1].end, 6.0f);  // cut to the clip's duration

  // A silent clip never reaches the model.
  const auto calls = call["calls"];
  auto silent = (*e)->transcribe(std::vector<float>(16000, 0.0005f), {{}, "de"});
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->empty());
  EXPECT_EQ(last_call()["calls"], calls);

  // Without a language, or with one the engine lacks: English, and no prompt.
  ASSERT_TRUE((*e)->transcribe(clip, {{}, "EN"}));
  EXPECT_EQ(last_call()["language"], "en");
  EXPECT_EQ(last_call()["prompt"], "<none>");
}

TEST(FakeWhisper, RunnerTrimsTheTextFailsCleanlyAndFreesItsState) {
  fake();
  test::TempDir dir;
  auto path = model_file(dir, "m.bin", "english\n0 100 0.1  one \n100 200 0.2 two  \n");
  {
    auto e = whisper_cpp::WhisperEngine::load(path);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_FALSE(e->multilingual());
    EXPECT_EQ(last_call()["states_alive"], "1");
    auto r = e->transcribe_with(std::vector<float>(16000, 0.1f), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "one two");
    ASSERT_TRUE(r->segments);
    EXPECT_EQ((*r->segments)[0].text, " one ");

    auto failed = e->transcribe_with(std::vector<float>(12345, 0.1f), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "inference error: failed to run the transcription (code -7)");
    EXPECT_TRUE(e->transcribe_with(std::vector<float>(16000, 0.1f), {}));  // still usable

    WhisperStt english(std::move(*e), Engine::WhisperSmall);
    EXPECT_EQ(english.languages(), std::vector<std::string_view>{"en"});
    ASSERT_TRUE(english.transcribe(std::vector<float>(16000, 0.1f), {{}, "de"}));
    EXPECT_EQ(last_call()["language"], "en");
  }
  EXPECT_EQ(last_call()["states_alive"], "0");
  EXPECT_EQ(last_call()["contexts_alive"], "0");

  auto broken = whisper_cpp::WhisperEngine::load(model_file(dir, "b.bin", "broken\n"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "inference error: failed to create the whisper.cpp context from " +
                (dir / "b.bin").string() +
                ": fake_model_load: invalid model data (broken); fake_init: failed to load model");
  auto gone = whisper_cpp::WhisperEngine::load(dir / "missing.bin");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), TranscribeError::Kind::ModelNotFound);
}

TEST(FakeWhisper, UserSelectedDeviceIsLogged) {
  fake();
  test::TempDir dir;
  util::LogCapture logs;
  auto e = whisper_cpp::WhisperEngine::load_with_params(model_file(dir, "m.bin", "english\n"),
                                                        {true, false, 0});
  ASSERT_TRUE(e);
  EXPECT_TRUE(logs.contains("Using user-selected GPU device 0"));
  EXPECT_EQ(last_call()["gpu_device"], "0");
  EXPECT_EQ(last_call()["flash_attn"], "0");
}

TEST(FakeWhisper, AnotherVersionIsRefused) {
  fake().set_version("1.0.0");
  auto lib = whisper_cpp::load_library(QUILL_FAKE_WHISPER);
  fake().set_version(QUILL_WHISPER_VERSION);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error(), std::string("whisper.cpp 1.0.0 is installed, but version ") +
                             QUILL_WHISPER_VERSION + " is needed");
}

std::string back_end_calls() {
  char buf[4096];
  fake().back_end_calls(buf, sizeof buf);
  return buf;
}

TEST(FakeWhisper, BackEndsAreLoadedOnlyFromTheLibrarysFolder) {
  fake();
  const auto own = fs::path(QUILL_FAKE_WHISPER).parent_path();
  // No device until back ends are loaded: they come from the library's own folder, the first
  // of its back-end folders, and ggml's own search is never asked.
  fake().set_cpu(2);
  auto lib = whisper_cpp::load_library(QUILL_FAKE_WHISPER);
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_EQ(back_end_calls(), own.string() + "\n");
  // Only absolute folders: a library found through a relative path says nothing of its folder.
  EXPECT_EQ(whisper_cpp::back_end_folders(own),
            (std::vector<fs::path>{own, whisper_cpp::SYSTEM_BACK_END_DIR}));
  EXPECT_EQ(whisper_cpp::back_end_folders("lib"),
            std::vector<fs::path>{whisper_cpp::SYSTEM_BACK_END_DIR});
  EXPECT_EQ(whisper_cpp::back_end_folders(""),
            std::vector<fs::path>{whisper_cpp::SYSTEM_BACK_END_DIR});
}

TEST(FakeWhisper, NoBackEndIsAClearLoadError) {
  // A process of its own, so that the library the runner keeps is loaded with no device.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const auto model = model_file(dir, "ggml-small-q5_1.bin", "english\n");
  EXPECT_EXIT(
      {
        fake().set_cpu(0);
        auto e = whisper_cpp::WhisperEngine::load(model);
        if (e) std::_Exit(2);
        // What runs the model is at fault, not the model.
        if (e.error().kind() != TranscribeError::Kind::Other) std::_Exit(3);
        std::fprintf(stderr, "%s\n", e.error().text().c_str());
        std::_Exit(back_end_calls().find("(ggml's own search)") == std::string::npos ? 0 : 4);
      },
      ::testing::ExitedWithCode(0),
      "whisper.cpp at libwhisper.so.1 is not usable: ggml found no back end "
      "\\(libggml-cpu-\\*.so\\) to run on in .*fake-whisper");
}

TEST(FakeWhisper, ExitSkipsTeardownOnceWhisperWasLoaded) {
  test::TempDir dir;
  model_file(dir, "ggml-small-q5_1.bin", "english\n");
  EXPECT_EXIT(
      {
        fake();
        if (!load_engine(Engine::WhisperSmall, dir.path())) std::exit(2);
        exit_if_whisper_loaded(0);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quill::engine
