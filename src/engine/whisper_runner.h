// The Whisper runner: whisper.cpp loaded at run time (libwhisper.so.1), one decoding state per
// model, full transcriptions into timed segments, and the GPU devices ggml offers.
//
// Only a library of the whisper.cpp version our headers describe is used: the structures passed
// by value must match. The program carries its own build of that version; where it can't be
// found (an install folder without it) or another version answers, loading reports that
// whisper.cpp is not installed, and the device list is empty.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

struct whisper_context;
struct whisper_state;

namespace quill::engine::whisper_cpp {

// The soname we load, and the whisper.cpp version our headers are from.
inline constexpr const char* LIBRARY_NAME = "libwhisper.so.1";
std::string_view expected_version();

struct Library;

// The system's folder of ggml's back ends (where Debian's ggml keeps them, below the folder of its
// libraries).
#if defined(__x86_64__)
inline constexpr std::string_view SYSTEM_BACK_END_DIR = "/usr/lib/x86_64-linux-gnu/ggml/backends0";
#elif defined(__aarch64__)
inline constexpr std::string_view SYSTEM_BACK_END_DIR = "/usr/lib/aarch64-linux-gnu/ggml/backends0";
#else
inline constexpr std::string_view SYSTEM_BACK_END_DIR = "/usr/lib/ggml/backends0";
#endif

// The folder the loader would take libwhisper.so.1 from for this code: the first absolute folder
// of its search list (LD_LIBRARY_PATH, the run path of the program or library this code is built
// into, which is lib/ in an install folder and the dependency cache in the build tree, then the
// system's) that holds it. Empty when none does.
std::filesystem::path loader_folder();

// The folders ggml's back ends are loaded from, in this order: the folder of the whisper.cpp
// library (`library_dir`, left out unless it is an absolute path), then the system's. Nothing
// else, and never the working folder.
std::vector<std::filesystem::path> back_end_folders(const std::filesystem::path& library_dir);

// Loads a whisper.cpp library by file name or path and checks its version (not cached: the
// product uses library()). The error says what is missing; a library whose back-end folders hold
// no back end that finds a device is refused.
std::expected<std::shared_ptr<const Library>, std::string> load_library(const std::string& name);
// The process's library, loaded once.
std::expected<std::shared_ptr<const Library>, std::string> library();

struct WhisperLoadParams {
  bool use_gpu = true;
  bool flash_attn = true;
  std::int32_t gpu_device = -1;  // -1: choose automatically
};

struct WhisperParams {
  std::optional<std::string> language;
  std::optional<std::string> initial_prompt;
  float no_speech_thold = 0.6f;
  std::int32_t n_threads = 0;  // applied only when above 0
  bool translate = false;
  bool print_special = false;
  bool print_progress = false;
  bool print_realtime = false;
  bool print_timestamps = false;
  bool suppress_blank = true;
  bool suppress_nst = false;
};

class WhisperEngine {
 public:
  static TranscribeResult<WhisperEngine> load(const std::filesystem::path& path);
  static TranscribeResult<WhisperEngine> load_with_params(const std::filesystem::path& path,
                                                          const WhisperLoadParams& params);

  // `samples`: 16 kHz mono. Reuses the engine's one decoding state.
  TranscribeResult<TranscriptionResult> transcribe_with(std::span<const float> samples,
                                                        const WhisperParams& params);

  bool multilingual() const { return multilingual_; }

 private:
  std::shared_ptr<const Library> lib_;
  std::shared_ptr<whisper_context> context_;
  // Declared after the context so that it is freed first.
  std::shared_ptr<whisper_state> state_;
  bool multilingual_ = false;
};

namespace gpu {

struct GpuDevice {
  std::string name;
  std::uint64_t total_memory = 0;
  std::uint64_t free_memory = 0;
  std::int32_t id = 0;
  bool integrated = false;
};

// Empty when whisper.cpp is not available.
std::vector<GpuDevice> list_gpu_devices();
std::int32_t auto_select_gpu_device();
// The device auto_select_gpu_device() takes from `devices`: a dedicated GPU beats an integrated
// one, then more total memory; among equals the later one. Nothing for an empty list.
std::optional<GpuDevice> choose_device(const std::vector<GpuDevice>& devices);

}  // namespace gpu
}  // namespace quill::engine::whisper_cpp
