/*
 * Checks the three connections from the outside: the followed id against the selection's current
 * engine, a reported load error against what Reverify hands out, and the load check against an
 * empty models folder.
 */
#include "engine/voice_model/wiring.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quill::engine::voice_model {
namespace {

TEST(Wiring, FollowsTheChosenEngineByItsModelId) {
  test::TempDir temp;
  stt::Selection selection(temp.path(), select::HardwareClass::CpuOnly, "en");
  auto follower = follow_selection(selection);
  const std::string id = follower->borrow_and_update();
  EXPECT_EQ(id, engine_name(selection.current_engine()));
  EXPECT_TRUE(id == "parakeet" || id == "whisper-turbo" || id == "whisper-small") << id;
}

TEST(Wiring, AFailedEngineLoadReachesTheReverification) {
  test::TempDir temp;
  Reverify reverify;
  route_load_failures(reverify);
  // Setting an empty hook returns the one just installed. The test can then call it directly, and
  // no hook that refers to the local `reverify` stays registered.
  auto hook = stt::set_load_failed_hook(nullptr);
  ASSERT_TRUE(hook);
  test::write_text(temp / "models-verified.json", "{}");
  hook(temp.path(), Engine::WhisperSmall,
       TranscribeError::inference("failed to create the whisper.cpp context"));
  EXPECT_FALSE(std::filesystem::exists(temp / "models-verified.json"));
  EXPECT_EQ(reverify.take(),
            (LoadProblem{"whisper-small",
                         "inference error: failed to create the whisper.cpp context", true}));
  // What runs the model is at fault, not the model: a new copy would not help.
  hook(temp.path(), Engine::WhisperSmall, TranscribeError::other("whisper.cpp is not installed"));
  EXPECT_FALSE(reverify.take()->model_at_fault);
}

TEST(Wiring, TheLoadCheckLoadsThroughTheSharedCache) {
  test::TempDir temp;
  auto check = check_through_cache(temp / "models");
  // Nothing exists under the models folder, and the engine's loader looks for the file before it
  // asks for the whisper.cpp library, so the result is the same where that library isn't
  // installed.
  auto problem = check("whisper-small");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->model_id, "whisper-small");
  EXPECT_EQ(
      problem->error,
      "model not found: " + (temp / "models" / "whisper-small" / "ggml-small-q5_1.bin").string());
  EXPECT_TRUE(problem->model_at_fault);
  EXPECT_FALSE(check("no-such-engine")->model_at_fault);
}

}  // namespace
}  // namespace quill::engine::voice_model
