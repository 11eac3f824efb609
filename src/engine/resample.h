// Linear resampling of 16-bit mono audio to the 16 kHz floats the engines take.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quill::engine {

// Plain linear interpolation with no filtering, also when down-sampling; n_out = floor(len /
// (rate / 16000)). `rate` must be positive (anything else gives an empty result).
std::vector<float> resample_to_16k(std::span<const std::int16_t> samples, std::uint32_t rate);
std::vector<float> resample_24k_to_16k(std::span<const std::int16_t> samples);

}  // namespace quill::engine
