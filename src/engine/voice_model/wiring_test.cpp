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
  auto hook = stt::set_load_failed_hook(nullptr);
  ASSERT_TRUE(hook);
  test::write_text(temp / "models-verified.json", "{}");
  hook(temp.path());
  EXPECT_FALSE(std::filesystem::exists(temp / "models-verified.json"));
  EXPECT_TRUE(reverify.fired());
}

}  // namespace
}  // namespace quill::engine::voice_model
