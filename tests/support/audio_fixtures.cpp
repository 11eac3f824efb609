/*
 * Synthesizes speech clips through external programs and measures sample buffers. make_speech runs
 * one tool to write a WAV file in a temporary folder and a second to turn it into raw samples,
 * then loads them and finds where the voice lies. Each step needs the file of the one before, so a
 * nonzero exit status stops the chain with an exception. The measuring functions keep no state
 * between calls.
 */
#include "audio_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"

namespace quill::test {

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execvp(args[0], args.data());
    // Reached only when execvp fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the caller gets 127.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal has no exit status and gives -1, as a failed fork does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::int16_t> read_raw16(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Integer division drops an odd trailing byte, so 5 bytes give 2 samples.
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return out;
}

std::vector<float> to_float(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

std::pair<std::size_t, std::size_t> voiced_span(std::span<const std::int16_t> samples, int level) {
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(static_cast<int>(samples[i])) > level) {
      if (first == samples.size()) first = i;
      last = i + 1;
    }
  }
  if (first == samples.size()) return {0, 0};
  return {first, last};
}

double energy(std::span<const std::int16_t> samples, std::size_t begin, std::size_t end) {
  end = std::min(end, samples.size());
  if (begin >= end) return 0.0;
  double sum = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    const double v = samples[i] / 32768.0;
    sum += v * v;
  }
  return sum / static_cast<double>(end - begin);
}

SpeechClip make_speech(const std::string& text, const SpeechOptions& options) {
  TempDir dir;
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  // The -- ends the options, so text that starts with a dash is still spoken.
  if (run_program({"espeak-ng", "-v", options.voice, "-s", std::to_string(options.words_per_minute),
                   "-w", wav.string(), "--", text}) != 0)
    throw std::runtime_error("espeak-ng failed");
  // -D turns off dither, which could otherwise put noise into the silence.
  if (run_program({"sox", "-D", wav.string(), "-r", std::to_string(options.rate), "-c", "1", "-b",
                   "16", "-e", "signed-integer", "-t", "raw", raw.string(), "pad",
                   std::to_string(options.lead_silence_s),
                   std::to_string(options.tail_silence_s)}) != 0)
    throw std::runtime_error("sox failed");
  SpeechClip clip;
  clip.rate = options.rate;
  clip.samples = read_raw16(raw);
  auto [b, e] = voiced_span(clip.samples);
  clip.speech_begin = b;
  clip.speech_end = e;
  return clip;
}

double tone_frequency(const std::vector<float>& mono, double rate) {
  std::vector<double> periods;
  std::size_t prev = 0;
  for (std::size_t i = 1; i < mono.size(); ++i)
    if (mono[i - 1] < 0.0f && mono[i] >= 0.0f) {
      // prev stays 0 until the first crossing, and i starts at 1, so 0 can't be a real one; the
      // first crossing only opens a period.
      if (prev) periods.push_back(static_cast<double>(i - prev));
      prev = i;
    }
  if (periods.empty()) return 0;
  std::sort(periods.begin(), periods.end());
  // With 25 periods cut is 2 and the middle 21 are averaged; below 10 periods cut is 0 and all of
  // them count.
  std::size_t cut = periods.size() / 10;
  double sum = 0;
  for (std::size_t i = cut; i < periods.size() - cut; ++i) sum += periods[i];
  return rate / (sum / static_cast<double>(periods.size() - 2 * cut));
}

}  // namespace quill::test
