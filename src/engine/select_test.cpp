#include "engine/select.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quill::engine::select {
namespace {

TEST(SelectEngine, Table) {
  using HC = HardwareClass;
  struct Case {
    std::optional<std::string> flag;
    std::string language;
    HC cls;
    Engine want;
  };
  const Case cases[] = {
      // A language both engines have: Parakeet, unless a GPU machine asks for Whisper.
      {std::nullopt, "de", HC::Gpu, Engine::Parakeet},
      {std::nullopt, "de", HC::CpuOnly, Engine::Parakeet},
      {"whisper", "de", HC::Gpu, Engine::WhisperTurbo},
      {"whisper", "en", HC::CpuOnly, Engine::Parakeet},
      // Whisper-only languages, whatever the flag.
      {std::nullopt, "ja", HC::Gpu, Engine::WhisperTurbo},
      {std::nullopt, "ja", HC::CpuOnly, Engine::WhisperSmall},
      {"whisper", "ja", HC::CpuOnly, Engine::WhisperSmall},
      {"parakeet", "yue", HC::Gpu, Engine::WhisperTurbo},
      // Only the exact flag counts.
      {"whisper\n", "en", HC::Gpu, Engine::Parakeet},
      {"Whisper", "en", HC::Gpu, Engine::Parakeet},
      {" whisper", "en", HC::Gpu, Engine::Parakeet},
      {"", "en", HC::Gpu, Engine::Parakeet},
      // A language neither list holds falls through to the flag rule.
      {"whisper", "xyz", HC::Gpu, Engine::WhisperTurbo},
      {std::nullopt, "xyz", HC::Gpu, Engine::Parakeet},
      {"whisper", "", HC::CpuOnly, Engine::Parakeet},
      {std::nullopt, "JA", HC::CpuOnly, Engine::Parakeet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + " flag=" + c.flag.value_or("<none>") + " " +
                 std::string(hardware_class_name(c.cls)));
    EXPECT_EQ(select_engine({c.flag, c.language, c.cls}), c.want);
  }
}

TEST(HardwareClass, WithoutWhisperCppTheMachineIsCpuOnly) {
  // This machine has no whisper.cpp, so no GPU device is listed.
  EXPECT_EQ(hardware_class(), HardwareClass::CpuOnly);
  EXPECT_EQ(hardware_class_name(hardware_class()), "cpu_only");
  EXPECT_EQ(hardware_class_name(HardwareClass::Gpu), "gpu");
}

}  // namespace
}  // namespace quill::engine::select
