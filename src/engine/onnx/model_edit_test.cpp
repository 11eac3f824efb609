/*
 * Tries the input-to-constant edit on a generated probe model, with real sessions as the judge of
 * the result. The edit is reached in both ways, by calling fix_int64_input on the bytes and
 * through Session::create with fixed_int64_inputs, for success as well as for refusal.
 */
#include "engine/onnx/model_edit.h"

#include <gtest/gtest.h>

#include "engine/onnx/session.h"
#include "engine/diarize_testing.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace quill::engine::onnx {
namespace {

// The generated voice-activity probe: inputs "input" (float), "sr" (int64 [1]), "h", "c".
std::string probe_bytes() {
  auto bytes =
      util::read_file(testing::generated_models("gen_vad_models.py") / "probe" / "silero_vad_v4.onnx");
  EXPECT_TRUE(bytes) << bytes.error();
  // After a failed read the empty string lets the calling test go on to its own assertion, which
  // then fails too.
  return bytes ? *bytes : std::string();
}

TEST(FixInput, TheInputBecomesAConstantAndTheModelStillRuns) {
  auto edited = fix_int64_input(probe_bytes(), "sr", 16000);
  ASSERT_TRUE(edited) << edited.error();
  test::TempDir dir;
  test::write_text(dir / "m.onnx", *edited);
  SessionSetup setup;
  setup.log_inputs_outputs = false;
  auto session = Session::create(dir / "m.onnx", setup);
  ASSERT_TRUE(session) << session.error().message;
  // An initializer is not listed among the session's inputs, so callers no longer have to feed it.
  EXPECT_EQ(session->find_input("sr"), nullptr);
  ASSERT_NE(session->find_input("input"), nullptr);
  // Made by the session itself from the unedited file: the same inputs but "sr".
  setup.fixed_int64_inputs = {{"sr", 16000}};
  auto built = Session::create(testing::generated_models("gen_vad_models.py") / "probe" /
                                   "silero_vad_v4.onnx",
                               setup);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->inputs().size(), session->inputs().size());
  EXPECT_EQ(built->find_input("sr"), nullptr);
}

TEST(FixInput, RefusesWhatDoesNotFit) {
  const std::string model = probe_bytes();
  struct Case {
    std::string bytes;
    std::string name;
    std::string error;
  };
  // The empty bytes hold no malformed field, yet they share the message of the others because they
  // contain no graph.
  const Case cases[] = {
      {"not a model", "sr", "not an ONNX model"},
      {model.substr(0, model.size() / 2), "sr", "not an ONNX model"},
      {"", "sr", "not an ONNX model"},
      {model, "rate", "no input named rate"},
      {model, "input", "input is not a 64-bit integer input"},
  };
  for (const auto& c : cases) {
    auto r = fix_int64_input(c.bytes, c.name, 16000);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  SessionSetup setup;
  setup.fixed_int64_inputs = {{"rate", 1}};
  auto refused = Session::create(
      testing::generated_models("gen_vad_models.py") / "probe" / "silero_vad_v4.onnx", setup);
  ASSERT_FALSE(refused);
  // The stage shows that the edit refused the name, before the runtime was given any model bytes.
  EXPECT_EQ(refused.error().stage, "fix input");
}

}  // namespace
}  // namespace quill::engine::onnx
