// Log-mel filterbank features in the classic speech-recognition style, as the speaker-embedding
// model expects them: 25 ms frames every 10 ms, 80 mel bins, natural logarithm.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::engine::features::mel {

struct MelConfig {
  std::uint32_t sample_rate = 16000;
  std::uint32_t n_mels = 80;
  std::uint32_t window_length = 400;
  std::uint32_t hop_length = 160;
  float fmin = 20.0f;
  std::optional<float> fmax;  // absent: half the sample rate
  std::optional<float> preemphasis = 0.97f;
  std::uint8_t window_kind = 0;  // 0: symmetric Hamming (the only kind made)
  bool snip_edges = true;        // frames lie wholly inside the signal (the only way made)
  bool already_scaled = false;   // false: samples in -1..1 are first scaled to the 16-bit range
};

// Frames by bins, stored row by row.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;
  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// FFTW's single-precision library, opened when the first clip long enough for a frame comes, by
// the soname of the one the build found.
inline constexpr const char* FFT_LIBRARY = QUILL_FFTW3F_SONAME;

// A clip too short for one frame gives 0 rows and n_mels columns. Fails only without FFTW
// ("FFTW isn't available: ...").
std::expected<Matrix, std::string> compute_mel(std::span<const float> samples,
                                               const MelConfig& config = {});

// The triangular filters (n_mels rows by fft_size / 2 + 1 columns), without area normalisation.
Matrix mel_filterbank(std::size_t fft_size, std::uint32_t sample_rate, std::uint32_t n_mels,
                      float fmin, float fmax);

}  // namespace quill::engine::features::mel
