/*
 * Turns samples into log mel energies, one row per frame and one column per band. compute_mel
 * prepares the filterbank, the window and an FFT plan once, then scales, pre-emphasises, windows
 * and transforms each frame and sums its power through the filters. FFTW is called through a table
 * of function pointers loaded on first use. Buffers and plan belong to one call; the function
 * table and the planner mutex are shared by all calls.
 */
#include "engine/features/speaker_mel.h"

#include <cmath>
#include <mutex>
#include <numbers>

#include <fftw3.h>

#include "util/shared_library.h"

namespace quill::engine::features::mel {
namespace {

// FFTW (single precision), opened when the first features are computed.
struct Fftw {
  decltype(&fftwf_alloc_real) alloc_real = nullptr;
  decltype(&fftwf_alloc_complex) alloc_complex = nullptr;
  decltype(&fftwf_plan_dft_r2c_1d) plan_r2c = nullptr;
  decltype(&fftwf_execute) execute = nullptr;
  decltype(&fftwf_destroy_plan) destroy_plan = nullptr;
  decltype(&fftwf_free) free = nullptr;
};

const std::expected<Fftw, std::string>& fftw() {
  // A static local is initialised once, even with several threads arriving together. A failed load
  // is kept too, so later calls return the same error without trying again.
  static const auto loaded =
      util::load_functions<Fftw>("FFTW", FFT_LIBRARY, [](util::SharedLibrary& lib, Fftw& f) {
        lib.resolve(f.alloc_real, "fftwf_alloc_real");
        lib.resolve(f.alloc_complex, "fftwf_alloc_complex");
        lib.resolve(f.plan_r2c, "fftwf_plan_dft_r2c_1d");
        lib.resolve(f.execute, "fftwf_execute");
        lib.resolve(f.destroy_plan, "fftwf_destroy_plan");
        lib.resolve(f.free, "fftwf_free");
      });
  return loaded;
}

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// These two must stay exact inverses: the filter edges are spaced evenly in mel and then converted
// back to hertz.
float hz_to_mel(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }
float mel_to_hz(float mel) { return 700.0f * (std::exp(mel / 1127.0f) - 1.0f); }

// The smallest power of two that is not below the window: 400 gives 512, and 512 stays 512.
std::size_t fft_size_for(std::uint32_t window_length) {
  std::size_t n = 1;
  while (n < window_length) n <<= 1;
  return n;
}

}  // namespace

Matrix mel_filterbank(std::size_t fft_size, std::uint32_t sample_rate, std::uint32_t n_mels,
                      float fmin, float fmax) {
  const std::size_t bins = fft_size / 2 + 1;
  Matrix fb{n_mels, bins, std::vector<float>(static_cast<std::size_t>(n_mels) * bins, 0.0f)};
  const float mel_lo = hz_to_mel(fmin);
  const float mel_hi = hz_to_mel(fmax);
  // Neighbouring filters overlap, so n_mels filters need two more edges: filter m rises from edge
  // m to m + 1 and falls to zero at m + 2.
  std::vector<float> edge(n_mels + 2);
  for (std::size_t j = 0; j < edge.size(); ++j) {
    const float m =
        mel_lo + static_cast<float>(j) * (mel_hi - mel_lo) / static_cast<float>(n_mels + 1);
    // Edges are fractional bin positions and are not rounded. At 16000 Hz with 512 points, 1000 Hz
    // falls on bin 32.
    edge[j] = mel_to_hz(m) * static_cast<float>(fft_size) / static_cast<float>(sample_rate);
  }
  for (std::size_t m = 0; m < n_mels; ++m) {
    const float left = edge[m], centre = edge[m + 1], right = edge[m + 2];
    for (std::size_t k = 0; k < bins; ++k) {
      const float kf = static_cast<float>(k);
      float w = 0.0f;
      // The strict comparisons also keep both divisors above zero. A bin exactly at the centre
      // takes the second branch and gets weight 1.
      if (left < kf && kf < centre) {
        w = (kf - left) / (centre - left);
      } else if (centre <= kf && kf < right) {
        w = (right - kf) / (right - centre);
      }
      fb.data[m * bins + k] = w;
    }
  }
  return fb;
}

std::expected<Matrix, std::string> compute_mel(std::span<const float> samples,
                                               const MelConfig& config) {
  const std::size_t n_mels = config.n_mels;
  const std::size_t win = config.window_length;
  // A hop of 0 would divide by zero in the frame count.
  const std::size_t hop = config.hop_length == 0 ? 1 : config.hop_length;
  Matrix out{0, n_mels, {}};
  // Comes before the library is touched, so input shorter than one window succeeds with zero rows
  // even if FFTW cannot be loaded.
  if (win == 0 || samples.size() < win) return out;
  if (!fftw()) return std::unexpected(fftw().error());
  const Fftw& fft = *fftw();
  // Counts only frames that fit completely. 16000 samples with a window of 400 and a hop of 160
  // give 15600 / 160 = 97, plus 1 = 98.
  const std::size_t frames = (samples.size() - win) / hop + 1;

  const float scale = config.already_scaled ? 1.0f : 32768.0f;
  const std::size_t fft_size = fft_size_for(config.window_length);
  const std::size_t bins = fft_size / 2 + 1;
  const float fmax = config.fmax.value_or(static_cast<float>(config.sample_rate) / 2.0f);
  const Matrix fb = mel_filterbank(fft_size, config.sample_rate, config.n_mels, config.fmin, fmax);

  std::vector<float> window(win);
  for (std::size_t i = 0; i < win; ++i) {
    // A window of one sample would divide by win - 1 = 0.
    window[i] = win == 1
                    ? 1.0f
                    : 0.54f - 0.46f * std::cos(2.0f * std::numbers::pi_v<float> *
                                               static_cast<float>(i) / static_cast<float>(win - 1));
  }

  float* buffer = fft.alloc_real(fft_size);
  fftwf_complex* spectrum = fft.alloc_complex(bins);
  fftwf_plan plan;
  {
    std::lock_guard lock(planner_mutex());
    // The plan is tied to these two arrays, so every frame is written into the same buffer.
    // FFTW_ESTIMATE plans without overwriting them.
    plan = fft.plan_r2c(static_cast<int>(fft_size), buffer, spectrum, FFTW_ESTIMATE);
  }

  out.rows = frames;
  out.data.resize(frames * n_mels);
  std::vector<float> x(win);
  std::vector<float> power(bins);
  const float pre = config.preemphasis.value_or(0.0f);
  for (std::size_t t = 0; t < frames; ++t) {
    const std::size_t start = t * hop;
    for (std::size_t i = 0; i < win; ++i)
      x[i] = start + i < samples.size() ? samples[start + i] * scale : 0.0f;
    if (config.preemphasis) {
      // Runs backwards so that x[i - 1] still holds its original value. Stopping at 1 also keeps
      // the unsigned index from wrapping.
      for (std::size_t i = win - 1; i >= 1; --i) x[i] -= pre * x[i - 1];
      // The first sample has no predecessor in the frame and stands in for it: x[0] - pre * x[0].
      x[0] *= 1.0f - pre;
    }
    // Refilled completely for each frame; the part beyond the window is zero padding up to the FFT
    // size.
    for (std::size_t i = 0; i < fft_size; ++i) buffer[i] = i < win ? x[i] * window[i] : 0.0f;
    fft.execute(plan);
    for (std::size_t k = 0; k < bins; ++k)
      power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    for (std::size_t m = 0; m < n_mels; ++m) {
      const float* w = &fb.data[m * bins];
      float e = 0.0f;
      for (std::size_t k = 0; k < bins; ++k) e += w[k] * power[k];
      // The floor keeps the logarithm finite: silence gives about -23.03 instead of minus
      // infinity.
      out.data[t * n_mels + m] = std::log(std::max(1e-10f, e));
    }
  }

  {
    // Destroying a plan touches the planner's shared state as well, so it takes the same lock.
    std::lock_guard lock(planner_mutex());
    fft.destroy_plan(plan);
  }
  fft.free(buffer);
  fft.free(spectrum);
  return out;
}

}  // namespace quill::engine::features::mel
