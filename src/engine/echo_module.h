// The audio-processing module behind EchoCanceller. Debian 12 has webrtc-audio-processing 0.3 and
// Debian 13 only 1.3, whose C++ interfaces share nothing but the idea, so each has a file of its
// own (echo_webrtc_0_3.cpp, echo_webrtc_1.cpp) and the build compiles the one of the version it
// found. Only that file sees the library's headers (1.3's bring abseil with them).
#pragma once

#include <memory>
#include <span>

#include "engine/echo.h"

namespace quill::engine::echo_module {

inline constexpr std::size_t FRAME = EchoCanceller::FRAME;

class Module {
 public:
  virtual ~Module() = default;
  // One far-end frame, samples in [-1, 1]; the module only learns from it.
  virtual void render(std::span<const float, FRAME> frame) = 0;
  // One near-end frame into `out`; false when the module reported an error (`out` is then not
  // to be used).
  virtual bool capture(std::span<const float, FRAME> frame, std::span<float, FRAME> out) = 0;
};

// A module with the canceller's settings: both streams 24 kHz mono, the full echo canceller with
// its high-pass filtering, and nothing else that changes the sound. Null when it can't be made;
// a warning says why.
std::unique_ptr<Module> make();

}  // namespace quill::engine::echo_module
