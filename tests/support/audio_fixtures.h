// Real speech for tests, made at test time with espeak-ng and sox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quill::test {

struct SpeechClip {
  std::vector<std::int16_t> samples;  // mono, signed 16-bit
  int rate = 16000;
  // Where the voice is (first and one past the last sample above a small level), in samples.
  std::size_t speech_begin = 0;
  std::size_t speech_end = 0;
};

struct SpeechOptions {
  int rate = 16000;
  double lead_silence_s = 0.0;  // digital silence added before the speech
  double tail_silence_s = 0.0;  // and after it
  std::string voice = "en";     // an espeak-ng voice, such as "en+m3" or "de"
  int words_per_minute = 160;
};

// Speaks `text` with espeak-ng, then converts it with sox to mono 16-bit at the asked rate with
// silence around it. Throws std::runtime_error when either tool fails.
SpeechClip make_speech(const std::string& text, const SpeechOptions& options = {});

// Runs a program (no shell) and returns its exit status; stdout and stderr are discarded.
int run_program(const std::vector<std::string>& argv);

// Reads a headerless file of little-endian signed 16-bit samples.
std::vector<std::int16_t> read_raw16(const std::filesystem::path& file);

// Samples divided by 32,768.
std::vector<float> to_float(std::span<const std::int16_t> samples);

// The first and one past the last sample whose magnitude exceeds `level`; {0, 0} when none does.
std::pair<std::size_t, std::size_t> voiced_span(std::span<const std::int16_t> samples,
                                                int level = 300);

// Mean square of samples / 32,768 over [begin, end).
double energy(std::span<const std::int16_t> samples, std::size_t begin, std::size_t end);

// Frequency of a mono tone from the mean period between its upward zero crossings, leaving out
// the shortest and longest tenth so a glitch at a buffer edge moves it little; 0 without any.
double tone_frequency(const std::vector<float>& mono, double rate);

}  // namespace quill::test
