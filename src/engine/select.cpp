/*
 * Maps language, flag and hardware class to an engine by a fixed order of rules, where a
 * Whisper-only language outranks the flag; the hardware class depends on whether a GPU device is
 * listed.
 */
#include "engine/select.h"

#include "engine/whisper_runner.h"

namespace quill::engine::select {

std::string_view hardware_class_name(HardwareClass c) {
  return c == HardwareClass::Gpu ? "gpu" : "cpu_only";
}

Engine select_engine(const EngineInputs& in) {
  // A language both engines have, or neither has, goes on to the flag rule.
  if (!is_parakeet_language(in.language) && is_whisper_language(in.language))
    return in.hardware_class == HardwareClass::CpuOnly ? Engine::WhisperSmall
                                                       : Engine::WhisperTurbo;
  if (in.hardware_class != HardwareClass::CpuOnly && in.flag && *in.flag == "whisper")
    return Engine::WhisperTurbo;
  return Engine::Parakeet;
}

HardwareClass hardware_class() {
  static const HardwareClass cls =
      whisper_cpp::gpu::list_gpu_devices().empty() ? HardwareClass::CpuOnly : HardwareClass::Gpu;
  return cls;
}

}  // namespace quill::engine::select
