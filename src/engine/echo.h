// The echo canceller of a meeting: removes what the loudspeakers play (the system audio) from the
// microphone signal before the microphone stream is transcribed.
//
// Audio is mono 16-bit at 24 kHz, worked in 10 ms frames of 240 samples. The system-audio thread
// calls render() and the microphone thread capture(); the caller keeps the instance behind one
// mutex held for the whole of each call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "util/clock.h"

namespace quill::engine {

// The audio-processing library, opened when the first canceller is made: the soname of the
// webrtc-audio-processing version this build was configured with ("libwebrtc_audio_processing.so.1"
// for 0.3, "libwebrtc-audio-processing-1.so.3" for 1.3).
extern const char* const ECHO_LIBRARY;

namespace echo_module {
class Module;
}

class EchoCanceller {
 public:
  static constexpr std::size_t FRAME = 240;
  static constexpr int RATE = 24000;
  static constexpr std::size_t FAR_LIMIT = 48000;  // 2 s of system audio

  // Never fails; when the processing module can't be made (its library isn't installed, say:
  // a warning says so), frames pass unprocessed.
  explicit EchoCanceller(util::Clock& clock = util::system_clock());
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Stores system audio (the far end).
  void render(std::span<const std::int16_t> samples);
  // Returns exactly as many processed microphone samples as given, 240 samples (10 ms) late.
  std::vector<std::int16_t> capture(std::span<const std::int16_t> samples);

  // How many far-end samples wait for a microphone frame (for tests and diagnostics).
  std::size_t far_pending() const { return far_.size(); }

 private:
  double seconds_since_start() const;

  std::unique_ptr<echo_module::Module> apm_;
  std::array<float, FRAME> frame_in_{};
  std::array<float, FRAME> frame_out_{};
  std::deque<std::int16_t> far_;
  std::vector<std::int16_t> near_;
  std::deque<std::int16_t> out_;
  util::Clock& clock_;
  util::Clock::TimePoint start_;
  double last_render_s_ = 0.0;
  bool far_heard_ = false;
};

}  // namespace quill::engine
