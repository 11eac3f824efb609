// The stream output's conversion: float frames of any rate and channel count to 24 kHz mono
// 16-bit, one buffer at a time.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/native/system_audio_capture.h"

namespace {

constexpr double kOutRate = 24000.0;

// Scales each sign to its own end of the range: -1.0 gives -32768, 1.0 gives 32767, and 0.5 gives
// 16383.
std::int16_t to_i16(float x) {
  // NaN would pass both range checks below, and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  if (x < -1.0f) x = -1.0f;
  if (x > 1.0f) x = 1.0f;
  float s = x < 0.0f ? x * 32768.0f : x * 32767.0f;
  return static_cast<std::int16_t>(s);  // truncates toward zero
}

}  // namespace

extern "C" void sac_stream_output_did_output(const SACStreamOutput* output, int32_t type,
                                             const void* data, size_t length, double rate,
                                             uint32_t channels) {
  if (!output || !output->callback || type != SAC_OUTPUT_AUDIO) return;
  // Written as a negated comparison so that a NaN rate is turned away too.
  if (!data || length == 0 || channels == 0 || !(rate > 0.0)) return;
  // Four bytes per float sample; an incomplete frame at the end is left out.
  const std::size_t frames = length / (static_cast<std::size_t>(channels) * 4);
  if (frames == 0) return;
  try {
    const float* in = static_cast<const float*>(data);
    std::vector<float> mixed;
    const float* mono = in;
    if (channels > 1) {
      mixed.resize(frames);
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) sum += in[i * channels + c];
        mixed[i] = sum / static_cast<float>(channels);
      }
      mono = mixed.data();
    }
    std::vector<std::int16_t> out;
    if (std::fabs(rate - kOutRate) > 1.0) {
      // Output frames per input frame: at 48000 Hz q is 0.5, so 480 frames become 240 and output j
      // reads input position 2j.
      const double q = kOutRate / rate;
      const auto m = static_cast<std::size_t>(std::floor(static_cast<double>(frames) * q));
      out.resize(m);
      for (std::size_t j = 0; j < m; ++j) {
        const double p = static_cast<double>(j) / q;
        auto k = static_cast<std::size_t>(std::floor(p));
        if (k >= frames) k = frames - 1;
        const double f = p - static_cast<double>(k);
        // Past the last frame there is no right neighbour, so the last sample is held.
        const std::size_t k1 = k + 1 < frames ? k + 1 : frames - 1;
        out[j] = to_i16(static_cast<float>((1.0 - f) * mono[k] + f * mono[k1]));
      }
    } else {
      out.resize(frames);
      for (std::size_t i = 0; i < frames; ++i) out[i] = to_i16(mono[i]);
    }
    // A single frame at 48000 Hz rounds down to no output, and the callback isn't called.
    if (out.empty()) return;
    // The samples belong to this call's vector and are gone once it returns.
    output->callback(out.data(), out.size(), output->context);
  } catch (const std::bad_alloc&) {
    // A buffer we can't allocate for is dropped.
  }
}
