// Which engine serves a language on this machine, and the machine's hardware class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace quill::engine::select {

enum class HardwareClass : std::uint8_t { Gpu = 1, CpuOnly = 2 };

// "gpu" or "cpu_only": how the class is reported.
std::string_view hardware_class_name(HardwareClass c);

struct EngineInputs {
  std::optional<std::string> flag;  // the "stt-flag" file as read, not trimmed
  std::string language;
  HardwareClass hardware_class = HardwareClass::CpuOnly;
};

// 1. A Whisper-only language: WhisperSmall on a CPU-only machine, else WhisperTurbo.
// 2. A GPU machine whose flag is exactly "whisper": WhisperTurbo.
// 3. Parakeet.
Engine select_engine(const EngineInputs& in);

// Computed from whisper.cpp's GPU list on the first call (concurrent first callers wait), the
// same value afterwards.
HardwareClass hardware_class();

}  // namespace quill::engine::select
