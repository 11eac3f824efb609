/*
 * Queues far-end and microphone samples and feeds them to the processing module frame by frame, in
 * time order. render() only stores samples and notes the time; capture() does the work, handing
 * over the far-end frames that are due before each microphone frame. Leftover microphone samples
 * wait in near_, finished ones in out_.
 */
#include "engine/echo.h"

#include <algorithm>
#include <cmath>

#include "engine/echo_module.h"

namespace quill::engine {

// The 240 zeros in out_ make the one-frame delay: between calls near_ and out_ together hold
// exactly 240 samples, so capture() can return as many as it was given.
EchoCanceller::EchoCanceller(util::Clock& clock)
    : apm_(echo_module::make()), out_(FRAME, 0), clock_(clock), start_(clock.now()) {
  near_.reserve(2 * FRAME);
}

EchoCanceller::~EchoCanceller() = default;

double EchoCanceller::seconds_since_start() const {
  return std::chrono::duration<double>(clock_.now() - start_).count();
}

void EchoCanceller::render(std::span<const std::int16_t> samples) {
  // Once set, the flag stays set, so later pauses in the system audio don't switch processing off.
  if (!far_heard_)
    far_heard_ = std::any_of(samples.begin(), samples.end(), [](auto s) { return s != 0; });
  far_.insert(far_.end(), samples.begin(), samples.end());
  if (far_.size() > FAR_LIMIT) far_.erase(far_.begin(), far_.begin() + (far_.size() - FAR_LIMIT));
  last_render_s_ = seconds_since_start();
}

std::vector<std::int16_t> EchoCanceller::capture(std::span<const std::int16_t> samples) {
  const double t = seconds_since_start();
  near_.insert(near_.end(), samples.begin(), samples.end());
  const std::size_t total = near_.size();
  const std::size_t frames = total / FRAME;

  for (std::size_t k = 0; k < frames; ++k) {
    const auto frame = std::span<const std::int16_t>(near_).subspan(k * FRAME, FRAME);
    if (!far_heard_ || !apm_) {
      out_.insert(out_.end(), frame.begin(), frame.end());
      continue;
    }
    // The newest microphone sample is taken to have arrived now.
    const double frame_end = t - static_cast<double>(total - (k + 1) * FRAME) / RATE;
    // Far-end frames that finished playing by then go to the module first; the newest far-end
    // sample is taken to have played at the last render call.
    while (far_.size() >= FRAME &&
           frame_end >= last_render_s_ - static_cast<double>(far_.size() - FRAME) / RATE) {
      // With 720 samples queued at a last render of 1.0 s, the oldest frame ended at 0.98 s; a
      // microphone frame ending at 0.995 s takes two and leaves the third.
      for (std::size_t i = 0; i < FRAME; ++i) frame_in_[i] = static_cast<float>(far_[i]) / 32768.0f;
      far_.erase(far_.begin(), far_.begin() + FRAME);
      apm_->render(frame_in_);
    }

    bool silent = true;
    for (std::size_t i = 0; i < FRAME; ++i) {
      frame_in_[i] = static_cast<float>(frame[i]) / 32768.0f;
      silent = silent && frame[i] == 0;
    }
    // Silent frames go through the module too, though its output for them is dropped.
    const bool processed = apm_->capture(frame_in_, frame_out_);
    if (silent || !processed) {
      out_.insert(out_.end(), frame.begin(), frame.end());
      continue;
    }
    for (float v : frame_out_) {
      // A sample of 1.0 scales to 32768, one more than 16 bits hold.
      const float scaled = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
      out_.push_back(static_cast<std::int16_t>(std::lrint(scaled)));
    }
  }
  near_.erase(near_.begin(), near_.begin() + static_cast<std::ptrdiff_t>(frames * FRAME));

  std::vector<std::int16_t> result(out_.begin(),
                                   out_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
  return result;
}

}  // namespace quill::engine
