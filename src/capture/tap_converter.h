// Interleaved float frames at any rate to 24 kHz mono signed 16-bit samples, with the read
// position and the last frame carried from one block to the next so a stream split into blocks
// converts exactly as it would in one piece. Used by the system-audio capture and by the
// meeting microphone, each with its own instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill {

struct TapConverter {
  double pos = 0.0;   // next output's read position, in input frames from this block's first
  float last = 0.0f;  // mono value of the previous block's last complete frame

  // Converts `n` values of `channels` interleaved channels (0 counts as 1) at `rate` Hz. Values
  // past the last whole frame are dropped; a block without a whole frame, or with a rate that
  // is not a positive number, gives nothing and changes nothing.
  std::vector<std::int16_t> convert(const float* values, std::size_t n, std::uint32_t channels,
                                    double rate);
  // The same, appending to `out` (no allocation once `out` has room).
  void convert_into(const float* values, std::size_t n, std::uint32_t channels, double rate,
                    std::vector<std::int16_t>& out);
};

}  // namespace quill
