// Speaker separation: who spoke when in the system-audio recording of a meeting, with one voice
// print per speaker.
//
// The recording is cut into 10 s windows overlapping by about half; a segmentation model finds up
// to three local speakers per window, a speaker-embedding model describes each one that talks
// long enough, the descriptions are clustered across windows, small speakers are folded into
// large ones, and per-frame votes become turns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/onnx/session.h"

namespace quill::engine {

struct Turn {
  std::uint64_t start_ms = 0;  // from the first sample given to diarize()
  std::uint64_t end_ms = 0;
  std::uint32_t speaker = 0;  // 0-based, numbered by first appearance
  bool operator==(const Turn&) const = default;
};

struct Diarization {
  std::vector<Turn> turns;                 // in time order, never overlapping, each >= 300 ms
  std::vector<std::vector<float>> voices;  // voices[k]: unit-length voice print of speaker k
};

// Owned by one caller; not shared between threads.
class Diarizer {
 public:
  // Whether both model files are in the models folder.
  static bool models_present(const std::filesystem::path& models);
  static std::expected<Diarizer, std::string> load(const std::filesystem::path& models);

  // `samples`: the whole recording, 16 kHz mono.
  std::expected<Diarization, std::string> diarize(std::span<const float> samples) const;
  // The speaker embedding of one clip (unit length), comparable with the voices of diarize().
  std::expected<std::vector<float>, std::string> voice(std::span<const float> samples) const;

 private:
  Diarizer(onnx::Session segmentation, onnx::Session embedding)
      : segmentation_(std::move(segmentation)), embedding_(std::move(embedding)) {}

  onnx::Session segmentation_;
  onnx::Session embedding_;
};

namespace diarize {

constexpr std::size_t WINDOW = 160000;
constexpr std::size_t STEP = 79920;
constexpr std::size_t FRAME_STEP = 270;

// Dot product over the shorter length, divided by both whole norms (floored at 1e-9).
float cosine(std::span<const float> a, std::span<const float> b);

// Folds speakers with little speech into the most similar large one and renumbers by first
// appearance; one output label per input label.
std::vector<std::uint32_t> merge_small(std::span<const std::uint32_t> labels,
                                       std::span<const float> weights,
                                       std::span<const std::vector<float>> embeddings);

// The steps inside diarize(), exposed so that each can be checked on its own.

// Average-linkage clustering of unit embeddings while the best similarity reaches `threshold`;
// labels follow the order of first appearance.
std::vector<std::uint32_t> cluster(std::span<const std::vector<float>> embeddings, float threshold);

// Turns from the per-slot decision (a label, or none for silence) of T + 1 slots over n samples:
// runs of one label, joined across gaps of at most 499 ms, turns under 300 ms dropped, labels
// renumbered by first appearance. `speaker_labels` receives, per speaker, its former label.
std::vector<Turn> build_turns(std::span<const std::optional<std::uint32_t>> slots,
                              std::size_t n_samples,
                              std::vector<std::uint32_t>* speaker_labels = nullptr);

}  // namespace diarize
}  // namespace quill::engine
