/*
 * Exercises the session layer end to end against a small generated preprocessor model: building
 * sessions, running one, reading back its tensors, and choosing among model file variants. Much of
 * what is checked shows up only as log text, so a LogCapture is opened before the call whose
 * messages matter. Several tests change state wider than themselves, namely the accelerator
 * setting, a thread's CPU mask and the visibility of the runtime library. Each such change is
 * confined by a fixture destructor, a short-lived thread or a fresh process.
 */
#include "engine/onnx/session.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include "engine/testing/generated_models.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "util/shared_library.h"

namespace quill::engine::onnx {
namespace {

namespace fs = std::filesystem;
using session::Quantization;
using session::resolve_model_path;

fs::path preprocessor() { return testing::parakeet_models() / "parakeet" / "nemo128.onnx"; }

// The accelerator choice is process-wide, so a value left behind would reach sessions built by
// later tests. Resetting it in the destructor also covers a test that an ASSERT ends early.
class AcceleratorReset : public ::testing::Test {
 protected:
  ~AcceleratorReset() override { accel::set_ort_accelerator(1); }
};

TEST_F(AcceleratorReset, SharedOptionsBuildAWorkingSessionAndLogItsSignature) {
  accel::set_ort_accelerator(1);
  util::LogCapture logs;
  auto s = session::create_session(preprocessor());
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->inputs().size(), 2u);
  EXPECT_EQ(s->inputs()[0].name, "waveforms");
  EXPECT_EQ(s->inputs()[0].element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // Both dimensions are dynamic and read as -1 here, while the log line checked below prints their
  // symbolic names, [batch,samples].
  EXPECT_EQ(s->inputs()[0].shape, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(s->outputs()[0].shape, (std::vector<std::int64_t>{-1, 128, -1}));
  // Two inputs and two outputs: four lines, inputs first, and no accelerator warning.
  std::vector<std::string> model_lines;
  for (const auto& l : logs.lines())
    if (l.find("Model input") != std::string::npos || l.find("Model output") != std::string::npos)
      model_lines.push_back(l);
  ASSERT_EQ(model_lines.size(), 4u);
  EXPECT_THAT(model_lines[0],
              ::testing::HasSubstr("info runners::onnx::session Model input: "
                                   "name=waveforms, type=tensor(float)[batch,samples]"));
  EXPECT_THAT(model_lines[2], ::testing::HasSubstr("Model output: name=features"));
  EXPECT_FALSE(logs.contains("execution provider"));

  // And it runs: four hops of 160 samples, each hop's mean on every channel.
  std::vector<float> wave(640);
  // Integer division makes each hop constant: samples 0 to 159 are 0, 160 to 319 are 1, and the
  // last hop, 480 to 639, is 3. The hop means are therefore exactly 0, 1, 2 and 3.
  for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<float>(i / 160);
  auto w = Value::tensor_f32(wave, {1, 640});
  auto n = Value::tensor_i64({640}, {1});
  ASSERT_TRUE(w && n);
  // The inputs are passed as pointers, so w and n must stay alive through the run. Results come
  // back in the order the output names are given: index 0 is features, index 1 the lengths.
  auto out = s->run({{"waveforms", &*w}, {"waveforms_lens", &*n}}, {"features", "features_lens"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)[0].shape().value(), (std::vector<std::int64_t>{1, 128, 4}));
  auto f = (*out)[0].copy<float>().value();
  // The copy is flat and row-major over {1, 128, 4}, so the first four elements are the four
  // frames of channel 0, and f[3] is the mean of the last hop.
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[3], 3.0f);
  EXPECT_EQ((*out)[1].copy<std::int64_t>().value(), (std::vector<std::int64_t>{4}));
  // The wrong element type is an error, not a misread.
  EXPECT_FALSE((*out)[1].view<float>());
}

TEST_F(AcceleratorReset, MissingProvidersWarnAndFallBackToTheCpu) {
  for (std::uint8_t value : {0, 1, 5, 8}) {
    SCOPED_TRACE(int(value));
    accel::set_ort_accelerator(value);
    util::LogCapture logs;
    auto s = session::create_session(preprocessor());
    ASSERT_TRUE(s) << s.error().message;
    const bool warned = logs.contains("execution provider requested");
    // 0 and 1 both mean the CPU and stay silent; 5 and 8 name absent providers, so the build still
    // succeeds but warns.
    EXPECT_EQ(warned, value >= 2);
    if (value == 5) {
      EXPECT_TRUE(logs.contains("warning runners::onnx::session CoreML"));
    }
  }
}

TEST(Session, SharedOptionsAreTheEngineDefaults) {
  // What create_session() builds with: level 3 (not 99), parallel execution, the runtime's own
  // thread pools, and the CPU provider without its arena.
  const SessionSetup shared;
  EXPECT_EQ(shared.graph_optimization_level, 3);
  EXPECT_EQ(shared.execution_mode, ORT_PARALLEL);
  EXPECT_FALSE(shared.intra_op_threads);
  EXPECT_FALSE(shared.inter_op_threads);
  EXPECT_TRUE(shared.append_cpu_provider_without_arena);
  EXPECT_TRUE(shared.honour_accelerator);
  EXPECT_TRUE(shared.check_path_first);

  // The form with fixed thread counts that a separately built session may use.
  SessionSetup single;
  single.intra_op_threads = 1;
  single.inter_op_threads = 1;
  // An empty optional requests no execution mode at all, unlike the default of ORT_PARALLEL.
  single.execution_mode.reset();
  single.append_cpu_provider_without_arena = false;
  auto s = Session::create(preprocessor(), single);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->outputs().size(), 2u);
}

// Threads of this process now.
std::size_t process_threads() {
  // Linux lists one entry per thread in this directory, the caller included.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Session, PoolsLeftToTheRuntimeFitTheCpusTheProcessMayUse) {
  // On one allowed CPU (as taskset leaves a run) of a machine with more, a session with the
  // runtime's own pool sizes starts no pool thread: each pool is the calling thread alone.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a machine with one CPU";
  // The affinity call with pid 0 changes only the calling thread, and threads it starts inherit
  // the mask. Pinning a temporary thread leaves the test runner's own mask alone.
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU this thread is running on is one it may use; a fixed number such as 0 could be
    // outside the allowed set.
    CPU_SET(::sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const auto before = process_threads();
    auto s = session::create_session(preprocessor());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(process_threads(), before);
  }).join();
}

TEST(Session, MissingAndBrokenFiles) {
  test::TempDir dir;
  auto missing = session::create_session(dir / "nothing.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 3);
  EXPECT_EQ(missing.error().message,
            "File at `" + (dir / "nothing.onnx").string() + "` does not exist");

  // The file exists, so it passes the path check and the failure comes from building the session.
  // The message wording is the runtime's own, hence only the stage is compared exactly.
  test::write_text(dir / "broken.onnx", "this is not a model");
  auto broken = session::create_session(dir / "broken.onnx");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().message.empty());
  EXPECT_EQ(broken.error().stage, "create session");
}

TEST(Session, TensorShapeMustMatchItsData) {
  // Three values cannot fill 2 x 2 = 4 elements. Below, {1, 0} multiplies to 0, which matches an
  // empty vector and is valid.
  EXPECT_FALSE(Value::tensor_f32({1, 2, 3}, {2, 2}));
  auto empty = Value::tensor_f32({}, {1, 0});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->element_count().value(), 0u);
}

// The runtime's library is opened by the first session or tensor; without it both fail, saying
// so.
TEST(Session, WithoutTheRuntimesLibraryEveryBuildSaysItIsMissing) {
  // Earlier tests may already have opened the library in this process, so hiding it needs a
  // process where no session or tensor has been made yet.
  test::in_fresh_process([] {
    util::hide_shared_library_for_tests(RUNTIME_LIBRARY);
    const std::string missing =
        "ONNX Runtime isn't available: libonnxruntime.so.1: cannot open shared object file: "
        "hidden by the test";
    auto session = session::create_session(preprocessor());
    // Returning here keeps error() from being called on a result that holds a value, which would
    // be undefined behaviour.
    if (session) return std::string("a session was built");
    auto tensor = Value::tensor_f32({1.0f}, {1});
    if (tensor) return std::string("a tensor was made");
    return test::expect_text("session", session.error().message, missing) +
           test::expect_text("stage", session.error().stage, "load runtime") +
           test::expect_text("tensor", tensor.error().message, missing);
  });
}

TEST(ResolveModelPath, PrefersThePresentVariant) {
  test::TempDir dir;
  {
    util::LogCapture logs;
    test::write_text(dir / "encoder-model.int8.onnx", "x");
    // The full-precision file was never written: its path is returned without a warning even
    // though nothing is there.
    EXPECT_EQ(resolve_model_path(dir.path(), "encoder-model", Quantization::Full),
              dir / "encoder-model.onnx");
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(resolve_model_path(dir.path(), "encoder-model", Quantization::Int8),
              dir / "encoder-model.int8.onnx");
    EXPECT_TRUE(logs.contains("info runners::onnx::session Loading int8 model: " +
                              (dir / "encoder-model.int8.onnx").string()));
  }
  {
    util::LogCapture logs;
    EXPECT_EQ(resolve_model_path(dir.path(), "encoder-model", Quantization::Fp16),
              dir / "encoder-model.onnx");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.contains("warning runners::onnx::session fp16 model not found at " +
                              (dir / "encoder-model.fp16.onnx").string() +
                              ", falling back to encoder-model.onnx"));
  }
  // A directory under the variant's name counts as present too, since the lookup asks only whether
  // something by that name exists.
  fs::create_directory(dir / "x.int4.onnx");
  EXPECT_EQ(resolve_model_path(dir.path(), "x", Quantization::Int4), dir / "x.int4.onnx");
}

}  // namespace
}  // namespace quill::engine::onnx
