// The echo canceller of a meeting: removes what the loudspeakers play (the system audio) from the
// microphone signal before the microphone stream is transcribed.
//
// Audio is mono 16-bit at 24 kHz, worked in 10 ms frames of 240 samples. The system-audio thread
// calls render() and the microphone thread capture(); the caller keeps the instance behind one
// mutex held for the whole of each call.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "util/clock.h"

namespace quill::engine {

// The audio-processing library, opened when the first canceller is made.
inline constexpr const char* ECHO_LIBRARY = "libwebrtc_audio_processing.so.1";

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

  struct Module;
  std::unique_ptr<Module> apm_;
  std::deque<std::int16_t> far_;
  std::vector<std::int16_t> near_;
  std::deque<std::int16_t> out_;
  util::Clock& clock_;
  util::Clock::TimePoint start_;
  double last_render_s_ = 0.0;
  bool far_heard_ = false;
};

}  // namespace quill::engine
