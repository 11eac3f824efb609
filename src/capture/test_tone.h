#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::audio_store {

// A steady tone of `n` samples, as the audio file tests write it.
inline std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.05));
  return s;
}

}  // namespace quill::audio_store
